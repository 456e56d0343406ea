// PartialFile: a NewFile under a name that can be found again, and its record.
#include "platform/files/partial_file.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/new_file.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartSuffix = ".quillmere-part";
// Must stay kPartSuffix plus ".info", because the constructor gets the part name by dropping the
// last five units of the record name.
constexpr std::string_view kRecordSuffix = ".quillmere-part.info";
// The longest name most file systems take, in bytes (or UTF-16 units).
constexpr std::size_t kLongestName = 255;
// A record is a few hundred bytes; anything much larger is not ours.
constexpr std::uint64_t kLargestRecord = 1 << 20;

// Widens each char of the ASCII suffix to the native unit, so the same test works on wide Windows
// names.
bool EndsWith(const fs::path::string_type& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, fs::path::value_type b) { return static_cast<fs::path::value_type>(a) == b; });
}

// Exclusive creation comes first; only when the name exists is the file opened as found, and any
// other failure gives a closed file.
files::NativeFile OpenRecord(const fs::path& path) {
  bool existed = false;
  if (files::NativeFile file = files::CreateNew(path, /*executable=*/false, &existed)) return file;
  return existed ? files::OpenExisting(path) : files::NativeFile();
}

std::string ReadWhole(const files::NativeFile& file) {
  const std::optional<std::uint64_t> size = file.Size();
  // An unknown size, an empty file, one over 1 MiB or a short read all give an empty string, the
  // same as having no record.
  if (!size || *size == 0 || *size > kLargestRecord) return {};
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (!file.ReadAt(0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())) return {};
  return bytes;
}

}  // namespace

// recordPath stays empty when no findable name exists, and keepable is true only once both the
// partial and its record are open.
struct PartialFile::Impl {
  files::NewFile file;
  files::NativeFile record;
  fs::path recordPath;
  fs::path folder;
  bool resumed = false;
  bool keepable = false;
  std::string found;
};

PartialFile::PartialFile(const Text& target, bool resume) : impl_(std::make_unique<Impl>()) {
  const fs::path path = NativePath(target);
  // An unusable target leaves Impl at its defaults: there is no file, so Ok() is false.
  if (path.empty() || !path.has_filename() || files::IsFolder(path)) return;
  Impl& p = *impl_;
  p.folder = path.parent_path();
  // Built as the system spells names (UTF-16 on Windows).
  fs::path::string_type recordName;
  // For target "a.zip" this gives ".a.zip.quillmere-part.info", and the part name becomes
  // ".a.zip.quillmere-part".
  recordName.push_back('.');
  recordName += path.filename().native();
  for (const char c : kRecordSuffix) recordName.push_back(static_cast<fs::path::value_type>(c));
  // The record name is the longer one, so this check covers both. It adds 21 units, so a file name
  // over 234 units goes here.
  if (recordName.size() > kLongestName) {
    p.file = files::NewFile::Create(path);  // nothing findable: never kept
    return;
  }
  const fs::path::string_type partName = recordName.substr(0, recordName.size() - 5);  // without ".info"
  const fs::path partPath = p.folder / partName;
  p.recordPath = p.folder / recordName;
  // Without resume the old pair is removed first, so the exclusive create can make a new partial
  // instead of resuming one.
  if (!resume) {
    files::RemoveFile(partPath);
    files::RemoveFile(p.recordPath);
  }
  p.file = files::NewFile::OpenPartial(partPath, path, &p.resumed);
  if (!p.file.Ok()) {
    // Something that is not ours is in the way: left alone, and not kept.
    p.file = files::NewFile::Create(path);
    return;
  }
  p.record = OpenRecord(p.recordPath);
  if (!p.record) {
    // Without a record the bytes could never be told apart: not kept.
    p.file.Remove();
    p.file = files::NewFile::Create(path);
    p.resumed = false;
    return;
  }
  p.keepable = true;
  // Read only on resume, because a record just made is empty anyway.
  if (p.resumed) p.found = ReadWhole(p.record);
}

PartialFile::~PartialFile() = default;
PartialFile::PartialFile(PartialFile&&) noexcept = default;
PartialFile& PartialFile::operator=(PartialFile&&) noexcept = default;

bool PartialFile::Ok() const { return impl_->file.Ok(); }
bool PartialFile::Resumed() const { return impl_->resumed; }
bool PartialFile::Keepable() const { return impl_->keepable; }
const std::string& PartialFile::FoundRecord() const { return impl_->found; }

bool PartialFile::SaveRecord(const std::string& record) {
  const files::NativeFile& file = impl_->record;
  if (!file) return false;
  // The record is written in place and then cut to its own length, so a 200-byte record written
  // over a 300-byte one leaves no old tail.
  return file.WriteAt(0, reinterpret_cast<const std::uint8_t*>(record.data()), record.size()) &&
         file.Resize(record.size());
}

bool PartialFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) const {
  return impl_->file.WriteAt(offset, data, size);
}

bool PartialFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const {
  return impl_->file.ReadAt(offset, buffer, size);
}

bool PartialFile::Resize(std::uint64_t size) const { return impl_->file.Resize(size); }

std::optional<std::uint64_t> PartialFile::Size() const { return impl_->file.Size(); }
void PartialFile::StartWriteBack(std::uint64_t offset, std::uint64_t length) const {
  impl_->file.StartWriteBack(offset, length);
}

std::optional<std::uint64_t> PartialFile::FreeSpace() const {
  // An empty folder, from an unusable target or a bare name, means the current folder.
  return files::FreeSpace(impl_->folder.empty() ? fs::path(".") : impl_->folder);
}

bool PartialFile::Commit() {
  Impl& p = *impl_;
  // On the disk before it takes the target's name: a crash of the system
  // must not leave a file of the right length that holds zeros.
  if (!p.file.Commit({.syncToDisk = true, .modified = std::nullopt})) return false;
  // The record is closed and removed only after the rename has succeeded.
  p.record.Close();
  if (!p.recordPath.empty()) files::RemoveFile(p.recordPath);
  // A later Discard then deletes nothing: the NewFile's Commit cleared its path, and keepable is
  // false.
  p.keepable = false;
  return true;
}

void PartialFile::Discard() {
  Impl& p = *impl_;
  p.file.Remove();
  p.record.Close();
  // Only a record this object made or found as its own is removed; after a fallback, whatever lies
  // under recordPath is left alone.
  if (!p.recordPath.empty() && p.keepable) files::RemoveFile(p.recordPath);
  p.keepable = false;
}

void RemoveStalePartialsBeside(const Text& target, std::chrono::seconds age) {
  const fs::path path = NativePath(target).parent_path();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(path.empty() ? fs::path(".") : path, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path::string_type name = it->path().filename().native();
    if (name.empty() || name[0] != '.' || !(EndsWith(name, kPartSuffix) || EndsWith(name, kRecordSuffix))) {
      continue;
    }
    std::error_code statError;
    // is_regular_file follows links, so links are refused by the separate is_symlink test.
    if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
    const std::optional<std::int64_t> modified = files::ModifiedTime(it->path());
    // A file without a time stays. With an age of 604800 seconds (a week), a file written 8 days
    // ago (691200 seconds) is removed.
    if (modified && now - *modified > age.count()) stale.push_back(it->path());
  }
  // Files are removed after the scan, so the folder does not change while it is being listed.
  for (const fs::path& p : stale) files::RemoveFile(p);
}

}  // namespace qm
