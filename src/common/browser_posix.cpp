#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/browser.h"
#include "common/errors.h"
#include "common/files.h"

extern char** environ;

namespace zelvo {

void open_in_browser(const std::string& url) {
  if (!is_browser_address(url)) throw InvalidInput("Only http and https addresses are opened: " + url);
  // xdg-open finds the desktop's default browser; it is found through PATH like any command.
  char program[] = "xdg-open";
  std::string address = url;
  char* arguments[] = {program, address.data(), nullptr};
  pid_t child = 0;
  const int error = posix_spawnp(&child, program, nullptr, nullptr, arguments, environ);
  if (error != 0) {
    errno = error;
    throw_system_error("Cannot start the browser with " + url, {});
  }
  // xdg-open returns once the browser is launched; a waiter keeps it from lingering unreaped.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace zelvo
