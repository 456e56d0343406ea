// The ZIP component's file services on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <random>
#include <string>
#include <utility>

#include "platform/files/zip_files.h"

namespace qm::zipfiles {
namespace {

namespace fs = std::filesystem;

// unique_ptr calls this only for a non-null handle, so an empty Handle is never closed.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// CreateFileW signals failure with INVALID_HANDLE_VALUE and CreateFileMappingW with null; mapping
// the first to null lets every Handle be tested for failure the same way.
Handle Own(HANDLE handle) { return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

struct ViewUnmapper {
  void operator()(void* view) const { UnmapViewOfFile(view); }
};
using View = std::unique_ptr<void, ViewUnmapper>;

// file_ is declared before view_, so the view is unmapped before the file is closed. For an empty
// file the view is null, data_ is null and size_ is 0.
class WinReadMapping final : public ReadMapping {
 public:
  WinReadMapping(Handle file, View view, std::uint64_t size)
      : file_(std::move(file)), view_(std::move(view)) {
    data_ = static_cast<const std::uint8_t*>(view_.get());
    size_ = size;
  }

  // Reads in pieces of at most 2^30 bytes, because ReadFile takes a DWORD count. A zero-byte read
  // means the end of the file came before `count` bytes, so the call fails.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const override {
    while (count > 0) {
      OVERLAPPED at{};  // a positioned read, safe beside other threads' reads
      // The 64-bit offset is split into two DWORDs; for example, offset 0x100000010 gives Offset
      // 0x10 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(file_.get(), buffer, want, &got, &at) || got == 0) return false;
      buffer += got;
      offset += got;
      count -= got;
    }
    return true;
  }

 private:
  Handle file_;
  View view_;
};

// Holds the mapping handle beside the view, and since view_ is declared last it is unmapped first.
class WinWriteMapping final : public WriteMapping {
 public:
  WinWriteMapping(Handle mapping, View view, std::uint64_t size)
      : mapping_(std::move(mapping)), view_(std::move(view)) {
    data_ = static_cast<std::uint8_t*>(view_.get());
    size_ = size;
  }
  // No prefaulting is done here, so the call always reports false.
  bool Prefault(std::uint64_t, std::uint64_t) override { return false; }

 private:
  Handle mapping_;
  View view_;
};

// fetch_add gives each call a distinct number within the process, even when threads create files
// at once.
std::atomic<unsigned> g_tempCounter{0};

// Two 32-bit random values, printed as eight hex digits each, fill 16 characters plus the
// terminator.
std::wstring TempToken() {
  std::random_device random;
  wchar_t text[17];
  std::swprintf(text, 17, L"%08x%08x", random(), random());
  return text;
}

// Writes either straight to the final name or to a temporary name beside it, which Commit moves
// over the final name; until commit succeeds, the destructor removes what was written.
class WinOutputFile final : public OutputFile {
 public:
  WinOutputFile(Handle file, fs::path writtenPath, fs::path finalPath)
      : file_(std::move(file)), writtenPath_(std::move(writtenPath)), finalPath_(std::move(finalPath)) {}
  ~WinOutputFile() override {
    if (!committed_) {
      // The file is opened with no sharing, so its handle must be closed before DeleteFileW can
      // remove it.
      file_.reset();
      DeleteFileW(writtenPath_.c_str());
    }
  }

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    while (count > 0) {
      // Writes in pieces of at most 2^30 bytes for the DWORD count; a successful call that writes
      // nothing is treated as failure so the loop cannot spin.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(file_.get(), bytes, want, &done, nullptr) || done == 0) return false;
      bytes += done;
      count -= done;
    }
    return true;
  }

