// A file that takes the place of another only once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/text.h"

namespace qm {

// The bytes go to a new hidden file in the target's folder
// (".quillmere-<random>.tmp"), which Commit renames over the target. Until
// then, and whenever something fails, the target keeps its old content; an
// uncommitted new file is removed when the object goes. A target that is a
// folder, or in a folder that does not exist, is refused at once (Ok() false).
class PendingFile {
 public:
  explicit PendingFile(const Text& path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool Ok() const;
  // Buffered; false once a write failed (a full disk, a size limit).
  bool Append(const std::uint8_t* data, std::size_t size);
  // Writes what is buffered and renames the file into place. With
  // `syncToDisk` the file (and the rename) reach the disk first.
  bool Commit(bool syncToDisk);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Replaces the file at `path` with `bytes` as one step (a PendingFile).
// False on any failure, with the target untouched.
bool SaveBytesAtomically(const Text& path, const Bytes& bytes, bool syncToDisk = true);

}  // namespace qm
