// What tests look at in results: the member names of a JSON object in their order, the
// entries of a folder or a whole tree, permission bits, and file times to the nanosecond.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace zelvo::testing {

std::vector<std::string> member_names(const Json& object);

// The names in folder, sorted; none for a folder that does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// The paths in folder, sorted; none for a folder that does not exist or vanishes while it is
// read, so a test may watch a folder that the program under test makes and removes.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder);
// The bytes of the regular files below folder, read as tolerantly.
std::int64_t bytes_below(const std::filesystem::path& folder);
// Every entry under folder, sorted, one a line with its kind and, for files, content;
// links are not followed.
std::string describe_tree(const std::filesystem::path& folder);

// Permission bits of path itself (a link is not followed), e.g. 0600.
unsigned mode_of(const std::filesystem::path& path);
// Modification time of path itself (a link is not followed).
std::int64_t mtime_ns_of(const std::filesystem::path& path);
// The time a file here keeps when given ns: Windows keeps 100 ns steps and rounds down.
inline std::int64_t time_as_kept(std::int64_t ns) {
#ifdef _WIN32
  constexpr std::int64_t STEP = 100;
  return ns - ((ns % STEP) + STEP) % STEP;
#else
  return ns;
#endif
}
// Sets both access and modification time.
void set_mtime_ns(const std::filesystem::path& path, std::int64_t ns);

}  // namespace zelvo::testing
