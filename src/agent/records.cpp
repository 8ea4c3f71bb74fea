/*
 * Builds the agent's secrets, configuration and state records for a new profile, and turns stored
 * record text back into checked JSON. Each reader parses the text, insists on a JSON object and
 * then tests its members one by one, so the first fault found ends the read with an exception. The
 * small predicates decide what a member may hold, and the check helpers turn a false answer into a
 * message naming the file. The accessors near the end take a record that has been read and supply
 * fallbacks for absent members, and the last functions compare and resolve paths.
 */
#include "agent/records.h"

#include <set>
#include <system_error>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/platform.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MAX_PORT = 65535;
// 1024 * 1024 * 1024 bytes, that is 1 GiB, since it is stored as reserve_bytes.
constexpr std::int64_t DEFAULT_RESERVE = 1073741824;
constexpr std::int64_t DEFAULT_SCHEDULE_HOURS = 24;
// check_job spells these names out again in its refusal text, so a status added here must be added
// there too.
const std::set<std::string> JOB_STATUSES{"idle",   "running",     "completed",
                                         "failed", "interrupted", "blocked"};
const std::set<std::string> PEER_STATES{"online", "offline", "unknown"};

// Marked noreturn because callers such as check_job go on to use the value as if the test had
// passed. A typical message is "config.json: member peer_port must be a port number".
[[noreturn]] void refuse(const std::string& file, const std::string& what) {
  throw InvalidInput(file + ": " + what);
}

Json parse_record(const std::string& file, const std::string& text) {
  Json value;
  try {
    value = parse_json(text);
  } catch (const InvalidInput& error) {
    // The parser knows only the text, so its error is raised again with the record's file name in
    // front.
    throw InvalidInput(file + " is not valid JSON: " + error.what());
  }
  // Valid JSON such as [] or 7 is refused here, because the readers look members up by name.
  if (!value.is_object()) throw InvalidInput(file + " does not hold a JSON object");
  return value;
}

// The kind test is passed as a pointer to a Json member function, so one loop serves lists of
// objects and lists of strings. An empty list passes.
bool is_list_of(const Json& value, bool (Json::*kind)() const noexcept) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!(item.*kind)()) return false;
  }
  return true;
}

// Checks a member only when it is there; a stored record may lack members.
template <typename Check>
void check_present(const std::string& file, const Json& record, const char* name, Check is_valid,
                   const char* expected) {
  auto found = record.find(name);
  // A member that is present but null still goes through is_valid, so null is accepted only where
  // the predicate allows it.
  if (found != record.end() && !is_valid(*found)) {
    refuse(file, std::string("member ") + name + " must be " + expected);
  }
}

void check_required(const std::string& file, const Json& record, const char* name,
                    bool (*is_valid)(const Json&), const char* expected) {
  // Absence is reported as MissingField and a wrong kind as InvalidInput from refuse. Testing
  // absence first matters, because check_present lets a missing member through silently.
  if (!record.contains(name)) throw MissingField(name);
  check_present(file, record, name, is_valid, expected);
}

bool is_text(const Json& value) { return value.is_string(); }
bool is_hex_token(const Json& value) {
  // get_ref borrows the stored string without copying it, and requires a string, so the is_string
  // test has to come first.
  return value.is_string() && is_identifier(value.get_ref<const std::string&>());
}
bool is_text_or_null(const Json& value) { return value.is_string() || value.is_null(); }
bool is_flag(const Json& value) { return value.is_boolean(); }
bool is_number(const Json& value) { return value.is_number(); }
bool is_number_or_null(const Json& value) { return value.is_number() || value.is_null(); }
bool is_object(const Json& value) { return value.is_object(); }
bool is_peer_list(const Json& value) { return is_list_of(value, &Json::is_object); }
bool is_text_list(const Json& value) { return is_list_of(value, &Json::is_string); }
// A value that is no whole number becomes -1 and fails the same comparison as a negative count; 0
// passes.
bool is_byte_count(const Json& value) { return whole_number(value).value_or(-1) >= 0; }
// Accepts 0 to 65535. Zero must stay valid because default_config_record stores it for both
// peer_port and control_port.
bool is_port(const Json& value) {
  auto port = whole_number(value);
  return port && *port >= 0 && *port <= MAX_PORT;
}
// The fallback of 0 fails the test, so a value that is no whole number is refused together with 0
// and negative numbers.
bool is_positive(const Json& value) { return whole_number(value).value_or(0) >= 1; }

