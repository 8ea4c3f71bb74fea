#include "agent/persistence.h"

#include <system_error>

#include "common/data_protection.h"
#include "common/errors.h"
#include "common/file_lock.h"

namespace zelvo {
namespace {

constexpr char FOREIGN_SECRETS[] = "Secrets belong to a different platform or Windows identity";
constexpr char ALREADY_RUNNING[] = "This Zelvo Backup profile is already running";

bool starts_with(BytesView data, std::string_view tag) { return data.substr(0, tag.size()) == tag; }

// The file only needs a byte to lock; an existing content is left as it is. Appending writes
// at the end, and both locks cover byte 0 whatever the position.
void give_a_byte_if_empty(File& file) {
  if (file.size() == 0) file.write_all("0");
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
  File file = open_for_appending(lock_path);
  give_a_byte_if_empty(file);
  // The file closes on the way out, so a refused construction leaves nothing open.
  if (!try_lock_exclusive(file)) throw StateError(ALREADY_RUNNING);
  stream_ = std::move(file);
}

}  // namespace zelvo
