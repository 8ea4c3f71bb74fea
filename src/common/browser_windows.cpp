#include <windows.h>
#include <shellapi.h>

#include "common/browser.h"
#include "common/errors.h"
#include "common/platform_windows.h"

namespace zelvo {

void open_in_browser(const std::string& url) {
  if (!is_browser_address(url)) throw InvalidInput("Only http and https addresses are opened: " + url);
  const std::wstring address = windows::to_wide(url);
  // The shell's "open" verb on a web address starts the user's default browser.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) windows::throw_windows_error("Cannot start the browser with " + url, {}, GetLastError());
}

}  // namespace zelvo
