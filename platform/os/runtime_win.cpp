// Runtime services on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "platform/codepage/codepage.h"
#include "platform/os/runtime.h"

namespace qm {

Text RunDirectory() {
  // The name is cut short, without an error, when the buffer is too small.
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = 0;
  while (true) {
    n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size() || buffer.size() >= 32768) break;
    buffer.resize(buffer.size() * 2);
  }
  std::u16string path(reinterpret_cast<const char16_t*>(buffer.data()), n);
  const std::size_t slash = path.find_last_of(u"\\/");
  path.resize(slash == std::u16string::npos ? 0 : slash);
  return Utf16ToCp936(path);
}

namespace {

bool IsExplorer(std::string_view program) {
  return EqualsIgnoringAsciiCase(program, "explorer") || EqualsIgnoringAsciiCase(program, "explorer.exe");
}

int ShowCommand(int windowMode) { return windowMode == kWindowNormal ? SW_SHOWNORMAL : SW_HIDE; }

void Finish(HANDLE process, bool waitForExit) {
  if (process == nullptr) return;
  if (waitForExit) WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

// A web address goes to the shell, which hands it to the default browser.
void OpenWithShell(const std::string& target, int windowMode, bool waitForExit) {
  std::u16string wide = Utf8ToUtf16(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The call finishes its work before returning, so the thread may end at once.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = reinterpret_cast<const wchar_t*>(wide.c_str());
  info.nShow = ShowCommand(windowMode);
  if (ShellExecuteExW(&info)) Finish(info.hProcess, waitForExit);
}

}  // namespace

void StartProgram(const Text& commandLine, int windowMode, bool waitForExit) {
  // Split from UTF-8: in code page 936 a backslash or a quote can be the
  // second byte of a character.
  const std::vector<std::string> items = SplitCommandLine(Cp936ToUtf8(commandLine));
  if (items.empty()) return;
  if (IsExplorer(items.front()) && items.size() == 2) {
    OpenWithShell(items[1], windowMode, waitForExit);
    return;
  }
  // Windows splits the line itself, by the same rules.
  std::u16string wide = Cp936ToUtf16(commandLine);
  wide.push_back(u'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(ShowCommand(windowMode));
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(wide.data()), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return;
  }
  CloseHandle(process.hThread);
  Finish(process.hProcess, waitForExit);
}

}  // namespace qm
