/*
 * Runs a backup agent that belongs to an account with a membership service and trades storage with
 * other computers through that service's relay. enrol() registers a new key, store_enrolment()
 * keeps the credential, and the heartbeat and peer discovery then use it. Each heartbeat writes
 * its outcome to the connection record, which decides whether the relay workers poll. vault()
 * repeats heartbeat and discovery before it builds its relayed clients. Records are copied under
 * the agent lock and service calls work on the copies. Call start() once after construction;
 * close() stops the workers before the base agent closes.
 */
#include "managed/managed_agent.h"

#include <chrono>
#include <utility>

#include "agent/records.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/system_info.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "managed/relay_transport.h"
#include "updates/install.h"

// The build names its service (CMake's ZELVO_DEFAULT_SERVICE_ORIGIN); a compiler run outside
// the build, as the Windows syntax check is, gets the build's own default.
#ifndef ZELVO_DEFAULT_SERVICE_ORIGIN
#define ZELVO_DEFAULT_SERVICE_ORIGIN "https://service.zelvo-backup.invalid"
#endif

namespace zelvo {

namespace {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;
using namespace std::chrono_literals;

constexpr auto NETWORK_PERIOD = 15s;
// A relay worker looks again at this interval, so polling begins about a second after a heartbeat
// turns the connection active.
constexpr auto IDLE_RELAY_STEP = 1s;
// Applied to one worker after another: three workers that all overrun can hold close() for 45 s.
constexpr auto WORKER_CLOSE_WAIT = 15s;
constexpr auto ENROLMENT_TIMEOUT = 15s;
constexpr std::size_t ENROLMENT_ANSWER_LIMIT = 65536;
constexpr std::size_t ENROLMENT_ERROR_LIMIT = 4096;
// Counted in code points, so the UTF-8 text may take up to 2000 bytes.
constexpr std::size_t HEARTBEAT_TEXT_LIMIT = 500;
constexpr std::int64_t NEW_PROFILE_PERCENT = 5;

constexpr const char* NOT_ENROLLED = "Enrol this computer before using the backup network";
constexpr const char* ENROL_FIRST = "Enrol this computer first";
constexpr const char* WAIT_FOR_JOB = "Wait for the current job";
constexpr const char* INSTALLING = "Installing an update; please wait";
constexpr const char* PENDING_INSTALLER = "verified_download_pending_installer";

// checked_at marks a record that came from an attempt to reach the service; the not-enrolled
// record goes without it because nothing was asked.
Json connection_record(const char* status, const char* message, bool checked) {
  Json record{{"status", status}, {"message", message}};
  if (checked) record["checked_at"] = now_timestamp();
  return record;
}

Json not_enrolled_record() {
  return connection_record("not_enrolled", "Sign up and enter a computer enrolment code.", false);
}
Json active_record() { return connection_record("active", "Connected to your Zelvo Backup account.", true); }
// The message serves twice: the panel shows it, and heartbeat() throws it as its error text.
Json blocked_record() { return connection_record("blocked", "Account/device access is blocked.", true); }
Json offline_record() {
  return connection_record("offline", "Account server unavailable; backups are paused.", true);
}

// A member that a stored or received record must hold as text.
std::string required_text(const Json& record, const char* name) {
  // An answer that is no object at all is reported as lacking the member, so callers need no
  // separate check of the answer's type.
  if (!record.is_object() || !record.contains(name)) throw MissingField(name);
  const Json& value = record[name];
  if (!value.is_string()) throw InvalidInput(std::string("'") + name + "' must be text");
  return value.get<std::string>();
}

// What a request member reads as when the panel did not send text.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Other values become their JSON text: the number 12 reads as "12" and null as "null", so
  // callers handle null first where it should mean empty.
  return write_json(value, JsonForm::compact);
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(SPACE);
  // Blank text must return here, because substr() throws when it starts at npos. For "  ab " first
  // is 2 and the last non-space is 3, which gives a length of 2.
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

// The first limit code points of the text, made valid UTF-8 first.
std::string first_characters(std::string_view text, std::size_t limit) {
  const std::string valid = valid_utf8(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80;
    if (starts_character && count++ == limit) return valid.substr(0, i);
  }
  return valid;
}

// The service's "active" as it counts: true, a non-zero number, non-empty text or container.
bool counts_as_active(const Json& answer) {
  if (!answer.is_object() || !answer.contains("active")) return false;
  // The type decides the test: the number 0 is inactive, while the text "0" is active because it
  // is not empty. Null falls through to false.
  const Json& active = answer["active"];
  if (active.is_boolean()) return active.get<bool>();
  if (active.is_number()) return active.get<double>() != 0.0;
  if (active.is_string()) return !active.get_ref<const std::string&>().empty();
  if (active.is_array() || active.is_object()) return !active.empty();
  return false;
}

std::string backup_status(const Json& job) {
  std::string text = job.contains("operation") ? as_text(job["operation"]) : "Agent";
  text += " \u2014 ";
  text += job.contains("status") ? as_text(job["status"]) : "idle";
  const std::string error = text_or(job, "error");
  if (!error.empty()) text += ": " + error;
  return first_characters(text, HEARTBEAT_TEXT_LIMIT);
}

std::int64_t snapshot_bytes(const Json& state) {
  std::int64_t total = 0;
  // value() returns a copy, which the range-for keeps alive for the whole loop. A state without
  // snapshots sums to 0.
  for (const Json& summary : state.value("snapshots", Json::array())) total += integer_or(summary, "bytes", 0);
  return total;
}

bool admitted(const std::string& origin, bool allow_local) {
  try {
    // Turns the check's exception into a yes or no for choose_service(); errors other than
    // InvalidInput still propagate.
    trusted_origin(origin, allow_local);
    return true;
  } catch (const InvalidInput&) {
    return false;
  }
}

// The message of a refused enrolment: the service's "detail" when its answer has one.
std::string enrolment_refusal(const HttpReply& reply) {
  // A longer JSON answer is cut in the middle and no longer parses, so it ends in the general
  // message below.
  const std::string head = reply.body.substr(0, ENROLMENT_ERROR_LIMIT);
  try {
    const Json answer = parse_json(head);
    if (answer.is_object() && answer.contains("detail")) return valid_utf8(as_text(answer["detail"]));
  } catch (const InvalidInput&) {
  }
  return "Enrolment failed";
}

Json post_enrolment(const std::string& origin, const Json& request) {
  HttpClientOptions options;
  options.timeout = ENROLMENT_TIMEOUT;
  options.max_body = ENROLMENT_ANSWER_LIMIT;
  options.trust = HttpTrust::system_roots;
  const HttpClient client(options);
  const std::string body = write_json(request, JsonForm::compact);
  HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = origin + "/api/device/enrol";
  exchange.headers = {{"Content-Type", "application/json"}};
  exchange.body = body;
  const HttpReply reply = client.send(exchange);
  // Tested before success, so that the enrolment code is not sent on to the address the redirect
  // names.
  if (reply.is_redirect()) throw PeerError("Peer redirects are not allowed", "Location: " + reply.location);
  if (!reply.is_success()) throw InvalidInput(enrolment_refusal(reply));
  return parse_json(std::string_view(reply.body).substr(0, ENROLMENT_ANSWER_LIMIT));
}

}  // namespace

std::string_view default_service_origin() { return ZELVO_DEFAULT_SERVICE_ORIGIN; }

ServiceOrigin choose_service(const std::optional<std::string>& given, const Json& membership_record) {
  const bool enrolled = membership_record.is_object();
  if (given) {
    // The checked form is compared with the enrolled origin and returned, not the text as it was
    // typed.
    const std::string origin = trusted_origin(*given, true);
    if (enrolled) {
      const std::string enrolled_origin = required_text(membership_record, "origin");
      if (origin != enrolled_origin) {
        throw InvalidInput("This computer is enrolled with the membership service " + enrolled_origin +
                           ", not with " + origin);
      }
    }
    return {origin, true};
  }
  if (enrolled) {
    const std::string origin = required_text(membership_record, "origin");
    const bool local = !admitted(origin, false) && admitted(origin, true);
    return {trusted_origin(origin, local), local};
  }
  return {trusted_origin(std::string(default_service_origin()), false), false};
}

// ---- the one-way event ----

void OneWayEvent::set() {
  {
    // The flag changes under the mutex so that a waiter which has just found it false cannot miss
    // the notification before it sleeps.
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool OneWayEvent::is_set() const {
  std::lock_guard guard(mutex_);
  return set_;
}

bool OneWayEvent::wait(std::stop_token stop) const {
  std::unique_lock guard(mutex_);
  // The result is the flag's value when the wait ends, so an event that is already set gives true
  // even if a stop was requested as well.
  return changed_.wait(guard, stop, [this] { return set_; });
}

bool OneWayEvent::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, limit, [this] { return set_; });
}

// ---- the lent storage ----

class ManagedAgent::LentManagedStorage : public ContributedStorage {
 public:
  // The base agent receives this adapter while ManagedAgent keeps storage_ itself. Both share one
  // object, so a new id or quota is seen from either side at once.
  explicit LentManagedStorage(std::shared_ptr<ManagedStorage> storage) : storage_(std::move(storage)) {}
  std::string id() const override { return storage_->id(); }
  std::int64_t used() const override { return storage_->used(); }
  void set_quota(std::int64_t bytes) override { storage_->set_quota(bytes); }
  void set_reserve(std::int64_t bytes) override { storage_->set_reserve(bytes); }

