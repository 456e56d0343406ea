// Runs of this program's own executable on Windows. Anonymous pipes cannot
// be waited for together, so a thread per stream reads into a buffer and
// wakes the waiters.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage/wide.h"
#include "platform/os/child_run.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

// Both null and INVALID_HANDLE_VALUE (what a failed CreateFileW returns) are skipped.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Every reader thread tells the waiters here that something changed.
std::mutex g_mutex;
// One mutex and one condition serve the streams of every run, so a waiter wakes on a change in any
// of them.
std::condition_variable g_changed;

std::wstring OwnExecutable() {
  // 32768 wide characters is the longest path Windows allows; on failure n is 0, the path is ""
  // and the run is not started.
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

struct Stream {
  Handle read;
  // The reader thread appends to buffer, and Read empties it.
  std::string buffer;  // guarded by g_mutex
  bool open = true;    // guarded by g_mutex
  std::thread reader;

  void Start() {
    reader = std::thread([this] {
      char chunk[4096];
      for (;;) {
        DWORD n = 0;
        // A blocking read outside the lock; it fails or returns 0 bytes once every write end is
        // closed, which happens when the child has exited.
        const bool ok = ReadFile(read.get(), chunk, sizeof chunk, &n, nullptr) != 0;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!ok || n == 0) {
          open = false;
          g_changed.notify_all();
          return;
        }
        buffer.append(chunk, n);
        g_changed.notify_all();
      }
    });
  }
};

}  // namespace

struct ChildRun::Impl {
  Handle process;
  Stream out;
  Stream err;
  std::optional<int> status;

  // The readers end only when their pipes close; ~ChildRun ends the process before this runs, so
  // the joins can return.
  ~Impl() {
    for (Stream* s : {&out, &err}) {
      if (s->reader.joinable()) s->reader.join();
    }
  }
};

ChildRun::ChildRun(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& environment)
    : impl_(std::make_unique<Impl>()) {
  const std::wstring program = OwnExecutable();
  if (program.empty()) return;
  std::vector<std::string> items{Utf8FromWide(program)};
  items.insert(items.end(), args.begin(), args.end());
  std::wstring commandLine = WideFromUtf8(JoinCommandLine(items));

  // The write ends are inherited; the read ends stay here. Runs are started
  // from one thread, so no run inherits another's pipes.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  // An early return leaves process null, so Started is false and no reader is there to join.
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
  impl_->out.read.reset(outRead);
  // The write ends are closed when the constructor returns, so once the child exits no writer is
  // left and the readers see the end.
  Handle outWriteOwner(outWrite);
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return;
  impl_->err.read.reset(errRead);
  Handle errWriteOwner(errWrite);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                         nullptr));

  // This process's environment block with the additions.
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings that ends with an empty one, which stops this
    // loop.
    for (const wchar_t* e = current; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry = e;
      bool replaced = false;
      for (const auto& [name, value] : environment) {
        const std::wstring prefix = WideFromUtf8(name) + L"=";
        // Names are compared case-insensitively, and the prefix includes '=', so adding "Path"
        // replaces "PATH=…" but not "PATHEXT=…".
        replaced = replaced || _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
      }
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : environment)
    block += WideFromUtf8(name) + L"=" + WideFromUtf8(value) + L'\0';
  // A second NUL ends the whole block.
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  // Inheritance is on so the child receives the pipes and NUL; CREATE_UNICODE_ENVIRONMENT is
  // needed because the block is wide.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &startup, &process)) {
    return;
  }
  // The primary thread's handle is not used.
  CloseHandle(process.hThread);
  impl_->process.reset(process.hProcess);
  // The readers start only once a process exists to close their pipes.
  impl_->out.Start();
  impl_->err.Start();
}

ChildRun::~ChildRun() {
  if (impl_->process && !impl_->status) {
    TerminateProcess(impl_->process.get(), 1);
    // The wait is bounded at 10 s so that the reader joins in ~Impl can see the pipes close.
    WaitForSingleObject(impl_->process.get(), 10000);
  }
}

bool ChildRun::Started() const { return impl_->process != nullptr; }

void ChildRun::Read(std::string& out, std::string& err) {
  // Moves each buffer out under the lock the readers append under.
  std::lock_guard<std::mutex> lock(g_mutex);
  out += impl_->out.buffer;
  err += impl_->err.buffer;
  impl_->out.buffer.clear();
  impl_->err.buffer.clear();
}

std::optional<int> ChildRun::ExitStatus() {
  if (!impl_->process) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The run counts as ended only when both readers have reached the end and Read has taken every
    // byte.
    if (impl_->out.open || impl_->err.open || !impl_->out.buffer.empty() || !impl_->err.buffer.empty()) {
      return std::nullopt;
    }
  }
  // A wait with a zero timeout only checks whether the process has exited.
  if (!impl_->status && WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
    DWORD code = 1;
    GetExitCodeProcess(impl_->process.get(), &code);
    impl_->status = static_cast<int>(code);
  }
  return impl_->status;
}

// A console's Ctrl-C reaches every run that shares it, and each run cleans
// up after itself; there is no gentler request to send from here.
void ChildRun::Stop() {}

void ChildRun::Kill() {
  if (impl_->process && !impl_->status) TerminateProcess(impl_->process.get(), 1);
}

void WaitForChildRuns(const std::vector<ChildRun*>& runs, std::chrono::milliseconds timeout) {
  // Evaluated under g_mutex; true when any started run has unread bytes or both of its streams are
  // closed.
  const auto ready = [&runs] {
    for (ChildRun* run : runs) {
      const ChildRun::Impl& impl = *run->impl_;
      if (!impl.process) continue;
      if (!impl.out.buffer.empty() || !impl.err.buffer.empty() || (!impl.out.open && !impl.err.open))
        return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> lock(g_mutex);
  // Returns when the predicate holds or the timeout passes; spurious wakeups are rechecked against
  // the predicate.
  g_changed.wait_for(lock, timeout, ready);
}

}  // namespace qm
