// RunProgram on Windows: CreateProcessW with pipes; Ctrl-C is delivered as
// the system delivers it to a console program.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/codepage/wide.h"
#include "platform/os/runtime.h"
#include "tests/support/run_program.h"

namespace qm::test {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A pipe whose one end the program inherits: the writing end, or with
// `programReads` the reading end.
bool MakePipe(Handle& readEnd, Handle& writeEnd, bool programReads = false) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 1 << 16)) return false;
  readEnd.reset(r);
  writeEnd.reset(w);
  return SetHandleInformation(programReads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Reads until the pipe ends, or until the program has ended and the pipe
// stayed empty for half a second: a program it started may hold the pipe
// open after it (under Wine, a service that the program's demand started).
void ReadAll(HANDLE from, std::string& into, std::mutex& mutex, const std::atomic<bool>& ended) {
  char chunk[4096];
  int idle = 0;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) return;  // every writer gone
    if (available == 0) {
      if (ended && ++idle > 50) return;
      Sleep(10);
      continue;
    }
    idle = 0;
    DWORD n = 0;
    if (!ReadFile(from, chunk, std::min<DWORD>(sizeof chunk, available), &n, nullptr) || n == 0) return;
    std::lock_guard lock(mutex);
    into.append(chunk, n);
  }
}

// Ctrl-C reaches a console program as a thread the system starts in it at
// CtrlRoutine; that routine sits at the same address in every process.
void SendCtrlC(HANDLE process, LPTHREAD_START_ROUTINE routine) {
  const Handle thread(CreateRemoteThread(process, nullptr, 0, routine,
                                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(CTRL_C_EVENT)),
                                         0, nullptr));
}

// As a console does: to the program and to the programs it started, which
// share its console.
void SendCtrlCToAll(HANDLE process, DWORD id) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "CtrlRoutine") : nullptr;
  if (found == nullptr) return;
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(found));
  SendCtrlC(process, routine);
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != id) continue;
    const Handle child(OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                       PROCESS_VM_WRITE | PROCESS_VM_READ,
                                   FALSE, entry.th32ProcessID));
    if (child) SendCtrlC(child.get(), routine);
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  // A terminal of the program's own is not made here.
  if (argv.empty() || options.errorsOnTerminal) return result;
  Handle outRead, outWrite, errRead, errWrite;
  if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) return result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle in, inWrite;
  if (options.input) {
    // It fits in the pipe's buffer, so it is written whole before the program starts.
    DWORD written = 0;
    if (!MakePipe(in, inWrite, /*programReads=*/true) ||
        !WriteFile(inWrite.get(), options.input->data(), static_cast<DWORD>(options.input->size()), &written,
                   nullptr)) {
      return result;
    }
    inWrite.reset();
  } else {
    in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                         nullptr));
  }

  std::wstring line = WideFromUtf8(JoinCommandLine(argv));
  const std::wstring folder = WideFromUtf8(options.workingDirectory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();
  PROCESS_INFORMATION info{};
  const bool started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup, &info) != 0;
  // Our copies of the write ends go, so that the reads end with the program.
  outWrite.reset();
  errWrite.reset();
  in.reset();
  if (!started) return result;
  const Handle process(info.hProcess);
  const Handle mainThread(info.hThread);

  std::mutex mutex;
  std::atomic<bool> ended{false};
  std::thread outReader([&] { ReadAll(outRead.get(), result.out, mutex, ended); });
  std::thread errReader([&] { ReadAll(errRead.get(), result.err, mutex, ended); });
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool interrupted = options.interruptWhenErrorHas == nullptr;
  while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      break;
    }
    if (!interrupted) {
      std::lock_guard lock(mutex);
      interrupted = result.err.find(options.interruptWhenErrorHas) != std::string::npos;
      if (interrupted) SendCtrlCToAll(process.get(), info.dwProcessId);
    }
  }
  ended = true;
  outReader.join();
  errReader.join();
  DWORD code = 0;
  if (!result.timedOut && GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace qm::test
