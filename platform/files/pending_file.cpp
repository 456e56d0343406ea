// PendingFile: buffering over a NewFile.
#include "platform/files/pending_file.h"

#include <filesystem>
#include <vector>

#include "platform/files/new_file.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

// Pieces arrive small (a download gives a kilobyte at a time); the disk sees
// writes of 256 KB, which kept the page cache fastest here.
constexpr std::size_t kWritePiece = std::size_t{256} << 10;

}  // namespace

struct PendingFile::Impl {
  files::NewFile file;
  std::vector<std::uint8_t> buffer;
  std::uint64_t written = 0;  // bytes in the file, behind them the buffer
  bool failed = false;

  bool Write(const std::uint8_t* data, std::size_t size) {
    failed = failed || !file.WriteAt(written, data, size);
    written += size;
    return !failed;
  }
  bool Flush() {
    const bool ok = Write(buffer.data(), buffer.size());
    buffer.clear();
    return ok;
  }
};

PendingFile::PendingFile(const Text& path) : impl_(std::make_unique<Impl>()) {
  const std::filesystem::path target = NativePath(path);
  if (target.empty() || !target.has_filename() || files::IsFolder(target)) return;
  impl_->file = files::NewFile::Create(target);
  if (impl_->file.Ok()) impl_->buffer.reserve(kWritePiece);
}

PendingFile::~PendingFile() = default;

bool PendingFile::Ok() const { return impl_->file.Ok() && !impl_->failed; }

bool PendingFile::Append(const std::uint8_t* data, std::size_t size) {
  Impl& f = *impl_;
  if (!Ok()) return false;
  if (f.buffer.size() + size > kWritePiece) {
    if (!f.Flush()) return false;
    if (size >= kWritePiece) return f.Write(data, size);
  }
  f.buffer.insert(f.buffer.end(), data, data + size);
  return true;
}

bool PendingFile::Commit(bool syncToDisk) {
  Impl& f = *impl_;
  if (!Ok() || !f.Flush()) return false;
  return f.file.Commit({.syncToDisk = syncToDisk, .modified = std::nullopt});
}

bool SaveBytesAtomically(const Text& path, const Bytes& bytes, bool syncToDisk) {
  PendingFile file(path);
  return file.Ok() && file.Append(bytes.data(), bytes.size()) && file.Commit(syncToDisk);
}

}  // namespace qm
