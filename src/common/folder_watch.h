// The system's change notices for the entries of one folder: which names were created,
// removed, renamed, written or changed in their attributes since they were last taken. Linux
// reports them through inotify. Other systems give no watch here yet (a Windows side would
// need notices queued by the time the change returns, which its asynchronous ones are not
// shown to be), so a caller lists the folder instead, as it must after any lost notice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zelvo {

class FolderWatch {
 public:
  // Watches folder itself, never a link's target. Inactive when the system has no watch to
  // spare or none at all.
  explicit FolderWatch(const std::filesystem::path& folder);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Inactive from the start, or since the folder itself was removed or moved.
  bool active() const { return handle_ != NO_HANDLE; }

  // Calls changed(name) for every name reported since the last call. False when changes may
  // have gone unreported (the watch is inactive, its queue overflowed, the folder itself
  // changed or went): then only a listing of the whole folder tells what is there.
  bool take_changes(const std::function<void(std::string_view)>& changed);

 private:
  // A descriptor on POSIX systems; -1 for none.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle NO_HANDLE = -1;

  void stop();

  NativeHandle handle_ = NO_HANDLE;
};

}  // namespace zelvo
