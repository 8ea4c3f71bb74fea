// The parts of the file helpers that need nothing but the platform's own calls in
// files_posix.cpp or files_windows.cpp: temporary names, whole-file reading and the atomic write.
#include "common/files.h"

#include <random>
#include <system_error>

#include "common/errors.h"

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
