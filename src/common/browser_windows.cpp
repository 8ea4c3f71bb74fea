#include <windows.h>
#include <shellapi.h>

#include "common/browser.h"
#include "common/errors.h"
#include "common/platform_windows.h"

namespace zelvo {

namespace {

// The shell's "open" verb on a web address or an HTML file starts the user's default browser.
void shell_open(const std::wstring& target, const std::string& shown) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) windows::throw_windows_error("Cannot start the browser with " + shown, {}, GetLastError());
}

}  // namespace

// A Windows user session always has its desktop.
bool has_desktop_session() { return true; }

void open_in_browser(const std::string& url) {
  if (!is_browser_address(url)) throw InvalidInput("Only http and https addresses are opened: " + url);
  shell_open(windows::to_wide(url), url);
}

void open_page_in_browser(const std::filesystem::path& page) {
  if (!is_browser_page(page)) throw InvalidInput("Only local HTML pages are opened: " + page.string());
  shell_open(page.wstring(), page.string());
}

}  // namespace zelvo
