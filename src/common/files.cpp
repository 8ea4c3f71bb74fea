// The parts of the file helpers that need nothing but the platform's own calls in
// files_posix.cpp or files_windows.cpp: temporary names, whole-file reading, the atomic write
// and the removal of what a killed writer left.
#include "common/files.h"

#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/platform.h"

namespace zelvo {
namespace {

constexpr std::size_t READ_BLOCK = 65536;
constexpr std::string_view TEMPORARY_PREFIX = ".pending-";
constexpr std::string_view TEMPORARY_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t TEMPORARY_RANDOM_CHARS = 8;
// Random names collide only by chance; a few draws are plenty before giving up.
constexpr int TEMPORARY_ATTEMPTS = 16;

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The system's random source (getrandom, or the Windows one) is enough here: exclusive
// creation, not secrecy, keeps two writers apart.
fs::path temporary_beside(const fs::path& target) {
  static thread_local std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, TEMPORARY_ALPHABET.size() - 1);
  std::string name(TEMPORARY_PREFIX);
  for (std::size_t i = 0; i < TEMPORARY_RANDOM_CHARS; ++i) name += TEMPORARY_ALPHABET[pick(source)];
  return folder_of(target) / name;
}

struct Temporary {
  fs::path path;
  File file;
};

Temporary create_owner_only_temporary(const fs::path& target) {
  for (int attempt = 1;; ++attempt) {
    fs::path path = temporary_beside(target);
    try {
      File file = create_exclusive(path, 0600);
      return {std::move(path), std::move(file)};
    } catch (const AlreadyExists&) {
      if (attempt == TEMPORARY_ATTEMPTS) throw;
    }
  }
}

}  // namespace

Bytes read_file(const fs::path& path) {
  File file = open_for_reading(path);
  Bytes content;
  for (;;) {
    Bytes block = file.read_up_to(READ_BLOCK);
    content += block;
    if (block.size() < READ_BLOCK) break;
  }
  file.close();
  return content;
}

void publish_rename(const fs::path& from, const fs::path& to) {
  rename_replacing(from, to);
  sync_folder(folder_of(to));
}

bool is_atomic_write_temporary(std::string_view name) {
  if (!name.starts_with(TEMPORARY_PREFIX)) return false;
  std::string_view drawn = name.substr(TEMPORARY_PREFIX.size());
  return drawn.size() == TEMPORARY_RANDOM_CHARS &&
         drawn.find_first_not_of(TEMPORARY_ALPHABET) == std::string_view::npos;
}

void remove_files_named(const fs::path& folder, bool (*matches)(std::string_view name)) {
  for (const std::string& name : list_folder(folder)) {
    if (!matches(name)) continue;
    const fs::path entry = folder / name;
    const std::optional<FileStatus> status = status_without_following(entry);
    if (!status || status->type != EntryType::regular) continue;
    std::error_code ignored;  // a file held open elsewhere (a virus scanner) waits for next time
    fs::remove(entry, ignored);
  }
}

void remove_leftover_temporaries(const fs::path& folder) {
  remove_files_named(folder, is_atomic_write_temporary);
}

void write_file_atomically(const fs::path& path, BytesView data) {
  Temporary temporary = create_owner_only_temporary(path);
  try {
    temporary.file.write_all(data);
    temporary.file.sync();
    temporary.file.close();
    publish_rename(temporary.path, path);
  } catch (...) {
    temporary.file = File();  // Windows removes no file that is still open
    std::error_code ignored;
    fs::remove(temporary.path, ignored);
    throw;
  }
}

}  // namespace zelvo
