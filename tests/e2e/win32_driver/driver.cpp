// Drives the Windows program from outside, as a person or an automation tool
// would: finds the window by its caption and the controls by their class and
// order, types with WM_SETTEXT, clicks with BM_CLICK, reads texts and states,
// and reads and closes message boxes; or as a person does, with the
// keyboard and the mouse of the system (SendInput).
//
// One request per line on standard input (UTF-8, fields split by tabs, "\t",
// "\n" and "\\" escaped in texts); one JSON object per line on standard
// output, as the Qt driver plugin answers:
//   find [MS]          waits for the window (up to MS ms): {"ok":..}
//   set NAME TEXT      types TEXT into the edit box NAME
//   click NAME         clicks the button NAME (posted, like a real click)
//   mouse NAME         moves the mouse to the centre of control NAME and clicks
//   press NAME         presses the button NAME as a tool does, the focus left where it is
//   key KEY [MODS]     presses and lets go KEY ("Tab", "Return", "Enter", "Space", "F4")
//                      with MODS held ("", "shift", "alt"), into the window in front
//   type TEXT          types TEXT key by key into the window in front
//   focus              {"text"}: the name of the control with the keyboard
//   get NAME           {"text","enabled","visible","value","class","left","top","width","height"}
//                      NAME "window": the main window, its caption and client size
//   boxes              the message boxes of the program: [{"title","text","id"}]
//   accept             presses OK on the newest message box
//   close              closes the window as its title bar's close box does
//   downloads          {"text"}: the Downloads known folder of this Windows
//   shortcut NAME      {"text"}: the program that NAME.lnk of the user's Start menu starts
//   taskbarbutton      tells the window that its task bar button was made, as
//                      the shell does (Wine's tells nobody)
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* kCaption = L"Quillmere by Tobrin";
constexpr UINT kSendTimeoutMs = 5000;

struct ControlName {
  const char* name;
  const wchar_t* className;
  int order;  // 1-based among the children of that class
};

// The controls in the order the window makes them.
const ControlName kControls[] = {
    {"标签1", L"Static", 1}, {"编辑框1", L"Edit", 1},     {"按钮1", L"Button", 1},
    {"编辑框2", L"Edit", 2}, {"按钮2", L"Button", 2},     {"进度条1", PROGRESS_CLASSW, 1},
    {"按钮3", L"Button", 3}, {"透明标签1", L"Static", 2}, {"透明标签2", L"Static", 3},
};

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                      nullptr);
  return utf8;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Json(const wchar_t* text) { return Json(Utf8(text)); }
std::string Json(bool value) { return value ? "true" : "false"; }
std::string Json(long long value) { return std::to_string(value); }

std::string Error(const std::string& why) { return "{\"ok\":false,\"error\":" + Json(why) + "}"; }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      fields.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else if (line[i] != '\r') {
      fields.back() += line[i];
    }
  }
  return fields;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// A text by WM_GETTEXT, with a bound: the program answers between pieces of its work.
std::wstring TextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_NORMAL, kSendTimeoutMs, &copied)) {
    return {};
  }
  text.resize(copied);
  return text;
}

struct BoxSearch {
  DWORD process;
  std::vector<HWND> boxes;
};

BOOL CALLBACK CollectBox(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<BoxSearch*>(data);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == search->process && IsWindowVisible(window) && ClassOf(window) == L"#32770") {
    search->boxes.push_back(window);
  }
  return TRUE;
}

