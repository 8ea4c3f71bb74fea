/*
 * On Linux, queues the changes of one folder in a non-blocking inotify descriptor and drains them
 * on demand. The constructor sets up the watch, take_changes passes the names on and tells whether
 * they are complete, and stop ends the watch for good. Elsewhere handle_ stays at NO_HANDLE and
 * take_changes returns false, so callers list the folder.
 */
#include "common/folder_watch.h"

#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>

namespace zelvo {

#ifdef __linux__

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  constexpr std::uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                    IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_DONT_FOLLOW;
  handle_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (active() && inotify_add_watch(static_cast<int>(handle_), folder.c_str(), CHANGES) < 0) stop();
}

bool FolderWatch::take_changes(const std::function<void(std::string_view)>& changed) {
  bool complete = active();
  alignas(inotify_event) char buffer[16384];
  while (active()) {
    ssize_t length = ::read(static_cast<int>(handle_), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // nothing more queued
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // len includes the NUL padding after the name, so it gives the step to the next event but
      // not the name's length.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Ends the outer loop, yet the events left in this buffer are still delivered.
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) stop();
      if (event->len == 0) {
        complete = false;  // an overflow, or a change of the folder itself
      } else {
        changed(std::string_view(event->name));
      }
    }
  }
  return complete && active();
}

#else

// Without change notices every count lists its folder afresh.
FolderWatch::FolderWatch(const std::filesystem::path&) {}

bool FolderWatch::take_changes(const std::function<void(std::string_view)>&) { return false; }

#endif

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::stop() {
  if (active()) ::close(static_cast<int>(handle_));
  // Keeps the destructor from closing the number again after an earlier stop.
  handle_ = NO_HANDLE;
}

}  // namespace zelvo
