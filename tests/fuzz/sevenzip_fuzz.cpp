// A 7z archive of arbitrary bytes, unpacked: see archive_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/archive_crc.h"
#include "tests/fuzz/archive_fuzz.h"

// libarchive computes some allocation sizes from the headers and copes when
// an impossible one fails, as malloc does outside AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::FuzzArchive(data, size, "sevenzip", "in.7z", fuzz::Fix7z);
}
