// The file-system primitives on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/files/native.h"

namespace qm::files {
namespace {

namespace fs = std::filesystem;

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};  // a positioned transfer: the file position plays no part
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

bool NativeFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t count) const {
  while (count > 0) {
    OVERLAPPED at = At(offset);
    DWORD done = 0;
    if (!WriteFile(Native(handle_), data, static_cast<DWORD>(std::min(count, kMaxPiece)), &done, &at) ||
        done == 0) {
      return false;
    }
    data += done;
    offset += done;
    count -= done;
  }
  return true;
}

bool NativeFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
  while (count > 0) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (!ReadFile(Native(handle_), buffer, static_cast<DWORD>(std::min(count, kMaxPiece)), &got, &at) ||
        got == 0) {
      return false;
    }
    buffer += got;
    offset += got;
    count -= got;
  }
  return true;
}

bool NativeFile::Resize(std::uint64_t size) const {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(Native(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Setting the end of the file allocates its clusters, so a full disk shows up
// here and not as a fault while a writer fills a mapping.
bool NativeFile::Reserve(std::uint64_t size) const { return Resize(size); }

// Nothing: Windows has no call that starts the write-out of a range without
// waiting for it (FlushFileBuffers writes the whole file and waits), and its
// cache manager writes dirty pages behind a writer on its own within seconds,
// so the closing flush finds little left.
void NativeFile::StartWriteBack(std::uint64_t, std::uint64_t) const {}

bool NativeFile::Sync() const { return FlushFileBuffers(Native(handle_)) != 0; }

std::optional<std::uint64_t> NativeFile::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Native(handle_), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

void NativeFile::SetModified(std::int64_t seconds) const {
  // 100-nanosecond intervals since 1601.
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SetFileTime(Native(handle_), nullptr, nullptr, &time);
}

bool NativeFile::Close() {
  if (handle_ == -1) return true;
  return CloseHandle(Native(Release())) != 0;
}

NativeFile CreateNew(const fs::path& path, bool /*executable*/, bool* existed) {
  // CREATE_NEW refuses whatever is there; with FILE_FLAG_OPEN_REPARSE_POINT a
  // link there is the thing that exists, never a way to its target.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (existed != nullptr) {
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    *existed = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  }
  return NativeFile(reinterpret_cast<std::intptr_t>(file));
}

NativeFile OpenForReading(const fs::path& path) {
  NativeFile file(reinterpret_cast<std::intptr_t>(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (file && GetFileType(Native(file.handle())) != FILE_TYPE_DISK) return NativeFile();
  return file;
}

NativeFile OpenExisting(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
  NativeFile file(reinterpret_cast<std::intptr_t>(
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file) return file;
  if (GetFileType(Native(file.handle())) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(Native(file.handle()), &info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return NativeFile();
  }
  return file;
}

Mapping MapFile(const NativeFile& file, std::uint64_t size, bool writable) {
  if (!file || size == 0 || size > SIZE_MAX) return Mapping();
  const HANDLE mapping =
      CreateFileMappingW(Native(file.handle()), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                         static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return Mapping();
  void* view =
      MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);  // the view keeps the mapping object alive
  if (view == nullptr) return Mapping();
  return Mapping(static_cast<std::uint8_t*>(view), size);
}

bool Mapping::Prefault(std::uint64_t, std::uint64_t) const { return false; }

void Mapping::Unmap() {
  if (data_ != nullptr) UnmapViewOfFile(std::exchange(data_, nullptr));
}

bool RenameReplacing(const fs::path& from, const fs::path& to, bool durable) {
  // Windows refuses to replace a read-only file: clear the attribute first.
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(to.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  return MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
}

bool RemoveFile(const fs::path& path) { return DeleteFileW(path.c_str()) != 0; }

std::optional<std::int64_t> ModifiedTime(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const std::uint64_t ticks = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool IsFolder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FolderState MakeFolder(const fs::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return FolderState::kReady;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return FolderState::kBlocked;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return FolderState::kBlocked;  // a file, or a junction or link that could lead outside
  }
  return FolderState::kReady;
}

std::optional<std::uint64_t> FreeSpace(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

}  // namespace qm::files
