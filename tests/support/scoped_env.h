// Environment variables set (or unset, for nullopt) for one test; the old values are put
// back when the object goes.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zelvo::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      assign(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) assign(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zelvo::testing
