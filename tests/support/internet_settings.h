// The user's Internet settings on Windows, for tests: which of the three
// ways are on, the fixed proxy and its bypass list, the configuration
// script's address; and, on Windows, those settings written for a while.
#pragma once

#include <string>

#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#endif

namespace qm::test {

struct InternetSettings {
  static constexpr unsigned kDirect = 1, kFixed = 2, kScript = 4, kDetect = 8;
  unsigned flags = kDirect;
  std::string proxy, bypass, script;
};

#ifdef _WIN32
// The settings as WinHTTP reads them (the binary DefaultConnectionSettings
// of the connections, on Windows and under Wine), written for the life of
// the object; what was there before comes back after.
class ScopedInternetSettings {
 public:
  explicit ScopedInternetSettings(const InternetSettings& s) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "the Internet settings cannot be written";
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      before_.emplace(size, '\0');
      RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(before_->data()), &size);
      before_->resize(size);
    }
    // A version, a counter, the flags, then each text after its length.
    std::string value;
    for (const DWORD word : {DWORD{0x46}, DWORD{1}, DWORD{s.flags}}) Append(value, word);
    for (const std::string* text : {&s.proxy, &s.bypass, &s.script}) {
      Append(value, static_cast<DWORD>(text->size()));
      value += *text;
    }
    value.append(32, '\0');
    Set(value);
  }
  ~ScopedInternetSettings() {
    if (key_ == nullptr) return;
    if (before_) {
      Set(*before_);
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  static void Append(std::string& out, DWORD word) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i) & 0xFF);
  }
  void Set(const std::string& value) {
    EXPECT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
  std::optional<std::string> before_;
};
#endif

}  // namespace qm::test
