/*
 * Holds the steps of unpacking that are not templates. BeginUnpacking checks the two paths and
 * makes the destination folder. Place turns a decoded entry name into a relative path below it, or
 * marks the entry kUnsafeName. ComponentLess is the order Plan sorts folders in, and MakeFolders
 * depends on that order. FitsOnDisk compares the total size with the free space.
 */
#include "platform/zip/unpack_steps.h"

#include "platform/files/native.h"
#include "platform/os/runtime.h"

namespace qm::zip {

namespace fs = std::filesystem;

// Built from a char8_t string so that the path takes the bytes as UTF-8, whatever the locale is.
fs::path Utf8Path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::optional<UnpackPaths> BeginUnpacking(const Text& archivePath, const Text& destinationFolder,
                                          ZipReport* report, int& result) {
  if (archivePath.empty() || destinationFolder.empty()) {
    result = Fail(report, ZipProblem::kEmptyPath, -1);
    return std::nullopt;
  }
  UnpackPaths paths{NativePath(archivePath), WithoutTrailingSeparators(NativePath(destinationFolder))};
  std::error_code ec;
  if (!fs::exists(paths.archive, ec)) {
    result = Fail(report, ZipProblem::kNoArchive, -1);
    return std::nullopt;
  }
  fs::create_directories(paths.destination, ec);
  if (!fs::is_directory(paths.destination, ec)) {
    result = Fail(report, ZipProblem::kFolderNotCreated, 0);
    return std::nullopt;
  }
  return paths;
}

fs::path WithoutTrailingSeparators(const fs::path& path) {
  fs::path::string_type s = path.native();
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) s.pop_back();
  return fs::path(std::move(s));
}

std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "a/b/c" gives "a/b". A name with no slash gives an empty view, which means the entry lies
  // directly in the destination.
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

void Place(const DecodedName& decoded, Placement& p) {
  p.name = DisplayName(decoded);
#ifdef _WIN32
  // Windows names are UTF-16: bytes of no known encoding cannot be kept.
  const std::string& pathName = p.name;
#else
  const std::string& pathName = decoded.text;
#endif
  if (std::optional<SafePath> safe = SafeRelativePath(pathName, !decoded.raw)) {
    p.path = std::move(safe->path);
    p.folder = safe->folder;
  } else {
    p.problem = ZipProblem::kUnsafeName;
  }
}

namespace {

bool IsWithin(std::string_view path, std::string_view folder) {
  // A slash must follow the prefix, so "a/bc" is not within "a/b", and a folder is not within
  // itself.
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

}  // namespace

bool ComponentLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // '/' ranks below every byte, so "a/b/c" sorts before "a/b-c", although '-' is a lower byte
    // than '/'.
    const int kx = x == '/' ? -1 : static_cast<unsigned char>(x);
    const int ky = y == '/' ? -1 : static_cast<unsigned char>(y);
    return kx < ky;
  });
}

// Sorting by this order is what MakeFolders relies on: it keeps a stack of made ancestors and one
// blocked subtree, and both work only because every folder's subtree comes directly after the
// folder. For example, ordering by plain bytes would put "a/b-c" between "a/b" and "a/b/c", since
// '-' is a lower byte than '/'.
std::unordered_set<std::string_view> MakeFolders(const fs::path& destination,
                                                 const std::vector<std::string_view>& folders) {
  std::unordered_set<std::string_view> blocked;
  std::vector<std::string_view> ready;  // the ancestors of the current folder that exist
  std::string_view blockedRoot;
  for (const std::string_view folder : folders) {
    // Sorting keeps a blocked subtree contiguous, so its members are marked without trying the
    // file system.
    if (!blockedRoot.empty() && (folder == blockedRoot || IsWithin(folder, blockedRoot))) {
      blocked.insert(folder);
      continue;
    }
    blockedRoot = {};
    while (!ready.empty() && !IsWithin(folder, ready.back())) ready.pop_back();
    std::size_t start = ready.empty() ? 0 : ready.back().size() + 1;
    for (;;) {
      const std::size_t slash = folder.find('/', start);
      const std::string_view step = folder.substr(0, slash);
      if (files::MakeFolder(destination / Utf8Path(step)) != files::FolderState::kReady) {
        // The step that failed may be an ancestor of `folder`, so the whole subtree below that
        // step is blocked.
        blockedRoot = step;
        blocked.insert(folder);
        break;
      }
      ready.push_back(step);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return blocked;
}

bool FitsOnDisk(const fs::path& destination, std::uint64_t total) {
  const auto space = files::FreeSpace(destination);
  // When the free space is unknown, the check passes.
  return !space || total <= *space;
}

}  // namespace qm::zip
