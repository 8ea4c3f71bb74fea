// Where placement indexes live; apart from the index itself so that it builds without SQLite.
#include <optional>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/utf8.h"
#include "vault/placement_index.h"

namespace zelvo {
namespace {

std::optional<std::filesystem::path> variable_path(const char* name) {
  const std::optional<std::string> value = environment_text(name);
  if (!value || value->empty()) return std::nullopt;
  return path_of_utf8(*value);
}

}  // namespace

std::filesystem::path index_file(const std::filesystem::path& folder, const std::string& vault_identity) {
  // Anything else could name a file outside the folder.
  if (!is_identifier(vault_identity)) {
    throw InvalidInput("Not a vault identity: " + valid_utf8(vault_identity));
  }
  return folder / (vault_identity + ".sqlite3");
}

std::filesystem::path command_line_index_folder() {
#ifdef _WIN32
  if (auto local = variable_path("LOCALAPPDATA")) return *local / "Zelvo Backup" / "index";
  throw StateError("LOCALAPPDATA is not set, so there is no folder for the placement index");
#else
  // A relative XDG_CACHE_HOME is to be ignored, as the other XDG variables are.
  if (auto cache = variable_path("XDG_CACHE_HOME"); cache && cache->is_absolute()) {
    return *cache / "zelvo-backup" / "index";
  }
  if (auto home = variable_path("HOME")) return *home / ".cache" / "zelvo-backup" / "index";
  throw StateError("Neither XDG_CACHE_HOME nor HOME is set, so there is no folder for the placement index");
#endif
}

}  // namespace zelvo
