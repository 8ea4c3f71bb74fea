// How the agent keeps state on the local disk: whole-file atomic replacement, the indented
// JSON form of every profile file, the secret envelope of secrets.bin, and the lock that keeps
// one agent per profile folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/bytes.h"
#include "common/files.h"
#include "common/json.h"

namespace zelvo {

inline constexpr std::string_view WINDOWS_SECRETS_TAG = "DPAPI1\n";
inline constexpr std::string_view PLAIN_SECRETS_TAG = "LOCAL-DEV1\n";

// Replaces the file's whole content: readers see the old bytes or the new, and a crash
// leaves no half-written target. Missing parent folders are created. The new name is synced
// to the folder too, so a power cut soon after cannot lose the file.
void atomic_bytes(const std::filesystem::path& path, BytesView data);
// The value as indented JSON (two spaces, pure ASCII, no final line feed), via atomic_bytes.
void save_json(const std::filesystem::path& path, const Json& value);

// Wraps bytes in the secret envelope of this platform. On Windows the payload is bound to the
// current user; elsewhere it is stored plain and only the owner-only file protects it.
Bytes protect(BytesView data);
// The payload of an envelope made by protect on this platform; any other envelope fails with
// InvalidInput "Secrets belong to a different platform or Windows identity".
Bytes unprotect(BytesView envelope);

// Held from construction until close() or destruction; a second holder, in this process or
// another, is refused at once with StateError "This Zelvo Backup profile is already running".
class InstanceLock {
 public:
  explicit InstanceLock(const std::filesystem::path& lock_path);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  void close() { stream_ = File(); }
  bool held() const { return stream_.is_open(); }

 private:
  File stream_;
};

}  // namespace zelvo
