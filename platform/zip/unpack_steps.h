// The steps that every unpacker here shares (the ZIP component, and RAR and
// 7z in platform/archive/): where an entry lands, which of several entries
// of one name wins, the folders the entries need, the disk check and the
// report. Internal to platform/.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/zip/zip.h"
#include "platform/zip/zip_names.h"

namespace qm::zip {

// Where one entry lands, and why it does not, if it does not.
struct Placement {
  std::string name;  // for reports: UTF-8
  std::string path;  // below the destination (raw bytes for a raw name)
  bool folder = false;
  bool superseded = false;  // a later entry of the same name wins
  ZipProblem problem = ZipProblem::kNone;
};

// Sets the report's problem and gives `result` back.
inline int Fail(ZipReport* report, ZipProblem problem, int result) {
  if (report != nullptr) report->problem = problem;
  return result;
}

// The checks every unpacking starts with: both paths given (else -1), the
// archive there (else -1), the destination folder made (else 0). The native
// paths, or nullopt with `result` set and the report's problem.
struct UnpackPaths {
  std::filesystem::path archive;
  std::filesystem::path destination;  // without trailing separators
};
std::optional<UnpackPaths> BeginUnpacking(const Text& archivePath, const Text& destinationFolder,
                                          ZipReport* report, int& result);

std::filesystem::path Utf8Path(std::string_view utf8);
std::filesystem::path WithoutTrailingSeparators(const std::filesystem::path& path);
std::string_view ParentOf(std::string_view path);

// Fills name, path and folder from the decoded name; kUnsafeName when the
// name may not be unpacked.
void Place(const DecodedName& decoded, Placement& p);

// Orders paths component by component ("a/b", "a/b/c", "a/b-c"), so that a
// folder's subtree follows the folder without a gap.
bool ComponentLess(std::string_view a, std::string_view b);

// Settles which entries land where: the last of several entries of one name
// wins; a folder wins over a file of the same path (its contents need it).
// Returns the folders that files go into and the folder entries, in
// component order. Only these are kept, not every ancestor, so that memory
// stays within the size of the names however deep a hostile archive nests.
template <class E>
std::vector<std::string_view> Plan(std::vector<E>& entries) {
  std::unordered_set<std::string_view> folders;
  std::unordered_map<std::string_view, std::size_t> lastFile;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Placement& e = entries[i];
    if (e.problem != ZipProblem::kNone) continue;
    const std::string_view folder = e.folder ? std::string_view(e.path) : ParentOf(e.path);
    if (!folder.empty()) folders.insert(folder);
    if (!e.folder) lastFile[e.path] = i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Placement& e = entries[i];
    if (e.problem != ZipProblem::kNone || e.folder) continue;
    if (folders.count(e.path) != 0) {
      e.problem = ZipProblem::kConflict;
    } else if (lastFile[e.path] != i) {
      e.superseded = true;
    }
  }
  std::vector<std::string_view> sorted(folders.begin(), folders.end());
  std::sort(sorted.begin(), sorted.end(), ComponentLess);
  return sorted;
}

// Creates the folders with their missing ancestors, each once. Returns the
// folders of the list that are not usable: a file or a link is in the way of
// them or of an ancestor (a blocked folder blocks its whole subtree).
std::unordered_set<std::string_view> MakeFolders(const std::filesystem::path& destination,
                                                 const std::vector<std::string_view>& folders);

// Makes the planned folders; the entries that would go into a blocked one
// get kNotWritten.
template <class E>
void MakeFoldersFor(const std::filesystem::path& destination, const std::vector<std::string_view>& folders,
                    std::vector<E>& entries) {
  const std::unordered_set<std::string_view> blocked = MakeFolders(destination, folders);
  for (Placement& e : entries) {
    if (e.problem != ZipProblem::kNone || e.path.empty()) continue;
    if (blocked.count(e.folder ? std::string_view(e.path) : ParentOf(e.path)) != 0) {
      e.problem = ZipProblem::kNotWritten;
    }
  }
}

// False when the destination's disk is known to have less room than `total`.
bool FitsOnDisk(const std::filesystem::path& destination, std::uint64_t total);

inline std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The report of what became of the entries: 1 when all landed, else 0.
template <class E>
int Report(const std::vector<E>& entries, ZipReport* report) {
  ZipReport local;
  ZipReport& r = report != nullptr ? *report : local;
  r = ZipReport{};
  r.entries = static_cast<int>(std::min<std::size_t>(entries.size(), INT_MAX));
  for (const Placement& e : entries) {
    if (e.problem == ZipProblem::kNone) {
      if (!e.superseded) ++r.written;
      continue;
    }
    if (r.problem == ZipProblem::kNone) r.problem = e.problem;
    r.failures.push_back({e.name, e.problem});
  }
  return r.problem == ZipProblem::kNone ? 1 : 0;
}

}  // namespace qm::zip
