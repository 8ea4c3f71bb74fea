#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/browser.h"
#include "common/errors.h"
#include "common/files.h"

extern char** environ;

namespace zelvo {

namespace {

// xdg-open finds the desktop's default browser; it is found through PATH like any command.
void start_opener(std::string target) {
  char program[] = "xdg-open";
  char* arguments[] = {program, target.data(), nullptr};
  pid_t child = 0;
  const int error = posix_spawnp(&child, program, nullptr, nullptr, arguments, environ);
  if (error != 0) {
    errno = error;
    throw_system_error("Cannot start the browser with " + target, {});
  }
  // xdg-open returns once the browser is launched; a waiter keeps it from lingering unreaped.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool has_desktop_session() { return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY"); }

void open_in_browser(const std::string& url) {
  if (!is_browser_address(url)) throw InvalidInput("Only http and https addresses are opened: " + url);
  start_opener(url);
}

void open_page_in_browser(const std::filesystem::path& page) {
  if (!is_browser_page(page)) throw InvalidInput("Only local HTML pages are opened: " + page.string());
  start_opener(page.string());
}

}  // namespace zelvo
