// The file-system primitives on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/files/native.h"

namespace qm::files {
namespace {

namespace fs = std::filesystem;

// Writes of at most 256 KB: one write of hundreds of megabytes is many times
// slower on some systems, and writes of a megabyte into the page cache now and
// then took four times as long as usual here, which 256 KB never did.
constexpr std::size_t kWritePiece = std::size_t{256} << 10;

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

bool NativeFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t count) const {
  while (count > 0) {
    const ssize_t n = ::pwrite(Fd(handle_), data, std::min(count, kWritePiece), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool NativeFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
  while (count > 0) {
    const ssize_t n = ::pread(Fd(handle_), buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool NativeFile::Resize(std::uint64_t size) const {
  return ::ftruncate(Fd(handle_), static_cast<off_t>(size)) == 0;
}

bool NativeFile::Reserve(std::uint64_t size) const {
#ifdef __linux__
  // Not posix_fallocate: where the file system cannot reserve, it writes
  // zeros block by block.
  return ::fallocate(Fd(handle_), 0, 0, static_cast<off_t>(size)) == 0;
#else
  (void)size;
  return false;
#endif
}

void NativeFile::StartWriteBack(std::uint64_t offset, std::uint64_t length) const {
#ifdef __linux__
  // Only starts the write-out: waiting here would hold the download to the
  // disk's pace, which the kernel's own dirty limits do when they must.
  ::sync_file_range(Fd(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

bool NativeFile::Sync() const { return ::fsync(Fd(handle_)) == 0; }

std::optional<std::uint64_t> NativeFile::Size() const {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void NativeFile::SetModified(std::int64_t seconds) const {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ::futimens(Fd(handle_), times);
}

bool NativeFile::Close() {
  if (handle_ == -1) return true;
  return ::close(Fd(Release())) == 0;
}

NativeFile CreateNew(const fs::path& path, bool executable, bool* existed) {
  // O_EXCL refuses whatever is there, a link included; O_NOFOLLOW says so twice.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        executable ? 0777 : 0666);  // the umask applies
  if (existed != nullptr) *existed = fd < 0 && errno == EEXIST;
  return NativeFile(fd);
}

NativeFile OpenForReading(const fs::path& path) {
  NativeFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file && (::fstat(Fd(file.handle()), &st) != 0 || !S_ISREG(st.st_mode))) return NativeFile();
  return file;
}

NativeFile OpenExisting(const fs::path& path) {
  // O_NONBLOCK: a FIFO put there must not hold the open up.
  NativeFile file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file) return file;
  if (::fstat(Fd(file.handle()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    return NativeFile();
  }
  const int flags = ::fcntl(Fd(file.handle()), F_GETFL);
  if (flags == -1 || ::fcntl(Fd(file.handle()), F_SETFL, flags & ~O_NONBLOCK) != 0) return NativeFile();
  return file;
}

Mapping MapFile(const NativeFile& file, std::uint64_t size, bool writable) {
  if (!file || size == 0 || size > SIZE_MAX) return Mapping();
  void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      writable ? MAP_SHARED : MAP_PRIVATE, Fd(file.handle()), 0);
  if (data == MAP_FAILED) return Mapping();
  return Mapping(static_cast<std::uint8_t*>(data), size);
}

bool Mapping::Prefault(std::uint64_t offset, std::uint64_t length) const {
#ifdef MADV_POPULATE_WRITE
  if (offset >= size_) return true;
  length = std::min(length, size_ - offset);
  return ::madvise(data_ + offset, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)offset;
  (void)length;
  return false;
#endif
}

void Mapping::Unmap() {
  if (data_ != nullptr) ::munmap(std::exchange(data_, nullptr), size_);
}

bool RenameReplacing(const fs::path& from, const fs::path& to, bool durable) {
  // rename() replaces the old file whatever its permissions, and a link there
  // is replaced, not followed.
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  if (durable) {
    // The rename itself lives in the folder.
    const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

bool RemoveFile(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::int64_t> ModifiedTime(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

bool IsFolder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderState MakeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return FolderState::kReady;
  if (errno != EEXIST) return FolderState::kBlocked;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderState::kBlocked;
  return FolderState::kReady;
}

std::optional<std::uint64_t> FreeSpace(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace qm::files
