// The parts of the platform layer that are the same on every system, built on the
// per-system comparison of names.
#include "common/platform.h"

#include <system_error>

#include "common/errors.h"

namespace zelvo {
namespace {

// The steps of a path as text, without empty steps from a trailing separator.
std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> steps;
  for (const fs::path& step : path) {
    if (!step.empty()) steps.push_back(step);
  }
  return steps;
}

bool same_prefix(const std::vector<fs::path>& steps, const std::vector<fs::path>& prefix) {
  if (prefix.size() > steps.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!same_path_component(steps[i], prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool same_object(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

fs::path absolute_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) throw IoError(error.message());
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool same_path(const fs::path& a, const fs::path& b) {
  const std::vector<fs::path> first = components_of(a);
  const std::vector<fs::path> second = components_of(b);
  return first.size() == second.size() && same_prefix(first, second);
}

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  const std::vector<fs::path> steps = components_of(path);
  const std::vector<fs::path> prefix = components_of(folder);
  return steps.size() > prefix.size() && same_prefix(steps, prefix);
}

}  // namespace zelvo
