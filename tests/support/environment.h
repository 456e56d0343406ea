// The process's id and environment, alike on every system.
#pragma once

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#else
#include <unistd.h>

#include <cstdlib>
#endif

namespace qm::test {

inline int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Sets a variable of the environment, or removes it when `value` is null.
inline void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");  // "" removes it
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

}  // namespace qm::test
