/*
 * Decides by form alone whether an address may go to the browser, and by name and file type
 * whether a page may.
 */
#include "common/browser.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace zelvo {

namespace {

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool is_browser_address(const std::string& url) {
  const std::string lower = lower_case(url);
  const bool web = lower.starts_with("http://") || lower.starts_with("https://");
  // Control characters and spaces could end the address early for the program that opens it.
  const bool plain = std::none_of(url.begin(), url.end(),
                                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
  return web && plain && url.size() > lower.find("//") + 2;
}

bool is_browser_page(const std::filesystem::path& page) {
  if (!page.is_absolute() || lower_case(page.extension().string()) != ".html") return false;
  std::error_code error;
  // symlink_status does not follow links, so a link to a page is refused; with the error code, a
  // missing file gives false instead of throwing.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(page, error));
}

}  // namespace zelvo
