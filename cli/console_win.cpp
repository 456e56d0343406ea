// The program's edges on Windows: the command line comes as UTF-16 and is
// read as such, since the ANSI code page cannot hold every path; a console is
// written with WriteConsoleW, which shows every character whatever the
// console's code page; Ctrl-C arrives through the console's handler.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <streambuf>

#include "base/busy.h"
#include "cli/console.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

// How many bytes at the end of `text` begin a UTF-8 sequence that is not
// complete yet.
std::size_t IncompleteTail(const std::string& text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// A stream buffer over a standard handle: UTF-8 in, shown by WriteConsoleW
// on a console, written as bytes (no "\r\n" for "\n") anywhere else.
class StandardHandleBuffer : public std::streambuf {
 public:
  explicit StandardHandleBuffer(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
    pending_.push_back(traits_type::to_char_type(c));
    if (pending_.size() >= kFlushAt && sync() != 0) return traits_type::eof();
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    pending_.append(data, static_cast<std::size_t>(count));
    if (pending_.size() >= kFlushAt && sync() != 0) return 0;
    return count;
  }

  int sync() override {
    // A character cut between two writes waits for its other bytes.
    const std::size_t keep = console_ ? IncompleteTail(pending_) : 0;
    const bool ok = Write(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return ok ? 0 : -1;
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 14;
  // WriteConsoleW and WriteFile take a DWORD count; consoles prefer small ones.
  static constexpr std::size_t kPiece = 1 << 14;

  bool Write(std::string_view utf8) {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return utf8.empty();
    if (console_) {
      const std::u16string wide = Utf8ToUtf16(utf8);
      for (std::size_t at = 0; at < wide.size();) {
        const auto count = static_cast<DWORD>(std::min(wide.size() - at, kPiece));
        DWORD written = 0;
        if (!WriteConsoleW(handle_, wide.data() + at, count, &written, nullptr) || written == 0) return false;
        at += written;
      }
      return true;
    }
    while (!utf8.empty()) {
      DWORD written = 0;
      const auto count = static_cast<DWORD>(std::min(utf8.size(), kPiece));
      if (!WriteFile(handle_, utf8.data(), count, &written, nullptr) || written == 0) return false;
      utf8.remove_prefix(written);
    }
    return true;
  }

  HANDLE handle_;
  bool console_ = false;
  std::string pending_;
};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  static std::atomic<bool> seen{false};
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one goes on to the system's handler, which ends the program.
  if (seen.exchange(true)) return FALSE;
  RequestStop();
  return TRUE;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                           &LocalFree);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) {
    args.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(wide.get()[i])));
  }
  return args;
}

void PrepareStandardStreams() {
  // Never freed: the library flushes std::cout once more as the program ends.
  static auto* out = new StandardHandleBuffer(STD_OUTPUT_HANDLE);
  static auto* err = new StandardHandleBuffer(STD_ERROR_HANDLE);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

bool StandardErrorIsTerminal() {
  // A console redraws a line only when it reads escape sequences, which
  // older consoles do not: those get plain lines, as a file does.
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void StopOnInterrupt() { SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }

}  // namespace qm
