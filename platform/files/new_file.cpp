// Temporary names, commit and clean-up: the same on every system.
#include "platform/files/new_file.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

namespace qm::files {
namespace {

namespace fs = std::filesystem;

// 64 random bits: no archive entry and no other program can name the file
// before it exists, and creating it exclusively turns a lucky guess into a
// retry, never into writing someone else's file.
fs::path TemporaryName() {
  // One device per thread, so threads creating files at once never share it.
  thread_local std::random_device random;
  char name[40];
  // Eight hex digits per 32-bit value make 31 characters, which fit the 40-byte buffer with its
  // terminator.
  std::snprintf(name, sizeof name, ".quillmere-%08x%08x.tmp", random(), random());
  return fs::path(name);
}

}  // namespace

NewFile::NewFile(NativeFile file, fs::path written, fs::path target, bool keep)
    : file_(std::move(file)), written_(std::move(written)), target_(std::move(target)), keep_(keep) {}

// Exchanging the paths leaves them empty in `other`, so its destructor's Discard finds no path and
// removes nothing.
NewFile::NewFile(NewFile&& other) noexcept
    : file_(std::move(other.file_)),
      written_(std::exchange(other.written_, {})),
      target_(std::exchange(other.target_, {})),
      keep_(other.keep_) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    written_ = std::exchange(other.written_, {});
    target_ = std::exchange(other.target_, {});
    keep_ = other.keep_;
  }
  return *this;
}

NewFile NewFile::Create(const fs::path& target, const NewFileOptions& options) {
  bool existed = false;
  if (options.direct) {
    // Created at the target itself, so written and target are equal and Commit renames nothing.
    if (NativeFile file = CreateNew(target, options.executable, &existed)) {
      return NewFile(std::move(file), target, target);
    }
    // Any other failure, such as a missing folder, would hit a temporary name too. When the name
    // exists, that file is left untouched and the bytes go to a temporary name.
    if (!existed) return {};
  }
  const fs::path folder = target.parent_path();
  // Only a name collision tries another name, at most 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temporary = folder / TemporaryName();
    if (NativeFile file = CreateNew(temporary, options.executable, &existed)) {
      return NewFile(std::move(file), std::move(temporary), target);
    }
    if (!existed) break;
  }
  return {};
}

NewFile NewFile::OpenPartial(const fs::path& partial, const fs::path& target, bool* resumed) {
  // Reset first so that every failure path reports false.
  if (resumed != nullptr) *resumed = false;
  bool existed = false;
  if (NativeFile file = CreateNew(partial, /*executable=*/false, &existed)) {
    return NewFile(std::move(file), partial, target, /*keep=*/true);
  }
  if (!existed) return {};
  NativeFile file = OpenExisting(partial);
  if (!file) return {};
  if (resumed != nullptr) *resumed = true;
  return NewFile(std::move(file), partial, target, /*keep=*/true);
}

Mapping NewFile::MapForWriting(std::uint64_t size) {
  // Zero is refused, and a size above SIZE_MAX cannot be a mapping length where size_t has 32
  // bits.
  if (!file_ || size == 0 || size > SIZE_MAX || !file_.Reserve(size)) return {};
  Mapping map = MapFile(file_, size, /*writable=*/true);
  // Cut back to zero so that the caller, writing instead, starts from an empty file.
  if (!map) file_.Resize(0);
  return map;
}

bool NewFile::Commit(const CommitOptions& options) {
  if (!file_) return false;
  if (options.modified) file_.SetModified(*options.modified);
  // Synced before closing and renaming, so the bytes are on the disk before the name points at
  // them.
  if (options.syncToDisk && !file_.Sync()) return false;
  if (!file_.Close()) return false;
  if (written_.native() != target_.native() && !RenameReplacing(written_, target_, options.syncToDisk))
    return false;
  // An empty path marks the file committed, so Discard, also run by the destructor, then removes
  // nothing.
  written_.clear();
  return true;
}

void NewFile::Discard() {
  file_.Close();
  if (!written_.empty() && !keep_) RemoveFile(written_);
  written_.clear();
}

void NewFile::Remove() {
  // Clearing keep_ makes Discard delete even a partial that would otherwise stay.
  keep_ = false;
  Discard();
}

}  // namespace qm::files
