// The few file-system primitives each system provides (native_posix.cpp,
// native_win.cpp). Everything built from them (temporary names, buffering,
// commit and clean-up) is the same on every system and lives beside them.
// Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace qm::files {

// Owns an open file: a descriptor on POSIX, a HANDLE on Windows. -1 stands for
// no file on both (INVALID_HANDLE_VALUE is -1 as well).
class NativeFile {
 public:
  NativeFile() = default;
  explicit NativeFile(std::intptr_t handle) : handle_(handle) {}
  NativeFile(NativeFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  NativeFile& operator=(NativeFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile() { Close(); }

  explicit operator bool() const { return handle_ != -1; }
  std::intptr_t handle() const { return handle_; }

  // Writes all `count` bytes at `offset`, leaving the file position alone, so
  // that several threads may write disjoint ranges; false on any failure.
  bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t count) const;
  // Reads exactly `count` bytes at `offset`; false when fewer could be read.
  // Safe from several threads.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;
  // Sets the length: cuts the file or fills it with zeros.
  bool Resize(std::uint64_t size) const;
  // Gives the file `size` bytes of disk blocks, so that writing them through
  // a mapping can never run out of space; false when the system cannot.
  bool Reserve(std::uint64_t size) const;
  // Starts writing [offset, offset + length) to the disk and returns at once,
  // so that a later Sync finds little left to write. Does nothing where the
  // system has no such call; a failure shows in Sync.
  void StartWriteBack(std::uint64_t offset, std::uint64_t length) const;
  // The file's contents reach the disk.
  bool Sync() const;
  std::optional<std::uint64_t> Size() const;
  // Seconds since 1970, UTC. A time that cannot be set is ignored.
  void SetModified(std::int64_t seconds) const;
  // Closes now, reporting the outcome (a delayed write error shows up here).
  bool Close();

 private:
  std::intptr_t Release() { return std::exchange(handle_, -1); }

  std::intptr_t handle_ = -1;
};

// Creates the file, read and write, only when nothing is at `path` yet, not
// even a link (which is never followed). `executable` asks for the execute
// permission where the system has one. When it fails, `existed` says whether
// something was in the way.
NativeFile CreateNew(const std::filesystem::path& path, bool executable, bool* existed = nullptr);

// Opens an existing regular file for reading (a link to one is followed: the
// caller names the file itself).
NativeFile OpenForReading(const std::filesystem::path& path);

// Opens a file of ours again, read and write, for a writer that left it to be
// continued: only a regular file with this one name (no link, followed or
// hard, and on POSIX one the current user owns). A file under a name others
// can guess may have been put there by anyone; anything else is refused.
NativeFile OpenExisting(const std::filesystem::path& path);

// A view of the first `size` bytes of a file.
class Mapping {
 public:
  Mapping() = default;
  Mapping(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  Mapping(Mapping&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      Unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { Unmap(); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // Faults the pages of [offset, offset + length) in ahead of a writer, so
  // that another core pays for their allocation; false when the system cannot.
  bool Prefault(std::uint64_t offset, std::uint64_t length) const;

 private:
  void Unmap();

  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// Maps the file's first `size` bytes (more than zero), shared with the file
// when `writable`. An empty mapping when the system cannot.
Mapping MapFile(const NativeFile& file, std::uint64_t size, bool writable);

// Renames `from` to `to` in the same folder, replacing a file there (a
// read-only one too, and a link there rather than its target). With `durable`
// the rename itself reaches the disk before this returns.
bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, bool durable);

bool RemoveFile(const std::filesystem::path& path);

// Seconds since 1970 (UTC) of the last change of the file or link at `path`
// (a link is not followed), or nullopt.
std::optional<std::int64_t> ModifiedTime(const std::filesystem::path& path);

// True when `path` is a folder or a link to one.
bool IsFolder(const std::filesystem::path& path);

enum class FolderState { kReady, kBlocked };

// Creates one folder whose parent exists. An existing folder is fine; an
// existing file, or a link (which could lead elsewhere), blocks.
FolderState MakeFolder(const std::filesystem::path& path);

// Bytes the current user may still write on the disk holding `path`, or
// nullopt when unknown.
std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path);

}  // namespace qm::files
