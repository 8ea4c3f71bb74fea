// Opening a web address in the user's default browser, without waiting for the browser.
#pragma once

#include <filesystem>
#include <string>

namespace zelvo {

// Only http and https addresses are handed on, since the system would run whatever program a
// file or another scheme is associated with: anything else is an InvalidInput. A browser that
// cannot be started is an IoError.
void open_in_browser(const std::string& url);

// Whether open_in_browser would hand the address on.
bool is_browser_address(const std::string& url);

// Opens a page on this computer: its path, not an address, is what the browser's command line
// shows, so an address that the page forwards to stays private to the page's owner. Only an
// absolute path of a regular file (not a link) named "*.html" is handed on, since that is the
// kind of file the system gives to the browser; anything else is an InvalidInput. A browser
// that cannot be started is an IoError.
void open_page_in_browser(const std::filesystem::path& page);

// Whether open_page_in_browser would hand the page on.
bool is_browser_page(const std::filesystem::path& page);

// Whether this session has a desktop that a browser could show a page on: always on Windows;
// elsewhere only with an X11 or Wayland display (DISPLAY or WAYLAND_DISPLAY set, not empty).
// Without one the opener would print its own complaints or start a text browser in the
// terminal, so callers tell the user where the page is instead.
bool has_desktop_session();

}  // namespace zelvo
