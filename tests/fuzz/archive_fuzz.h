// The body of the RAR and 7z fuzz targets: arbitrary bytes (the fuzzer keeps
// the signature it finds in the seeds) saved as an archive and unpacked into
// a scratch folder in memory (/dev/shm, so that the disk sees no churn; the
// temporary folder on Windows). Whatever the bytes, nothing lands outside the
// destination, nothing temporary stays, and 1 means every entry was unpacked.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/archive/archive.h"

namespace fuzz {

namespace fs = std::filesystem;

inline const fs::path& Scratch(const char* label) {
  // Never destroyed: the clean-up below runs at exit, after the destructors
  // of statics made before it was registered.
  static const fs::path& dir = *[label] {
#ifdef _WIN32
    const fs::path memory = fs::temp_directory_path();
#else
    const fs::path memory = "/dev/shm";
#endif
    auto* d =
        new fs::path(memory / ("quillmere-" + std::string(label) + "-fuzz-" + std::to_string(::getpid())));
    fs::create_directories(*d / "box");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Scratch(nullptr), ec);  // made by then: the label is not read
    });
    return d;
  }();
  return dir;
}

// `label` names the scratch folder; `fixCrcs` makes the header CRCs of an
// even-sized input right, so that changes reach the reader.
inline int FuzzArchive(const std::uint8_t* data, std::size_t size, const char* label, const char* archiveName,
                       void (*fixCrcs)(std::string&)) {
  const fs::path box = Scratch(label) / "box";
  const fs::path archive = box / archiveName;
  {
    // Odd sizes keep their CRCs as they are, so that the checks are met too.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size % 2 == 0) fixCrcs(bytes);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  qm::ZipReport report;
  const int result = qm::ArchiveDecompress(archive.string(), (box / "out").string() + "/", &report);
  if (result < -1 || result > 1) __builtin_trap();
  if (result == 1 && (report.problem != qm::ZipProblem::kNone || !report.failures.empty())) {
    std::fprintf(stderr, "1 with entries left out\n");
    __builtin_trap();
  }
  // No temporary file of a left-out entry stays.
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(box / "out", walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    if (it->path().filename().string().starts_with(".quillmere-")) {
      std::fprintf(stderr, "left behind: %s\n", it->path().string().c_str());
      __builtin_trap();
    }
  }
  // Only the archive and the destination may be in the box.
  for (const auto& entry : fs::directory_iterator(box)) {
    const std::string name = entry.path().filename().string();
    if (name != archiveName && name != "out") {
      std::fprintf(stderr, "written outside the destination: %s\n", name.c_str());
      __builtin_trap();
    }
  }
  std::error_code ec;
  fs::remove_all(box / "out", ec);
  return 0;
}

}  // namespace fuzz
