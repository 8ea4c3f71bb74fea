#include "common/browser.h"

#include <algorithm>
#include <cctype>

namespace zelvo {

bool is_browser_address(const std::string& url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool web = lower.starts_with("http://") || lower.starts_with("https://");
  // Control characters and spaces could end the address early for the program that opens it.
  const bool plain = std::none_of(url.begin(), url.end(),
                                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
  return web && plain && url.size() > lower.find("//") + 2;
}

}  // namespace zelvo
