// The parts of the runtime that are the same on every system.
#include "platform/os/runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/codepage/codepage.h"
#include "platform/codepage/wide.h"

namespace qm {
namespace {

// A static inside a function, so the list is built on first use, even when a routine is registered
// from another file's static initializer.
std::vector<std::function<void()>>& Cleanups() {
  static std::vector<std::function<void()>> routines;
  return routines;
}

}  // namespace

std::filesystem::path NativePath(const Text& path) {
#ifdef _WIN32
  return std::filesystem::path(WideFromCp936(path));
#else
  // "a\b.txt" in code page 936 becomes the UTF-8 path "a/b.txt".
  std::string utf8 = Cp936ToUtf8(path);
  for (char& c : utf8) {
    if (c == '\\') c = '/';
  }
  return std::filesystem::path(utf8);
#endif
}

bool WriteBytesToFile(const Text& path, const Bytes& bytes) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::filesystem::path native = NativePath(path);
  if (native.empty()) return false;
  std::unique_ptr<std::FILE, Closer> file(
#ifdef _WIN32
      _wfopen(native.c_str(), L"wb")
#else
      std::fopen(native.c_str(), "wb")
#endif
  );
  if (!file) return false;
  // With no bytes the write is skipped, and the file is left created or truncated to zero length.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  // Closed here so that its result counts: buffered data is written at close, and a failure there
  // shows only then. The early returns leave the closing to Closer.
  return std::fclose(file.release()) == 0;
}

std::string JoinCommandLine(const std::vector<std::string>& items) {
  std::string line;
  for (const std::string& item : items) {
    if (!line.empty()) line += ' ';
    // An empty item must be quoted as "", or it would vanish when the line is split.
    if (!item.empty() && item.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += item;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : item) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes double only before a quote.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Doubled so that the closing quote stays a quote: the item "my dir\" becomes "my dir\\".
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string item;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        // Backslashes are literal unless they precede a double quote.
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // Half the run becomes backslashes; an odd run also escapes the quote. For example, \\\"
          // gives \".
          item.append(n / 2, '\\');
          if (n % 2 == 1) {
            item.push_back('"');
            continue;
          }
          // Steps back because the loop's ++i would otherwise skip the character that ended the
          // run.
          --i;  // let the quote be handled below
        } else {
          item.append(n, '\\');
          --i;
        }
        continue;
      }
      if (c == '"') {
        // Quotes toggle inside an item, so a"b c"d gives the single item ab cd.
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      item.push_back(c);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Truncated to 32 bits, the value wraps about every 49.7 days; differences taken in unsigned
  // arithmetic stay right across a wrap.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void RegisterCleanup(std::function<void()> routine) { Cleanups().push_back(std::move(routine)); }

void RunCleanups() {
  auto& routines = Cleanups();
  while (!routines.empty()) {
    // Taken off before it runs, so a routine that registers another routine or calls RunCleanups
    // does not run itself again.
    auto routine = std::move(routines.back());
    routines.pop_back();
    routine();
  }
}

void EndProgram(int exitCode) {
  RunCleanups();
  // Flushes every C output stream before exit.
  std::fflush(nullptr);
  std::exit(exitCode);
}

}  // namespace qm
