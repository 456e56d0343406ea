// A file that appears under its name only once it is whole, for every writer
// of whole files: the download command (PendingFile) and the ZIP component.
// Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files/native.h"

namespace qm::files {

struct NewFileOptions {
  // The execute permission, where the system has one.
  bool executable = false;
  // The caller checked the data before creating the file: when nothing is
  // under the final name yet, the file is created there directly, which
  // spares two directory updates. Otherwise, and by default, the bytes go to
  // a temporary name beside the target until Commit.
  bool direct = false;
};

struct CommitOptions {
  // The file's contents, and its rename, reach the disk before Commit returns.
  bool syncToDisk = false;
  // The modification time to set (seconds since 1970, UTC), when given.
  std::optional<std::int64_t> modified;
};

// The bytes go to a new file in the target's folder (so that the rename stays
// on one file system) under an unguessable name (".quillmere-<random>.tmp"),
// created exclusively and never through a link. Commit renames it over the
// target; until then, and whenever something fails, a file under the target
// name keeps its old content. A file destroyed before it was committed is
// removed.
class NewFile {
 public:
  NewFile() = default;
  // Ok() is false when no file could be created (a missing folder, no
  // permission).
  static NewFile Create(const std::filesystem::path& target, const NewFileOptions& options = {});
  // The same under a name of the caller's (`partial`, beside `target`) that a
  // later run can find again: an existing file of ours there is opened again
  // as it is (`resumed` true), refused when it is anything else (a link, a
  // file with other names, someone else's); otherwise it is made new
  // (exclusively). Such a file stays when the object goes uncommitted, so
  // that a download can go on from it; Remove() removes it.
  static NewFile OpenPartial(const std::filesystem::path& partial, const std::filesystem::path& target,
                             bool* resumed = nullptr);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Discard(); }

  // Open and not yet committed.
  bool Ok() const { return static_cast<bool>(file_); }
  // Writes `count` bytes at `offset` (the file grows as needed); several
  // threads may write disjoint ranges at once. False on any failure.
  bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t count) const {
    return file_.WriteAt(offset, data, count);
  }
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    return file_.ReadAt(offset, buffer, count);
  }
  // Cuts the file or extends it with zeros (without disk blocks where the
  // file system can).
  bool Resize(std::uint64_t size) const { return file_.Resize(size); }
  std::optional<std::uint64_t> Size() const { return file_.Size(); }
  // Starts writing those bytes to the disk, without waiting (see NativeFile).
  void StartWriteBack(std::uint64_t offset, std::uint64_t length) const {
    file_.StartWriteBack(offset, length);
  }
  // Gives the file `size` bytes, reserved on the disk (so that writing
  // through the mapping can never run out of space), and maps them. An empty
  // mapping when the system cannot; the file is then empty again and the
  // caller writes instead. The mapping must go before Commit.
  Mapping MapForWriting(std::uint64_t size);
  // Closes the file and renames it over the target, replacing a file there
  // (a read-only one too, and a link rather than its target). False when any
  // step fails; the new file is then removed when the object goes.
  bool Commit(const CommitOptions& options = {});

  // Where the bytes are written: the temporary name or, created directly, the
  // target.
  const std::filesystem::path& WrittenPath() const { return written_; }

  // Closes and removes the uncommitted file, a kept one too.
  void Remove();

 private:
  NewFile(NativeFile file, std::filesystem::path written, std::filesystem::path target, bool keep = false);
  // Closes and removes an uncommitted file.
  void Discard();

  NativeFile file_;
  std::filesystem::path written_;  // empty once committed
  std::filesystem::path target_;
  bool keep_ = false;  // an uncommitted file stays
};

}  // namespace qm::files
