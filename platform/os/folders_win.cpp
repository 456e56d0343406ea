// Folders on Windows.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/os/folders.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct TaskMemFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

std::optional<fs::path> KnownFolder(REFKNOWNFOLDERID id, DWORD flags) {
  wchar_t* raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &raw);
  const std::unique_ptr<wchar_t, TaskMemFree> owned(raw);
  if (FAILED(result) || raw == nullptr) return std::nullopt;
  return fs::path(raw);
}

// A path as the system's texts hold it, when code page 936 names it exactly.
std::optional<Text> NameableText(const fs::path& path) {
  const std::wstring& wide = path.native();
  const std::u16string utf16(wide.begin(), wide.end());
  if (utf16.empty()) return std::nullopt;
  Text text = Utf16ToCp936(utf16);
  if (Cp936ToUtf16(text) != utf16) return std::nullopt;
  return text;
}

// Compares without regard to case, as the file system does.
bool IsUnder(const fs::path& path, const fs::path& top) {
  const std::wstring p = path.lexically_normal().native();
  std::wstring t = top.lexically_normal().native();
  while (!t.empty() && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  if (t.empty() || p.size() < t.size()) return false;
  if (CompareStringOrdinal(p.c_str(), static_cast<int>(t.size()), t.c_str(), static_cast<int>(t.size()),
                           TRUE) != CSTR_EQUAL) {
    return false;
  }
  return p.size() == t.size() || p[t.size()] == L'\\' || p[t.size()] == L'/';
}

}  // namespace

bool CanCreateFilesIn(const Text& folder) {
  if (folder.empty()) return false;
  static std::atomic<unsigned> serial{0};
  const fs::path probe = NativePath(folder) / (L".quillmere-probe-" + std::to_wstring(GetCurrentProcessId()) +
                                               L"-" + std::to_wstring(serial++));
  // Removed by the system when the handle closes.
  const HANDLE file =
      CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool IsSystemProgramFolder(const Text& folder) {
  std::error_code error;
  const fs::path path = fs::weakly_canonical(NativePath(folder), error);
  if (error || path.empty()) return false;
  for (const KNOWNFOLDERID& id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_Windows}) {
    const std::optional<fs::path> top = KnownFolder(id, KF_FLAG_DEFAULT);
    if (top && IsUnder(path, *top)) return true;
  }
  // The programs of this user, where per-user installers (ours too) put
  // them. Systems that do not know the folder (Wine) keep it at its place.
  std::optional<fs::path> userPrograms = KnownFolder(FOLDERID_UserProgramFiles, KF_FLAG_DONT_VERIFY);
  if (!userPrograms) {
    if (const std::optional<fs::path> local = KnownFolder(FOLDERID_LocalAppData, KF_FLAG_DEFAULT)) {
      userPrograms = *local / L"Programs";
    }
  }
  return userPrograms && IsUnder(path, *userPrograms);
}

Text UserDownloadFolder() {
  const std::optional<fs::path> folder = KnownFolder(FOLDERID_Downloads, KF_FLAG_CREATE);
  if (!folder) return {};
  const std::optional<Text> text = NameableText(*folder);
  return text ? *text : Text();
}

}  // namespace qm
