// A command line as a list of arguments, and the one-line form that failure messages show.
#pragma once

#include <string>
#include <vector>

namespace zelvo::testing {

using Args = std::vector<std::string>;

inline std::string joined(const Args& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

}  // namespace zelvo::testing
