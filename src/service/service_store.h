// The membership service's state: accounts, enrolment codes, devices, their last heartbeats
// and the proof nonces already seen. One interface, one engine a file; every operation is one
// transaction, so several serve processes and the operator's commands may share a database.
// Secrets arrive here only as digests (codes and credentials as their SHA-256 in hex).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zelvo {

inline constexpr std::int64_t SERVICE_SCHEMA_VERSION = 3;

struct AccountRecord {
  std::string id;  // 32 lower-case hex digits
  std::string email;
  bool approved = false;
  bool blocked = false;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
};

struct DeviceRecord {
  std::string id;  // 32 lower-case hex digits
  std::string account_id;
  std::string name;
  std::string public_key;  // standard Base64 of the raw 32-byte Ed25519 key
  std::string version;
  bool blocked = false;
  std::int64_t enrolled_at = 0;
  std::optional<std::int64_t> last_heard;  // the last heartbeat's time
  Json last_heartbeat = Json::object();    // the figures it reported
};

// A signed-in person's session on the account pages.
struct SessionRecord {
  std::string account_id;
  std::int64_t expires_at = 0;
};

class ServiceStore {
 public:
  virtual ~ServiceStore() = default;

  // A new account; AlreadyExists when the e-mail address (compared as given, after the
  // caller's normalisation) has one. Returns its id.
  virtual std::string create_account(const std::string& email, const std::string& password_hash,
                                     bool approved, std::int64_t now) = 0;
  // By id or by e-mail address.
  virtual std::optional<AccountRecord> find_account(const std::string& id_or_email) = 0;
  // The stored password hash of an account, empty when it has none.
  virtual std::string password_hash(const std::string& account_id) = 0;
  // Each fails with InvalidInput "Unknown account" when there is no such account.
  virtual void set_account_approved(const std::string& account_id, bool approved) = 0;
  virtual void set_account_blocked(const std::string& account_id, bool blocked) = 0;
  virtual std::vector<AccountRecord> accounts() = 0;  // oldest first

  virtual void add_code(const std::string& code_digest, const std::string& account_id,
                        std::int64_t expires_at) = 0;
  // In one transaction: takes the code if it exists, is unused, has not expired at now and
  // belongs to an approved, unblocked account; then stores the device (its account_id set
  // from the code) with the credential's digest. Nothing when the code does not qualify, and
  // then nothing is stored. Of two enrolments with one code exactly one succeeds.
  // An empty device.id gets a new random id here, else it is kept; enrolled_at becomes now.
  virtual std::optional<DeviceRecord> enrol(const std::string& code_digest, std::int64_t now,
                                            DeviceRecord device,
                                            const std::string& credential_digest) = 0;

  virtual std::optional<DeviceRecord> device_by_credential(const std::string& credential_digest) = 0;
  virtual std::optional<DeviceRecord> find_device(const std::string& device_id) = 0;
  // Every device, or one account's; oldest enrolment first.
  virtual std::vector<DeviceRecord> devices(const std::optional<std::string>& account_id) = 0;
  // InvalidInput "Unknown device" when there is no such device.
  virtual void set_device_blocked(const std::string& device_id, bool blocked) = 0;
  virtual void record_heartbeat(const std::string& device_id, std::int64_t now,
                                const Json& figures) = 0;
  // The devices that may store the caller's data: every other device, not blocked, in an
  // approved and unblocked account, heard from at or after heard_since; at most `most`, in
  // a stable order (by device id).
  virtual std::vector<DeviceRecord> peers_for(const std::string& device_id,
                                              std::int64_t heard_since, std::size_t most) = 0;

  // Remembers (sender, nonce) until now + keep_seconds and returns true, or returns false
  // when the pair is remembered already. Pairs past their time may be forgotten.
  virtual bool remember_nonce(const std::string& sender, const std::string& nonce,
                              std::int64_t now, std::int64_t keep_seconds) = 0;

  // Sessions of the account pages, known by the SHA-256 (hex) of their cookie's token, so
  // that every serve process sharing the database knows them. InvalidInput "Unknown
  // account" when there is no such account.
  virtual void add_session(const std::string& token_digest, const std::string& account_id,
                           std::int64_t expires_at) = 0;
  // The session while it has not expired at now; sessions past their time may be forgotten.
  virtual std::optional<SessionRecord> find_session(const std::string& token_digest, std::int64_t now) = 0;
  // Harmless for a session that does not exist.
  virtual void remove_session(const std::string& token_digest) = 0;
};

// Opens (creating or migrating its schema) the database that url names: "sqlite:PATH", or
// "postgresql://..." / "postgres://..." (a libpq URI, never printed: it may hold a password).
// A database whose schema is newer than this program's is refused with StateError, untouched;
// an unknown scheme is InvalidInput.
std::unique_ptr<ServiceStore> open_service_store(const std::string& url);

}  // namespace zelvo
