/*
 * Answers the questions about computer and process from POSIX calls and the /proc link to the
 * running program.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/system_info.h"

namespace zelvo {

std::string host_name() {
  // The spare zeroed byte is kept from gethostname, which need not terminate a name it cuts short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) throw_system_error("Cannot read the host name", {});
  return name;
}

std::filesystem::path own_executable_path() {
  std::error_code error;
  // The error_code form lets a failure surface as an IoError.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw IoError("Cannot find the program's own executable: " + error.message());
  return path;
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(getpid()); }

bool runs_as_packaged_build() { return false; }

}  // namespace zelvo