class Driver {
 public:
  std::string Handle(const std::vector<std::string>& request) {
    const std::string& op = request[0];
    const std::string name = request.size() > 1 ? request[1] : std::string();
    if (op == "find") return Find(request.size() > 1 ? std::atoi(request[1].c_str()) : 20000);
    if (op == "downloads") return Downloads();
    if (op == "shortcut") return ShortcutTarget(Wide(name));
    if (!IsWindow(window_)) return Error("no window");
    if (op == "taskbarbutton") {
      PostMessageW(window_, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0);
      return "{\"ok\":true}";
    }
    if (op == "boxes") return Boxes();
    if (op == "accept") return Accept();
    if (op == "close") {
      PostMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
      return "{\"ok\":true}";
    }
    if (op == "get" && name == "window") return GetMain();
    if (op == "key") return Key(name, request.size() > 2 ? request[2] : std::string());
    if (op == "type") return Type(Wide(name));
    if (op == "focus") return Focus();
    const HWND control = Control(name);
    if (control == nullptr) return Error("no control " + name);
    if (op == "set") {
      const std::wstring text = Wide(request.size() > 2 ? request[2] : std::string());
      DWORD_PTR result = 0;
      if (ClassOf(control) != L"Edit") return Error("not an edit box");
      if (!SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL,
                               kSendTimeoutMs, &result)) {
        return Error("no answer");
      }
      return "{\"ok\":true}";
    }
    if (op == "click") {
      PostMessageW(control, BM_CLICK, 0, 0);
      return "{\"ok\":true}";
    }
    if (op == "mouse") return Mouse(control);
    if (op == "press") {
      PostMessageW(window_, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), BN_CLICKED),
                   reinterpret_cast<LPARAM>(control));
      return "{\"ok\":true}";
    }
    if (op == "get") return Get(control);
    return Error("unknown op " + op);
  }

 private:
  std::string Find(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      window_ = FindWindowW(nullptr, kCaption);
      if (window_ != nullptr && IsWindowVisible(window_)) {
        GetWindowThreadProcessId(window_, &process_);
        return "{\"ok\":true}";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Error("no window captioned Quillmere by Tobrin");
  }

  // Keys go to the window in front: the program's, brought there first.
  void ToFront() const {
    if (GetForegroundWindow() != window_) SetForegroundWindow(window_);
  }

  static INPUT KeyInput(WORD key, bool up, bool extended = false) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
  }

  std::string Key(const std::string& name, const std::string& modifiers) const {
    const struct {
      const char* name;
      WORD key;
      bool extended;
    } keys[] = {{"Tab", VK_TAB, false},
                {"Return", VK_RETURN, false},
                {"Enter", VK_RETURN, true},
                {"Space", VK_SPACE, false},
                {"F4", VK_F4, false}};
    WORD modifier = 0;
    if (modifiers == "shift") modifier = VK_SHIFT;
    if (modifiers == "alt") modifier = VK_MENU;
    for (const auto& key : keys) {
      if (name != key.name) continue;
      std::vector<INPUT> inputs;
      if (modifier != 0) inputs.push_back(KeyInput(modifier, false));
      inputs.push_back(KeyInput(key.key, false, key.extended));
      inputs.push_back(KeyInput(key.key, true, key.extended));
      if (modifier != 0) inputs.push_back(KeyInput(modifier, true));
      ToFront();
      SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
      return "{\"ok\":true}";
    }
    return Error("unknown key " + name);
  }

  std::string Type(const std::wstring& text) const {
    std::vector<INPUT> inputs;
    for (const wchar_t c : text) {
      for (const bool up : {false, true}) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = c;
        input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
        inputs.push_back(input);
      }
    }
    ToFront();
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    return "{\"ok\":true}";
  }

  std::string Mouse(HWND control) const {
    RECT rect{};
    GetWindowRect(control, &rect);
    // Absolute positions are in 0..65535 across the primary screen.
    const LONG x = (rect.left + rect.right) / 2;
    const LONG y = (rect.top + rect.bottom) / 2;
    INPUT inputs[3]{};
    for (INPUT& input : inputs) {
      input.type = INPUT_MOUSE;
      input.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
      input.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    SendInput(3, inputs, sizeof(INPUT));
    return "{\"ok\":true}";
  }

  std::string Focus() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info)) return Error("no thread");
    for (const ControlName& control : kControls) {
      if (Control(control.name) == info.hwndFocus && info.hwndFocus != nullptr) {
        return "{\"ok\":true,\"text\":" + Json(std::string(control.name)) + "}";
      }
    }
    return "{\"ok\":true,\"text\":\"\"}";
  }

  static std::string Downloads() {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
    const std::string text = SUCCEEDED(result) ? Utf8(path) : std::string();
    CoTaskMemFree(path);
    return text.empty() ? Error("no Downloads folder") : "{\"ok\":true,\"text\":" + Json(text) + "}";
  }

  static std::string ShortcutTarget(const std::wstring& name) {
    wchar_t* folder = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &folder);
    const std::wstring path =
        SUCCEEDED(found) ? std::wstring(folder) + L"\\" + name + L".lnk" : std::wstring();
    CoTaskMemFree(folder);
    if (path.empty()) return Error("no Start menu");
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
      return Error("no shell link");
    }
    std::wstring target(MAX_PATH, L'\0');
    IPersistFile* file = nullptr;
    bool read = false;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      read = SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
             link->GetPath(target.data(), MAX_PATH, nullptr, SLGP_RAWPATH) == S_OK;
      file->Release();
    }
    link->Release();
    if (!read) return Error("no shortcut " + Utf8(path));
    target.resize(std::wcslen(target.c_str()));
    return "{\"ok\":true,\"text\":" + Json(Utf8(target)) + "}";
  }

  HWND Control(const std::string& name) const {
    for (const ControlName& control : kControls) {
      if (name != control.name) continue;
      int seen = 0;
      for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
           child = GetWindow(child, GW_HWNDNEXT)) {
        if (CompareStringOrdinal(ClassOf(child).c_str(), -1, control.className, -1, TRUE) == CSTR_EQUAL &&
            ++seen == control.order) {
          return child;
        }
      }
    }
    return nullptr;
  }

  std::string Get(HWND control) const {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&rect), 2);
    std::string reply = "{\"ok\":true,\"text\":" + Json(Utf8(TextOf(control)));
    reply += ",\"enabled\":" + Json(IsWindowEnabled(control) != FALSE);
    reply += ",\"visible\":" + Json(IsWindowVisible(control) != FALSE);
    reply += ",\"class\":" + Json(ClassOf(control).c_str());
    if (CompareStringOrdinal(ClassOf(control).c_str(), -1, PROGRESS_CLASSW, -1, TRUE) == CSTR_EQUAL) {
      DWORD_PTR position = 0;
      SendMessageTimeoutW(control, PBM_GETPOS, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &position);
      DWORD_PTR high = 0;
      SendMessageTimeoutW(control, PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, kSendTimeoutMs, &high);
      reply += ",\"value\":" + Json(static_cast<long long>(position));
      reply += ",\"maximum\":" + Json(static_cast<long long>(high));
    }
    reply += ",\"left\":" + Json(static_cast<long long>(rect.left)) +
             ",\"top\":" + Json(static_cast<long long>(rect.top));
    reply += ",\"width\":" + Json(static_cast<long long>(rect.right - rect.left));
    reply += ",\"height\":" + Json(static_cast<long long>(rect.bottom - rect.top)) + "}";
    return reply;
  }

  std::string GetMain() const {
    RECT outer{};
    GetWindowRect(window_, &outer);
    RECT client{};
    GetClientRect(window_, &client);
    std::string reply = "{\"ok\":true,\"text\":" + Json(Utf8(TextOf(window_)));
    reply += ",\"enabled\":" + Json(IsWindowEnabled(window_) != FALSE);
    reply += ",\"visible\":" + Json(IsWindowVisible(window_) != FALSE);
    reply += ",\"class\":" + Json(ClassOf(window_).c_str());
    reply += ",\"left\":" + Json(static_cast<long long>(outer.left)) +
             ",\"top\":" + Json(static_cast<long long>(outer.top));
    reply += ",\"width\":" + Json(static_cast<long long>(client.right)) +
             ",\"height\":" + Json(static_cast<long long>(client.bottom)) + "}";
    return reply;
  }

  // The program's message boxes: top-level dialogs of its process, oldest first.
  std::vector<HWND> BoxWindows() const {
    BoxSearch search{process_, {}};
    EnumWindows(CollectBox, reinterpret_cast<LPARAM>(&search));
    // EnumWindows goes from the top of the z-order down: the newest is first.
    return {search.boxes.rbegin(), search.boxes.rend()};
  }

  std::string Boxes() const {
    std::string list;
    for (HWND box : BoxWindows()) {
      // The message of a message box is its static text, id 0xFFFF.
      const std::wstring text = TextOf(GetDlgItem(box, 0xFFFF));
      if (!list.empty()) list += ",";
      list += "{\"title\":" + Json(Utf8(TextOf(box))) + ",\"text\":" + Json(Utf8(text)) +
              ",\"id\":" + Json(static_cast<long long>(reinterpret_cast<INT_PTR>(box))) + "}";
    }
    return "{\"ok\":true,\"boxes\":[" + list + "]}";
  }

  std::string Accept() const {
    const std::vector<HWND> boxes = BoxWindows();
    if (boxes.empty()) return Error("no message box");
    const HWND box = boxes.back();
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    return "{\"ok\":true}";
  }

  HWND window_ = nullptr;
  DWORD process_ = 0;
};

}  // namespace

int main() {
  // Places in the program's own pixels: a driver that is not DPI aware would
  // be told them scaled down on Windows.
  using SetAwarenessFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (const auto setAwareness = reinterpret_cast<SetAwarenessFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    setAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  // The shell link object of the shortcut op.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  Driver driver;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::vector<std::string> request = Fields(line);
    const std::string reply = request[0].empty() ? Error("empty request") : driver.Handle(request);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}
