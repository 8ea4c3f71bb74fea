// Environment variables set (or unset, for nullopt) for one test; the old values are put
// back when the object goes.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include "common/platform_windows.h"
#endif

namespace zelvo::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      saved_[name] = current(name);
      assign(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) assign(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  static std::optional<std::string> current(const std::string& name) {
    const wchar_t* old = _wgetenv(windows::to_wide(name).c_str());
    return old ? std::optional<std::string>(windows::to_utf8(old)) : std::nullopt;
  }
  // Through the wide call, which keeps the C runtime's tables and the system's environment
  // (what child processes inherit) in step; an empty value removes the variable.
  static void assign(const std::string& name, const std::optional<std::string>& value) {
    _wputenv_s(windows::to_wide(name).c_str(), value ? windows::to_wide(*value).c_str() : L"");
  }
#else
  static std::optional<std::string> current(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    return old ? std::optional<std::string>(old) : std::nullopt;
  }
  static void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
#endif
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zelvo::testing
