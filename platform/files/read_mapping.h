// A whole file mapped for reading. Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files/native.h"

namespace qm::files {

// Mapping spares a system call per small read (headers, small entries); the
// file is our own download and is not changed while we read.
class ReadMapping {
 public:
  // Nullopt when the file cannot be opened or mapped (an empty file maps to
  // an empty view).
  static std::optional<ReadMapping> Open(const std::filesystem::path& path);

  const std::uint8_t* data() const { return view_.data(); }
  std::uint64_t size() const { return size_; }
  // Reads bulk data with the system's read, which is faster than touching the
  // mapping page by page; false when fewer bytes could be read. Safe from
  // several threads.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    return file_.ReadAt(offset, buffer, count);
  }

 private:
  ReadMapping(NativeFile file, Mapping view, std::uint64_t size)
      : file_(std::move(file)), view_(std::move(view)), size_(size) {}

  NativeFile file_;
  Mapping view_;
  std::uint64_t size_ = 0;
};

}  // namespace qm::files
