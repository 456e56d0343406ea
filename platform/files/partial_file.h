// A download that can be continued by a later run: its bytes wait beside the
// target under a name the next download of the same target finds again,
// with a small record of what they are, and take the target's name only once
// whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"

namespace qm {

// ".NAME.quillmere-part" in the folder of NAME, and its record
// ".NAME.quillmere-part.info". Both are made exclusively and never through a
// link; one found there is used only when it is a regular file of this user
// with no other name, so that a name anyone can guess leads nowhere else.
// Where the name would be too long for the file system, the bytes go to an
// unguessable temporary name that is never kept (Keepable() false).
//
// The object going without Commit or Discard keeps the file and its record
// for the next run.
class PartialFile {
 public:
  // Opens the partial of `target`, or makes a new one. With `resume` false an
  // earlier one is removed first. Ok() is false when no file can be made (a
  // missing folder, no permission, something of someone else's in the way).
  PartialFile(const Text& target, bool resume);
  ~PartialFile();
  PartialFile(PartialFile&&) noexcept;
  PartialFile& operator=(PartialFile&&) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  bool Ok() const;
  // An earlier partial was found and opened.
  bool Resumed() const;
  // The file can stay for a later run.
  bool Keepable() const;
  // The record as it was found (empty when there was none).
  const std::string& FoundRecord() const;
  // Replaces the record (written in place: a reader checks it whole).
  bool SaveRecord(const std::string& record);

  // Positioned writes; several threads may write disjoint ranges.
  bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) const;
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const;
  // Cuts the file or extends it with zeros (holes where the file system has them).
  bool Resize(std::uint64_t size) const;
  std::optional<std::uint64_t> Size() const;
  // Starts writing bytes already written to the disk, without waiting, so
  // that the flush of Commit is short.
  void StartWriteBack(std::uint64_t offset, std::uint64_t length) const;
  // Bytes the user may still write on the disk holding the file.
  std::optional<std::uint64_t> FreeSpace() const;

  // Brings the file to the disk, renames it over the target (that too made
  // durable) and removes the record. False when it could not; the file is
  // then kept.
  bool Commit();
  // Removes the file and its record.
  void Discard();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Removes the partial downloads in the folder of `target` (and records
// without one) that were last written more than `age` ago.
void RemoveStalePartialsBeside(const Text& target, std::chrono::seconds age);

}  // namespace qm
