#include "agent/persistence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/data_protection.h"
#include "common/errors.h"
#include "common/file_lock.h"

namespace zelvo {
namespace {

constexpr char FOREIGN_SECRETS[] = "Secrets belong to a different platform or Windows identity";
constexpr char ALREADY_RUNNING[] = "This Zelvo Backup profile is already running";

bool starts_with(BytesView data, std::string_view tag) { return data.substr(0, tag.size()) == tag; }

File open_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_system_error("Cannot open", path);
  return File(fd, path);
}

// The file only needs a byte to lock; an existing content is left as it is.
void give_a_byte_if_empty(File& file, const std::filesystem::path& path) {
  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) throw_system_error("Cannot inspect", path);
  if (end == 0) file.write_all("0");
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) throw_system_error("Cannot inspect", path);
}

}  // namespace

void atomic_bytes(const std::filesystem::path& path, BytesView data) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw IoError("Cannot create folder " + folder.string() + ": " + error.message());
  }
  write_file_atomically(path, data);
}

void save_json(const std::filesystem::path& path, const Json& value) {
  atomic_bytes(path, write_json(value, JsonForm::indented));
}

Bytes protect(BytesView data) {
  if constexpr (USER_DATA_PROTECTION) {
    return Bytes(WINDOWS_SECRETS_TAG) + protect_for_current_user(data);
  } else {
    return Bytes(PLAIN_SECRETS_TAG) + Bytes(data);
  }
}

Bytes unprotect(BytesView envelope) {
  if constexpr (USER_DATA_PROTECTION) {
    if (starts_with(envelope, WINDOWS_SECRETS_TAG)) {
      auto payload = unprotect_for_current_user(envelope.substr(WINDOWS_SECRETS_TAG.size()));
      if (payload) return *payload;
    }
  } else {
    if (starts_with(envelope, PLAIN_SECRETS_TAG)) {
      return Bytes(envelope.substr(PLAIN_SECRETS_TAG.size()));
    }
  }
  throw InvalidInput(FOREIGN_SECRETS);
}

InstanceLock::InstanceLock(const std::filesystem::path& lock_path) {
  File file = open_lock_file(lock_path);
  give_a_byte_if_empty(file, lock_path);
  // The file closes on the way out, so a refused construction leaves nothing open.
  if (!try_lock_exclusive(file)) throw StateError(ALREADY_RUNNING);
  stream_ = std::move(file);
}

}  // namespace zelvo