 private:
  std::shared_ptr<ManagedStorage> storage_;
};

// ---- construction ----

ManagedAgent::ManagedAgent(const fs::path& profile_folder, const std::optional<std::string>& service)
    : Agent(profile_folder), connection_(not_enrolled_record()) {
  Lock guard(agent_lock());
  const Json record = secrets().value("membership", Json());
  // A refused service throws here, before the constructor writes any record.
  service_ = choose_service(service, record);
  // Read before contribute(). A profile that is not enrolled lends its space under this id until
  // store_enrolment() sets one made from the device id.
  const std::string earlier_store_id = store()->id();

  Json& update = state()["update"];
  // install_pending_update() saved the version it launched. Finding that same version running now
  // shows that the installation took place; with a different version the record stays as it is.
  if (text_or(update, "status") == "installing" && text_or(update, "version") == PROGRAM_VERSION) {
    update = Json{{"status", "installed"}, {"version", PROGRAM_VERSION}};
    save_state();
  }
#if defined(ZELVO_RELEASE_URL) && defined(ZELVO_RELEASE_PUBLIC_KEY)
  // Written at each start of a packaged build, so these two settings follow the build and not what
  // the profile held before.
  if (runs_as_packaged_build()) {
    config()["release_url"] = ZELVO_RELEASE_URL;
    config()["release_public_key"] = ZELVO_RELEASE_PUBLIC_KEY;
    save_config();
  }
#endif
  if (record.is_object()) {
    membership_ = std::make_shared<Membership>(service_.origin, required_text(record, "device_id"),
                                               required_text(record, "credential"),
                                               required_text(record, "private_key"), service_.allow_local);
  }
  storage_ = std::make_shared<ManagedStorage>(root() / MANAGED_STORAGE_FOLDER,
                                              integer_or(config(), "allocation_bytes", 0),
                                              integer_or(config(), "reserve_bytes", GiB));
  // peer_entries() names peers with the same peer_identity() of a device id, so one computer has
  // the same identity as lender and as peer.
  storage_->set_id(membership_ ? peer_identity(membership_->device_id()) : earlier_store_id);
  contribute(std::make_shared<LentManagedStorage>(storage_));
  // An absent or zero allocation marks a new profile. settings() runs after contribute(), when the
  // managed storage is already in place to take the new size.
  if (integer_or(config(), "allocation_bytes", 0) == 0) {
    settings(Json{{"allocation_percent", NEW_PROFILE_PERCENT}});
  }
}

ManagedAgent::~ManagedAgent() {
  close();
  // close() gives up on a worker after its time limit; this join has none. The worker bodies use
  // this object's members, and destroying a joinable std::thread ends the process.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// ---- records and guards ----

bool ManagedAgent::enrolled() const {
  Lock guard(agent_lock());
  return membership_ != nullptr;
}

std::shared_ptr<Membership> ManagedAgent::current_membership() const {
  Lock guard(agent_lock());
  // The caller gets its own reference, so a service call in progress keeps its membership alive
  // when a new enrolment replaces it.
  return membership_;
}

Json ManagedAgent::connection() const {
  std::lock_guard guard(connection_guard_);
  return connection_;
}

void ManagedAgent::set_connection(Json record) {
  std::lock_guard guard(connection_guard_);
  connection_ = std::move(record);
}

bool ManagedAgent::connection_active() const {
  std::lock_guard guard(connection_guard_);
  return connection_.value("status", "") == "active";
}

std::string ManagedAgent::last_relay_error() const {
  std::lock_guard guard(connection_guard_);
  return last_relay_error_;
}

void ManagedAgent::set_last_relay_error(std::string error) {
  std::lock_guard guard(connection_guard_);
  // The text ends up in the JSON status record, so it is made valid UTF-8 before it is stored.
  last_relay_error_ = valid_utf8(error);
}

// ---- the service ----

Json ManagedAgent::heartbeat() {
  std::shared_ptr<Membership> membership;
  Json job;
  std::int64_t backup_bytes = 0;
  std::int64_t allocated = 0;
  {
    // What the report needs from the records is copied in this block, so a slow service does not
    // hold up other users of the agent lock.
    Lock guard(agent_lock());
    if (!membership_) throw InvalidInput(NOT_ENROLLED);
    membership = membership_;
    job = state()["job"];
    backup_bytes = snapshot_bytes(state());
    allocated = integer_or(config(), "allocation_bytes", 0);
  }
  const Json report{
      {"version", PROGRAM_VERSION},
      {"allocated_bytes", allocated},
      {"stored_bytes", storage_->used()},
      {"backup_bytes", backup_bytes},
      {"backup_status", backup_status(job)},
      {"last_job", job.contains("operation") ? as_text(job["operation"]) : ""},
      {"last_result",
       first_characters(write_json(job.value("result", Json::object()), JsonForm::compact), HEARTBEAT_TEXT_LIMIT)}};
  try {
    Json answer = membership->call("/api/device/heartbeat", report);
    // Thrown inside the try, so an inactive answer is recorded as offline; the blocked record is
    // kept for HTTP status 403.
    if (!counts_as_active(answer)) throw StateError("The membership service reports this device inactive");
    if (answer.contains("server_time") && answer["server_time"].is_number_integer()) {
      // A service time of 1000 against 990 here gives an offset of +10 s. Without an integer
      // server_time the earlier offset stays.
      membership->set_clock_offset(answer["server_time"].get<double>() - epoch_seconds());
    }
    set_connection(active_record());
    return answer;
  } catch (const std::exception& failure) {
    const auto* status = dynamic_cast<const HttpStatusError*>(&failure);
    Json record = status && status->status() == 403 ? blocked_record() : offline_record();
    // Copied out first because the record is moved away on the next line.
    const std::string message = record["message"].get<std::string>();
    set_connection(std::move(record));
    throw InvalidInput(message);
  }
}

Json ManagedAgent::discover() {
  const std::shared_ptr<Membership> membership = current_membership();
  if (!membership) throw InvalidInput(NOT_ENROLLED);
  const Json answer = membership->call("/api/device/peers", Json::object());
  if (!answer.is_object() || !answer.contains("peers")) throw MissingField("peers");
  if (!answer["peers"].is_array()) throw InvalidInput("'peers' must be a list");
  Json peers = Json::array();
  for (const Json& entry : answer["peers"]) {
    // The list is completed before any record is touched, so one malformed entry rejects the whole
    // answer and the stored peers stay.
    peers.push_back(Json{{"device_id", required_text(entry, "device_id")}, {"protocol", RELAY_PROTOCOL}});
  }
  Lock guard(agent_lock());
  // An unchanged list is not saved again, which spares a write in each network round. After a stop
  // nothing is written either.
  if (stopping() || secrets()["peers"] == peers) return peers;
  // The previous list returns if saving fails, so memory does not run ahead of what is stored.
  Json previous = std::exchange(secrets()["peers"], peers);
  try {
    save_secrets();
  } catch (...) {
    secrets()["peers"] = std::move(previous);
    throw;
  }
  return peers;
}

void ManagedAgent::enrol(const Json& request) {
  {
    Lock guard(agent_lock());
    if (state()["job"]["status"] == "running") throw InvalidInput(WAIT_FOR_JOB);
  }
  if (enrolled()) {
    bool working = false;
    try {
      // This live check decides: success means that the enrolment still works and a new one is
      // refused, while any failure lets the enrolment go on.
      heartbeat();
      working = true;
    } catch (const std::exception&) {
      // A computer that has lost its access may enrol again.
    }
    if (working) throw InvalidInput("This computer is already enrolled");
  }
  const SigningKeyPair key = new_signing_key();
  const Json code = request.value("code", Json(""));
  const Json given_name = request.value("name", Json());
  // Null, empty text and false all mean that no name was given, and the host name is used instead.
  const bool unnamed = given_name.is_null() || given_name == "" || given_name == false;
  const std::string name = unnamed ? host_name() : as_text(given_name);
  // A null code is read as empty text first, since as_text() would turn it into the word "null".
  // The private key is not part of the request.
  const Json enrolment{{"code", trimmed(as_text(code.is_null() ? Json("") : code))},
                       {"name", name},
                       {"public_key", key.public_key},
                       {"version", PROGRAM_VERSION}};
  const Json answer = post_enrolment(origin(), enrolment);
  // Must come before the heartbeat, which signs in with the stored membership. If the heartbeat or
  // discovery then fails, the computer remains enrolled.
  store_enrolment(answer, key.private_key, name);
  heartbeat();
  discover();
}

void ManagedAgent::store_enrolment(const Json& answer, const std::string& private_key,
                                   const std::string& name) {
  // All three members are read before anything changes, so an incomplete answer leaves the profile
  // as it was.
  const std::string account_id = required_text(answer, "account_id");
  const std::string device_id = required_text(answer, "device_id");
  const std::string credential = required_text(answer, "credential");
  Lock guard(agent_lock());
  const std::string configured = text_or(config(), "account_id");
  // A profile stays with the first account it was enrolled under; enrolling again under the same
  // account is accepted.
  if (!configured.empty() && configured != account_id) {
    throw InvalidInput("Use a fresh application profile for a different account");
  }
  auto membership = std::make_shared<Membership>(origin(), device_id, credential, private_key, allow_local());
  Json secrets_copy = secrets();
  secrets_copy["membership"] = Json{
      {"origin", origin()}, {"device_id", device_id}, {"credential", credential}, {"private_key", private_key}};
  Json config_copy = config();
  config_copy["account_id"] = account_id;
  config_copy["device_name"] = name;

  // The credential is saved before the running agent adopts it. On failure the old secrets return,
  // and membership_, the storage id and the configuration are still untouched.
  Json previous_secrets = std::exchange(secrets(), std::move(secrets_copy));
  try {
    save_secrets();
  } catch (...) {
    secrets() = std::move(previous_secrets);
    throw;
  }
  membership_ = std::move(membership);
  storage_->set_id(peer_identity(device_id));
  config() = std::move(config_copy);
  save_config();
}

void ManagedAgent::import_recovery(const Json& kit) {
  Lock guard(agent_lock());
  if (state()["job"]["status"] == "running") throw InvalidInput(WAIT_FOR_JOB);
  const std::string account = text_or(config(), "account_id");
  // A member the kit lacks reads as null, which equals no text, so an incomplete kit is refused
  // like one from another account.
  if (!membership_ || !kit.is_object() || kit.value("account_id", Json()) != account ||
      kit.value("service_origin", Json()) != origin()) {
    throw InvalidInput("Enrol into the same account as this recovery kit first");
  }
  if (kit.value("format", Json()) != MANAGED_KIT_FORMAT) throw InvalidInput("Wrong recovery kit format");
  // vault() works with a single key, so the key may be replaced only while the profile lists no
  // snapshots.
  if (!state().value("snapshots", Json::array()).empty()) {
    throw InvalidInput("Use a fresh profile to recover another vault");
  }
  if (!kit.contains("key")) throw MissingField("key");
  if (!kit["key"].is_string()) throw InvalidInput("Invalid recovery key");
  const std::string key = kit["key"].get<std::string>();
  // The decoded length is what counts: 32 bytes, or 44 characters of padded base64. The text
  // itself is stored, and vault() decodes it again.
  if (base64_decode(key).size() != 32) throw InvalidInput("Invalid recovery key");

  Json previous_key = std::exchange(secrets()["key"], key);
  try {
    save_secrets();
  } catch (...) {
    secrets()["key"] = std::move(previous_key);
    throw;
  }
  // The key came out of a kit, so the user already holds one and counts as having exported it.
  config()["recovery_exported"] = true;
  save_config();
}

// ---- the agent's operations ----

Vault ManagedAgent::vault() {
  heartbeat();
  const Json peers = discover();
  std::string key;
  std::int64_t contribution = 0;
  std::shared_ptr<const Membership> membership;
  {
    // Key, allocation and membership are taken together, so that an enrolment or import running at
    // the same time cannot mix old and new values.
    Lock guard(agent_lock());
    key = secrets()["key"].get<std::string>();
    contribution = integer_or(config(), "allocation_bytes", 0);
    membership = membership_;
  }
  std::vector<ClientPtr> clients;
  for (const Json& peer : peers) {
    clients.push_back(observed(std::make_shared<RelayedClient>(peer["device_id"].get<std::string>(), membership)));
  }
  return Vault(base64_decode(key), std::move(clients), contribution);
}

Json ManagedAgent::recovery_kit() {
  Lock guard(agent_lock());
  if (!membership_) throw InvalidInput(ENROL_FIRST);
  // import_recovery() compares format, account and origin with the profile before it adopts the
  // key, so a change to these members must be made in both places.
  return Json{{"format", MANAGED_KIT_FORMAT},
              {"key", secrets()["key"]},
              {"account_id", text_or(config(), "account_id")},
              {"service_origin", origin()}};
}

void ManagedAgent::start() {
  start_scheduler();
  auto launch_worker = [this](void (ManagedAgent::*body)()) {
    // std::thread has no join with a time limit, so each worker sets an event as its last step.
    // Both lists grow together, and wait_for_workers() relies on equal positions.
    auto done = std::make_shared<OneWayEvent>();
    worker_done_.push_back(done);
    workers_.emplace_back([this, body, done] {
      (this->*body)();
      done->set();
    });
  };
  launch_worker(&ManagedAgent::network_loop);
  // With two relay workers, one can take the next request while the other is still busy with a
  // poll or an answer.
  launch_worker(&ManagedAgent::relay_loop);
  launch_worker(&ManagedAgent::relay_loop);
}

void ManagedAgent::submit(const std::string& operation, const Json& data) {
  if (update_exit_.is_set()) throw InvalidInput(INSTALLING);
  heartbeat();
  Agent::submit(operation, data);
}

void ManagedAgent::schedule_tick(std::optional<double> now) {
  Agent::schedule_tick(now);
  // Comes second, so that a job running after the tick puts the installer off until a later one.
  install_pending_update();
}

// Under the agent lock throughout, launch included, so no job can start in between.
void ManagedAgent::install_pending_update() {
  Lock guard(agent_lock());
  if (text_or(state()["update"], "status") != PENDING_INSTALLER) return;
  if (state()["job"]["status"] == "running" || update_exit_.is_set()) return;
  try {
    const std::string version = launch_installer(text_or(config(), "release_url"),
                                                 base64_decode(text_or(config(), "release_public_key")),
                                                 storage_->id());
    state()["update"] = Json{{"status", "installing"}, {"version", version}};
    // Saved before the event is set, because the event leads to the end of the process and the
    // next start needs this version to recognise the finished installation.
    save_state();
    update_exit_.set();
  } catch (const std::exception& failure) {
    // This status is no longer the pending one, so later ticks do not launch the same installer
    // again.
    state()["update"] = Json{{"status", "installation_failed"}, {"error", valid_utf8(failure.what())}};
    save_state();
  }
}

std::string ManagedAgent::launch_installer(const std::string& release_url, const Bytes& public_key,
                                           const std::string& device_id) {
  return launch(root(), release_url, public_key, std::string(PROGRAM_VERSION), device_id);
}

void ManagedAgent::run_job(const std::string& operation, const Json& data) {
  Agent::run_job(operation, data);
  try {
    heartbeat();
  } catch (const std::exception&) {
    // The connection record shows it; the network worker tries again.
  }
}

Json ManagedAgent::summary() {
  // The lock is recursive, so the base summary may take it again. The connection lock is taken
  // inside it, which keeps the order of the two.
  Lock guard(agent_lock());
  Json status = Agent::summary();
  status["mode"] = "Managed encrypted relay";
  status["membership"] = connection();
  status["account_url"] = origin();
  const std::string account = text_or(config(), "account_id");
  status["account_id"] = account.empty() ? Json() : Json(account);
  status["enrolled"] = membership_ != nullptr;
  std::string device_name = text_or(config(), "device_name");
  if (device_name.empty()) {
    try {
      device_name = host_name();
    } catch (const IoError&) {
      // No name to show: the panel's field stays empty for the user to fill.
    }
  }
  status["device_name"] = device_name;
  status["last_relay_error"] = last_relay_error();
  return status;
}

Json ManagedAgent::peer_entries() {
  Json entries = Json::array();
  // Takes no lock of its own, so call it with the agent lock held. The url describes the peer;
  // vault() builds its clients from the device id.
  for (const Json& peer : secrets()["peers"]) {
    const std::string device_id = text_or(peer, "device_id");
    entries.push_back(Json{{"peer_id", peer_identity(device_id)}, {"url", origin() + "/relay/" + device_id}});
  }
  return entries;
}

// ---- the workers ----

// Waits for the delay; true when the stop event ended the wait.
bool ManagedAgent::pause(std::chrono::milliseconds delay) {
  std::unique_lock guard(pause_mutex_);
  // The predicate stays false, so a spurious wake does not shorten the delay; the time limit or a
  // stop ends it. The mutex guards no data and is released while waiting, so several workers can
  // pause at once.
  pause_wait_.wait_for(guard, stop_token(), delay, [] { return false; });
  return stopping();
}

void ManagedAgent::network_loop() {
  while (!stopping()) {
    if (enrolled()) {
      // The catch must take every standard exception, because one that left a thread's function
      // would end the process.
      try {
        heartbeat();
        discover();
      } catch (const std::exception&) {
        // The heartbeat has recorded its failure in the connection record.
      }
    }
    if (pause(NETWORK_PERIOD)) return;
  }
}

void ManagedAgent::relay_loop() {
  while (!stopping()) {
    // Fetched again in each round, so a new enrolment takes effect without restarting the workers.
    const std::shared_ptr<Membership> membership = current_membership();
    if (!membership || !connection_active()) {
      pause(IDLE_RELAY_STEP);
      continue;
    }
    // A stop ends a poll the service holds, so closing does not wait for it.
    const RelayStep step = relay_step(*storage_, *membership, stop_token());
    // A step without an error does not clear the text, so the status shows the last failure even
    // after the relay works again.
    if (step.error) set_last_relay_error(*step.error);
    if (step.pause) pause(RELAY_FAILURE_PAUSE);
  }
}

void ManagedAgent::wait_for_workers() {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    // The event comes at the worker's very end, so this join is brief. A worker that overran stays
    // joinable for the destructor, and one already joined is skipped when close() is repeated.
    if (workers_[i].joinable() && worker_done_[i]->wait_for(WORKER_CLOSE_WAIT)) workers_[i].join();
  }
}

void ManagedAgent::close() {
  // The stop comes first, as it ends pauses and held polls; without it each wait below would run
  // to its limit. The base agent closes last, after the workers that use its records have had
  // their time to finish.
  request_stop();
  wait_for_workers();
  Agent::close();
}

}  // namespace zelvo
