// Opening a web address in the user's default browser, without waiting for the browser.
#pragma once

#include <string>

namespace zelvo {

// Only http and https addresses are handed on, since the system would run whatever program a
// file or another scheme is associated with: anything else is an InvalidInput. A browser that
// cannot be started is an IoError.
void open_in_browser(const std::string& url);

// Whether open_in_browser would hand the address on.
bool is_browser_address(const std::string& url);

}  // namespace zelvo