bool is_snapshot_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& summary : value) {
    // The order of the tests matters: indexing a const Json by a key it lacks is undefined, so
    // contains must succeed before summary["bytes"] is read.
    if (!summary.is_object() || !summary.contains("bytes") || !is_byte_count(summary["bytes"])) {
      return false;
    }
  }
  return true;
}

// Peer id -> {"state", "last_answered"}, as record_peer_contact keeps it.
bool is_contact_book(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [peer_id, contact] : value.items()) {
    if (!contact.is_object()) return false;
    auto state = contact.find("state");
    // The string test guards the get below, which would throw the JSON library's own type error
    // instead of letting the caller name the file.
    if (state == contact.end() || !state->is_string()) return false;
    if (!PEER_STATES.contains(state->get<std::string>())) return false;
    auto answered = contact.find("last_answered");
    // last_answered must be present, but may be null.
    if (answered == contact.end() || !is_text_or_null(*answered)) return false;
  }
  return true;
}

bool is_network(const Json& value) {
  if (!value.is_object()) return false;
  // An empty object counts as no network at all, and is_pilot reads it the same way. Once there is
  // a member, both address and port are required.
  if (value.empty()) return true;
  return value.contains("address") && value["address"].is_string() && value.contains("port") &&
         is_port(value["port"]);
}

// The job is the one member a state record cannot lack. For example, {} raises MissingField for
// job, {"job": {}} raises it for status, and {"job": {"status": "idle"}} passes.
void check_job(const Json& state) {
  if (!state.contains("job")) throw MissingField("job");
  const Json& job = state["job"];
  if (!job.is_object()) refuse(STATE_FILE, "member job must be an object");
  if (!job.contains("status")) throw MissingField("status");
  const Json& status = job["status"];
  if (!status.is_string() || !JOB_STATUSES.contains(status.get<std::string>())) {
    refuse(STATE_FILE, "job status must be one of idle, running, completed, failed, "
                       "interrupted and blocked");
  }
}

}  // namespace

// Every call draws fresh random values, so a second call cannot recreate a lost key. The key is 32
// random bytes, which base64 turns into 44 characters.
Json new_secrets_record() {
  return Json{{"key", base64_encode(random_bytes(32))},
              {"control_token", random_hex(32)},
              {"storage_token", random_hex(32)},
              {"peers", Json::array()}};
}

Json default_config_record() {
  return Json{{"schema", 1},
              {"folders", Json::array()},
              {"allocation_bytes", 0},
              {"reserve_bytes", DEFAULT_RESERVE},
              {"schedule_hours", DEFAULT_SCHEDULE_HOURS},
              {"schedule_enabled", false},
              {"recovery_exported", false},
              {"peer_port", 0},
              {"control_port", 0},
              {"release_url", nullptr},
              {"release_public_key", nullptr}};
}

// What is written here has to pass read_state_record: idle is a listed status, and next_backup_at
// may be null.
Json initial_state_record() {
  return Json{{"job", Json{{"status", "idle"}}},
              {"snapshots", Json::array()},
              {"next_backup_at", nullptr},
              {"update", Json{{"status", "not_configured"}}},
              {"next_update_at", 0}};
}

Json read_secrets_record(const std::string& text) {
  Json secrets = parse_record(SECRETS_FILE, text);
  check_required(SECRETS_FILE, secrets, "key", is_text, "text");
  check_required(SECRETS_FILE, secrets, "control_token", is_hex_token,
                 "64 lower-case hexadecimal digits");
  check_required(SECRETS_FILE, secrets, "storage_token", is_text, "text");
  check_required(SECRETS_FILE, secrets, "peers", is_peer_list, "a list of peer descriptors");
  // new_secrets_record writes neither of these two members, so their absence is normal.
  check_present(SECRETS_FILE, secrets, "membership", is_object, "an object");
  check_present(SECRETS_FILE, secrets, "tls_private_key", is_text, "text");
  return secrets;
}

