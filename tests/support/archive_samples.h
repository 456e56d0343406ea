// Archives of the other formats for tests: the RAR fixtures kept in the
// repository (no free tool writes RAR) and 7z archives made by Debian's 7z.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// The bytes of tests/platform/archive/fixtures/NAME; "" when it cannot be read.
std::string RarSample(const std::string& name);

// A 7z archive of `files` (name, contents; names may hold "/") made by
// `7z a` with `options` (LZMA2 when none are given). "" where 7z cannot run:
// on Windows, where the test programs run under Wine.
std::string SevenZipOf(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& options = "");

}  // namespace qm::test
