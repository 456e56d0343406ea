// An environment variable set (or removed) for the life of the object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/environment.h"

namespace qm::test {

class ScopedEnv {
 public:
  // `value` nullopt: the variable is removed.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    SetEnvironment(name_, value ? value->c_str() : nullptr);
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qm::test