Json read_config_record(const std::string& text) {
  Json config = parse_record(CONFIG_FILE, text);
  auto schema = config.find("schema");
  // whole_number yields an optional, and an empty one differs from 1, so a schema that is missing,
  // no whole number or any other number is refused before the other members are looked at.
  if (schema == config.end() || whole_number(*schema) != 1) {
    throw InvalidInput("Unsupported agent configuration");
  }
  check_present(CONFIG_FILE, config, "folders", is_text_list, "a list of folder paths");
  check_present(CONFIG_FILE, config, "allocation_bytes", is_byte_count, "a whole number of bytes");
  check_present(CONFIG_FILE, config, "reserve_bytes", is_byte_count, "a whole number of bytes");
  check_present(CONFIG_FILE, config, "schedule_hours", is_positive, "a whole number of hours");
  check_present(CONFIG_FILE, config, "schedule_enabled", is_flag, "true or false");
  check_present(CONFIG_FILE, config, "reread_files", is_flag, "true or false");
  check_present(CONFIG_FILE, config, "recovery_exported", is_flag, "true or false");
  check_present(CONFIG_FILE, config, "peer_port", is_port, "a port number");
  check_present(CONFIG_FILE, config, "control_port", is_port, "a port number");
  check_present(CONFIG_FILE, config, "release_url", is_text_or_null, "text or null");
  check_present(CONFIG_FILE, config, "release_public_key", is_text_or_null, "text or null");
  check_present(CONFIG_FILE, config, "network", is_network, "an object with address and port");
  check_present(CONFIG_FILE, config, "account_id", is_text, "text");
  check_present(CONFIG_FILE, config, "device_name", is_text, "text");
  return config;
}

Json read_state_record(const std::string& text) {
  Json state = parse_record(STATE_FILE, text);
  check_job(state);
  check_present(STATE_FILE, state, "snapshots", is_snapshot_list, "a list of snapshot summaries");
  check_present(STATE_FILE, state, "next_backup_at", is_number_or_null, "a number or null");
  check_present(STATE_FILE, state, "update", is_object, "an object");
  check_present(STATE_FILE, state, "next_update_at", is_number, "a number");
  check_present(STATE_FILE, state, "next_backup_delay", is_number, "a number");
  check_present(STATE_FILE, state, "peer_contact", is_contact_book, "an object of peer contacts");
  return state;
}

// Falls back both when the member is missing and when it is no whole number.
std::int64_t integer_or(const Json& record, const char* name, std::int64_t fallback) {
  auto found = record.find(name);
  if (found == record.end()) return fallback;
  return whole_number(*found).value_or(fallback);
}

bool flag_or(const Json& record, const char* name, bool fallback) {
  auto found = record.find(name);
  return found != record.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Null reads as empty text, so a release_url of null and a missing one look the same to the
// caller.
std::string text_or(const Json& record, const char* name) {
  auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::vector<fs::path> configured_folders(const Json& config) {
  std::vector<fs::path> folders;
  auto found = config.find("folders");
  if (found == config.end()) return folders;
  // The get throws on an item that is no string; read_config_record has ruled that out for a
  // config it returned. Order and duplicates are kept.
  for (const Json& folder : *found) folders.emplace_back(folder.get<std::string>());
  return folders;
}

bool is_pilot(const Json& config) {
  auto network = config.find("network");
  return network != config.end() && network->is_object() && !network->empty();
}

Nesting nesting(const fs::path& a, const fs::path& b) {
  // Equality is settled first, so the two inside tests only decide between different paths. With a
  // = /data/photos and b = /data the answer is inside; with the two swapped it is contains.
  if (same_path(a, b)) return Nesting::same;
  if (path_is_inside(a, b)) return Nesting::inside;
  if (path_is_inside(b, a)) return Nesting::contains;
  return Nesting::apart;
}

fs::path resolve_existing(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw the library's filesystem_error for a path that
  // cannot be resolved, so callers see an IoError that names the path.
  fs::path resolved = fs::canonical(path, error);
  if (error) throw IoError("Cannot resolve " + path.string() + ": " + error.message());
  return resolved;
}

fs::path resolve_weakly(const fs::path& path) {
  std::error_code error;
  // Links are followed in the leading part that exists; the rest is appended and normalised by its
  // text alone.
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) throw IoError("Cannot resolve " + path.string() + ": " + error.message());
  return resolved;
}

}  // namespace zelvo