  std::unique_ptr<WriteMapping> MapForWriting(std::uint64_t size) override {
    // An empty file cannot be mapped, and on a 32-bit build a size beyond SIZE_MAX cannot be
    // viewed.
    if (size == 0 || size > static_cast<std::uint64_t>(SIZE_MAX)) return nullptr;
    // Setting the end of the file allocates its clusters, so a full disk shows
    // up here and not as a fault while the inflater writes into the view.
    if (!Resize(size)) return nullptr;
    Handle mapping(CreateFileMappingW(file_.get(), nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr));
    // The view is attempted only when the mapping exists, so a null view covers both failures.
    View view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size))
                      : nullptr);
    if (!view) {
      Resize(0);  // the caller writes from the start instead
      return nullptr;
    }
    return std::make_unique<WinWriteMapping>(std::move(mapping), std::move(view), size);
  }

  bool Commit(std::optional<std::int64_t> modified) override {
    // Seconds since 1970 are shifted to 1601 and scaled: 0 becomes 11644473600 × 10^7 ticks. Only
    // the last-write time is set, and it has to be set while the handle is still open.
    if (modified) {
      // 100-nanosecond intervals since 1601.
      const std::uint64_t ticks = static_cast<std::uint64_t>(*modified + 11644473600LL) * 10000000ULL;
      FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
      SetFileTime(file_.get(), nullptr, nullptr, &time);  // a time that cannot be set is no reason to fail
    }
    // The handle is released first so it is never closed twice; on failure committed_ stays false
    // and the destructor deletes the written file.
    if (!CloseHandle(file_.release())) return false;
    if (writtenPath_ != finalPath_) {
      // Windows refuses to replace a read-only file: clear the attribute first.
      const DWORD attributes = GetFileAttributesW(finalPath_.c_str());
      // Only clears the flag when the final file exists and has it set.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(finalPath_.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      }
      if (!MoveFileExW(writtenPath_.c_str(), finalPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    }
    committed_ = true;
    return true;
  }

 private:
  // Moves the pointer to `size`, sets the end of the file there, then puts the pointer back at 0
  // so that later Write calls start at the beginning.
  bool Resize(std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.get())) return false;
    at.QuadPart = 0;
    return SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) != 0;
  }

  Handle file_;
  fs::path writtenPath_;
  fs::path finalPath_;
  // Set only after a successful Commit, which stops the destructor from deleting the file.
  bool committed_ = false;
};

// CREATE_NEW fails when the name is taken, so an existing file is never opened; sharing 0 keeps
// others out while the handle is held.
Handle CreateNew(const fs::path& path) {
  return Own(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::unique_ptr<ReadMapping> MapForReading(const fs::path& path) {
  Handle file = Own(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return nullptr;
  LARGE_INTEGER size{};
  // A negative size is rejected before it is cast to unsigned.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return nullptr;
  const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
  // A zero-byte file cannot be mapped, so it gets no view; ReadAt still works through the file
  // handle.
  if (bytes == 0) return std::make_unique<WinReadMapping>(std::move(file), View(), 0);
  if (bytes > static_cast<std::uint64_t>(SIZE_MAX)) return nullptr;
  // The view keeps the mapping object alive after its handle is closed.
  const Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return nullptr;
  View view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) return nullptr;
  return std::make_unique<WinReadMapping>(std::move(file), std::move(view), bytes);
}

// The executable flag has no use here. When `checked` is set, the final name is tried first; if it
// exists, or if `checked` is not set, a temporary name beside it is used. Any other error gives
// null.
std::unique_ptr<OutputFile> CreateOutputFile(const fs::path& finalPath, bool /*executable*/, bool checked) {
  if (checked) {
    if (Handle file = CreateNew(finalPath)) {
      return std::make_unique<WinOutputFile>(std::move(file), finalPath, finalPath);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  // Unguessable, so that an entry cannot be named like another's temporary file.
  static const std::wstring prefix = L".qmz-" + TempToken() + L"-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary file sits in the final file's folder, so MoveFileExW renames it within one
    // volume.
    fs::path temp =
        finalPath.parent_path() / (prefix + std::to_wstring(g_tempCounter.fetch_add(1)) + L".tmp");
    if (Handle file = CreateNew(temp)) {
      return std::make_unique<WinOutputFile>(std::move(file), std::move(temp), finalPath);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;  // else a leftover of an earlier run
  }
  return nullptr;
}

// kReady when the folder is made or already exists as a plain directory; any other error, a file,
// or a reparse point gives kBlocked.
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
  // Reports the free bytes available to the calling user, which can be fewer than the disk's total
  // free bytes.
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

}  // namespace qm::zipfiles
