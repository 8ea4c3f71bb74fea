/*
 * Answers the same questions through wide Windows calls, sizing each text buffer to fit the
 * result.
 */
#include <windows.h>

#include "common/errors.h"
#include "common/platform_windows.h"
#include "common/system_info.h"

namespace zelvo {

std::string host_name() {
  DWORD size = 0;
  // Expected to fail: it only reports the size, terminator included. On success the second call
  // reports it without, so "pc" goes from 3 to 2 and the resize drops the terminator.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    windows::throw_windows_error("Cannot read the host name", {});
  name.resize(size);
  return windows::to_utf8(name);
}

std::filesystem::path own_executable_path() {
  // The call truncates silently, so the buffer grows until the path fits with room to spare.
  for (DWORD capacity = MAX_PATH;; capacity *= 2) {
    std::wstring path(capacity, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), capacity);
    if (length == 0) windows::throw_windows_error("Cannot find the program's own executable", {});
    // A cut path reports the full capacity. At 260, a length of 258 is accepted, while 259 or 260
    // tries again with 520.
    if (length < capacity - 1) {
      path.resize(length);
      return std::filesystem::path(path);
    }
  }
}

std::uint32_t own_process_id() { return GetCurrentProcessId(); }

bool runs_as_packaged_build() {
#ifdef ZELVO_PACKAGED_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace zelvo
