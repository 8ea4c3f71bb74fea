#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "agent/records.h"
#include "common/crypto.h"
#include "common/data_protection.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "peer/peer_server.h"
#include "pilot/network.h"
#include "updates/updates.h"
#include "vault/manifest_parts.h"
#include "vault/placement_index.h"

namespace zelvo {

// The four counts of the running job, each written by the vault's thread and read by
// summary() without waiting for the job.
class JobProgress : public Progress {
 public:
  void reset() {
    for (auto* count : {&files_done_, &files_total_, &bytes_done_, &bytes_total_}) *count = 0;
  }
  void start(std::int64_t total_items, std::int64_t total_bytes) override {
    files_total_ = total_items;
    bytes_total_ = total_bytes;
  }
  void advance(std::int64_t items_done, std::int64_t bytes_done) override {
    files_done_ = items_done;
    bytes_done_ = bytes_done;
  }
  // The last counts stay until the job is recorded and the record stops showing them.
  void finish() override {}

  Json record() const {
    return Json{{"files_done", files_done_.load()},
                {"files_total", files_total_.load()},
                {"bytes_done", bytes_done_.load()},
                {"bytes_total", bytes_total_.load()}};
  }

 private:
  std::atomic<std::int64_t> files_done_{0};
  std::atomic<std::int64_t> files_total_{0};
  std::atomic<std::int64_t> bytes_done_{0};
  std::atomic<std::int64_t> bytes_total_{0};
};

// What jobs learnt of each storage peer: whether the last request to it answered, and when
// one last did. Kept by peer id; the clients of a job's vault report here from any thread, on
// every request, so a report only notes the time: the text is made when a record is asked for.
class PeerContacts {
 public:
  explicit PeerContacts(const Json& saved) {
    if (!saved.is_object()) return;
    for (const auto& [peer_id, contact] : saved.items()) book_[peer_id] = read_contact(contact);
  }

  void answered(const std::string& peer_id) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard guard(mutex_);
    book_[peer_id] = Contact{true, now};
  }

  void failed(const std::string& peer_id) {
    std::lock_guard guard(mutex_);
    book_[peer_id].online = false;
  }

  // The book for the configured peers only: a peer removed from the configuration drops out.
  Json record(const Json& peers) const {
    std::lock_guard guard(mutex_);
    Json kept = Json::object();
    for (const Json& peer : peers) {
      const std::string id = text_or(peer, "peer_id");
      if (auto found = book_.find(id); found != book_.end()) kept[id] = contact_json(found->second);
    }
    return kept;
  }

  // One status entry per configured peer, in the configured order; never a token or a
  // certificate.
  Json entries(const Json& peers) const {
    const Json known = record(peers);
    Json entries = Json::array();
    for (const Json& peer : peers) {
      const std::string id = text_or(peer, "peer_id");
      const Json contact = known.value(id, Json{{"state", "unknown"}, {"last_answered", nullptr}});
      entries.push_back(Json{{"peer_id", id},
                             {"url", text_or(peer, "url")},
                             {"state", contact["state"]},
                             {"last_answered", contact["last_answered"]}});
    }
    return entries;
  }

 private:
  struct Contact {
    bool online = false;
    std::optional<std::chrono::system_clock::time_point> last_answered;
  };

  // A saved contact whose time does not read as one is kept without it.
  static Contact read_contact(const Json& saved) {
    Contact contact;
    contact.online = saved.is_object() && saved.value("state", "") == "online";
    const std::string answered = saved.is_object() ? text_or(saved, "last_answered") : "";
    try {
      if (!answered.empty()) contact.last_answered = parse_timestamp(answered).when;
    } catch (const InvalidInput&) {
    }
    return contact;
  }

  static Json contact_json(const Contact& contact) {
    return Json{{"state", contact.online ? "online" : "offline"},
                {"last_answered",
                 contact.last_answered ? Json(format_timestamp(*contact.last_answered)) : Json()}};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Contact> book_;
};

namespace {

namespace fs = std::filesystem;

// A job's handle on one peer: the peer's own client, observed. Whether each request answered
// goes to the contact book; what the vault sees is exactly what the inner client gives.
class ObservedClient : public Client {
 public:
  ObservedClient(ClientPtr inner, std::shared_ptr<PeerContacts> contacts)
      : Client(IdentityOnly{}, inner->id(), inner->url()),
        inner_(std::move(inner)),
        contacts_(std::move(contacts)) {}

  Json describe() const override { return inner_->describe(); }
  bool carries_concurrent_requests() const override {
    return inner_->carries_concurrent_requests();
  }
  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    try {
      Bytes body = inner_->request(path, data);
      contacts_->answered(id());
      return body;
    } catch (const PeerError& error) {
      if (error.answered_status() != 0) {
        contacts_->answered(id());
      } else {
        contacts_->failed(id());
      }
      throw;
    }
  }

 private:
  ClientPtr inner_;
  std::shared_ptr<PeerContacts> contacts_;
};

// The plain agent lends its object store as it is.
class LentStore : public ContributedStorage {
 public:
  explicit LentStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::string id() const override { return store_->id(); }
  std::int64_t used() const override { return store_->used(); }
  void set_quota(std::int64_t bytes) override { store_->set_quota(bytes); }
  void set_reserve(std::int64_t bytes) override { store_->set_reserve(bytes); }

 private:
  std::shared_ptr<Store> store_;
};

// Updates are installed only on Windows, the one platform with user data protection.
constexpr bool WINDOWS_UPDATES = USER_DATA_PROTECTION;

constexpr std::int64_t MIN_RESERVE = 1073741824;
constexpr std::int64_t MAX_SCHEDULE_HOURS = 168;
const std::set<std::string> OPERATIONS{"backup", "restore", "verify", "refresh"};
const std::set<std::string> SETTINGS{"folders", "reserve_bytes", "schedule_hours",
                                     "schedule_enabled", "allocation_percent", "reread_files"};
// The placement index of each vault this profile backed up; a cache, rebuilt when lost.
constexpr const char* INDEX_FOLDER = "index";

using Lock = std::lock_guard<std::recursive_mutex>;

// A thread joined when it goes out of scope.
struct JoinedOnExit {
  std::thread thread;
  ~JoinedOnExit() {
    if (thread.joinable()) thread.join();
  }
};

// Does not follow links, so a dangling link counts as present. Errors other than a missing path
// throw, because load_profile() would take "absent" as leave to create a new record.
bool present(const fs::path& path) {
  std::error_code error;
  bool exists = fs::exists(fs::symlink_status(path, error));
  if (error && error != std::errc::no_such_file_or_directory) {
    throw IoError("Cannot inspect " + path.string() + ": " + error.message());
  }
  return exists;
}

// Missing ancestors get the default access; the profile folder itself is owner-only.
void create_profile_folder(const fs::path& folder) {
  std::error_code error;
  // The steps share one error code and each runs only while it is clear, so the first failure is
  // the one reported.
  const fs::path absolute = fs::absolute(folder, error);
  if (!error && !absolute.parent_path().empty()) fs::create_directories(absolute.parent_path(), error);
  if (!error) fs::create_directory(absolute, error);
  if (error) throw IoError("Cannot create folder " + folder.string() + ": " + error.message());
}

void make_owner_only(const fs::path& folder) {
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) throw IoError("Cannot protect " + folder.string() + ": " + error.message());
}

// A whole number from 0 to bound - 1 from the cryptographic source, without modulo bias.
std::int64_t random_below(std::int64_t bound) {
  // The largest multiple of bound that fits; draws at or above it are thrown away and redrawn.
  // With bound 10, UINT64_MAX ends in 5, so the limit ends in 0 and the six highest values are
  // rejected, leaving each remainder equally likely. The bound must be positive.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % static_cast<std::uint64_t>(bound);
  for (;;) {
    std::uint64_t draw = 0;
    const Bytes bytes = random_bytes(sizeof draw);
    std::memcpy(&draw, bytes.data(), sizeof draw);
    if (draw < limit) return static_cast<std::int64_t>(draw % static_cast<std::uint64_t>(bound));
  }
}

std::vector<ClientPtr> clients_for(const Json& descriptors) {
  std::vector<ClientPtr> clients;
  for (const Json& descriptor : descriptors) clients.push_back(Client::from_descriptor(descriptor));
  return clients;
}

double backup_interval(const Json& config) {
  return static_cast<double>(integer_or(config, "schedule_hours", 24)) * SECONDS_PER_HOUR;
}

// ---- settings checks, in their fixed order ----

[[noreturn]] void refuse(const char* message) { throw InvalidInput(message); }

// A trailing separator would make a link be read as its target, so "/data/photos/" becomes
// "/data/photos" before the link check. A bare root such as "/" has no relative part and ends the
// loop unchanged.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Windows junctions are reparse points without being symbolic links, hence the second test. An
// entry without attributes to read counts as not linked.
bool is_linked(const fs::path& entry, const FileStatus& status) {
  if (status.type == EntryType::symlink) return true;
  auto attributes = file_attributes(entry);
  return attributes && (*attributes & REPARSE_POINT_ATTRIBUTE) != 0;
}

fs::path accepted_folder(const Json& value, const fs::path& root,
                         const std::vector<fs::path>& accepted) {
  if (!value.is_string() || !fs::path(value.get<std::string>()).is_absolute()) {
    refuse("Use absolute folder paths");
  }
  const fs::path entry = without_trailing_separators(value.get<std::string>());
  // The link check must look at the entry as given; after resolving, a link would already have
  // been replaced by its target.
  auto status = status_without_following(entry);
  if (!status) refuse("Backup folder does not exist");
  if (is_linked(entry, *status)) refuse("Linked folders are not supported");
  const fs::path resolved = resolve_existing(entry);
  if (!fs::is_directory(resolved)) refuse("Backup folder does not exist");
  if (nesting(resolved, root) != Nesting::apart) {
    refuse("Do not back up the agent's own storage or secrets");
  }
  // Any relation other than apart is refused, and the comparison uses resolved paths rather than
  // the text the user typed.
  for (const fs::path& earlier : accepted) {
    if (nesting(resolved, earlier) != Nesting::apart) refuse("Selected backup folders overlap");
  }
  return resolved;
}

Json checked_folders(const Json& folders, const fs::path& root) {
  if (!folders.is_array() || folders.size() > MAX_BACKUP_FOLDERS) refuse("Select up to 50 folders");
  std::vector<fs::path> accepted;
  // The list is passed on while it grows, so each folder is compared with those before it: three
  // folders make 0 + 1 + 2 = 3 comparisons. An empty selection is accepted here; submit() is what
  // refuses a backup without folders.
  for (const Json& entry : folders) accepted.push_back(accepted_folder(entry, root, accepted));
  Json texts = Json::array();
  for (const fs::path& folder : accepted) texts.push_back(folder.string());
  return texts;
}

std::int64_t checked_schedule_hours(const Json& value) {
  auto hours = whole_number(value);
  // Both ends are allowed: 1 and 168 pass, 0 and 169 do not. A value that is no whole number gets
  // the same refusal.
  if (!hours || *hours < 1 || *hours > MAX_SCHEDULE_HOURS) {
    refuse("Schedule must be between 1 and 168 hours");
  }
  return *hours;
}

std::int64_t checked_reserve(const Json& value) {
  // Tested first so that a number too large for 64 bits gets its own message instead of the one
  // about too little free space.
  if (beyond_64_bits(value)) refuse("Invalid storage allocation");
  auto reserve = whole_number(value);
  if (!reserve || *reserve < MIN_RESERVE) refuse("Keep at least 1 GiB of free disk space");
  return *reserve;
}

std::int64_t checked_percentage(const Json& value) {
  auto percent = whole_number(value);
  if (!percent || *percent < 1 || *percent > 100) {
    refuse("Allocation must be between 1 and 100 percent");
  }
  return *percent;
}

// Adds up the recorded snapshot summaries without asking any peer. Summaries of 100 and 250 bytes
// give 350; a state without snapshots gives 0.
std::int64_t logical_backup_bytes(const Json& state) {
  std::int64_t total = 0;
  auto snapshots = state.find("snapshots");
  if (snapshots == state.end()) return 0;
  for (const Json& summary : *snapshots) total += integer_or(summary, "bytes", 0);
  return total;
}

// ---- jobs ----

std::string text_datum(const Json& data, const char* name) {
  // Thrown on the worker thread, these errors end as a failed job and not as a refusal from
  // submit().
  auto found = data.find(name);
  if (found == data.end()) throw MissingField(name);
  if (!found->is_string()) throw InvalidInput(std::string("Job member ") + name + " must be text");
  return found->get<std::string>();
}

// The vault reports what it left out after the manifest; the job passes that on.
Json backup_result(const Json& manifest) {
  Json result{{"snapshot", manifest.at("id")},
              {"files", file_count(manifest)},
              {"bytes", manifest.at("total_bytes")}};
  for (const char* left_out : {"skipped", "skipped_count"}) {
    if (manifest.contains(left_out)) result[left_out] = manifest[left_out];
  }
  return result;
}

Json snapshot_summaries(const std::vector<Json>& manifests) {
  Json summaries = Json::array();
  for (const Json& manifest : manifests) {
    summaries.push_back(Json{{"id", manifest.at("id")},
                             {"created", manifest.at("created")},
                             {"files", file_count(manifest)},
                             {"bytes", manifest.at("total_bytes")}});
  }
  return summaries;
}

// The one place where a job's stop signal reaches the vault operations, which end with
// Interrupted at their next safe point once it is raised.
Json perform(Vault& vault, const std::string& operation, const Json& data,
             const std::vector<fs::path>& folders, Progress& progress, std::stop_token stop) {
  if (operation == "backup") return backup_result(vault.backup(folders, &progress, stop));
  if (operation == "restore") {
    const std::string snapshot = text_datum(data, "snapshot");
    return vault.restore(snapshot, text_datum(data, "destination"), &progress, stop);
  }
  if (operation == "verify") {
    const std::string snapshot = text_datum(data, "snapshot");
    auto repair = data.find("repair");
    const bool repairing = repair != data.end() && repair->is_boolean() && repair->get<bool>();
    return vault.verify(snapshot, repairing, &progress, stop);
  }
  return Json{{"message", "Snapshot history refreshed"}};
}

// A due time further ahead than the delay that set it means the wall clock was set back since:
// waiting for it could stop the schedule for days, so it counts as due now.
bool is_due(const Json& due, double now, double longest_wait) {
  if (!due.is_number()) return true;
  const double at = due.get<double>();
  return now >= at || at - now > longest_wait;
}

double longest_update_wait(const Json& update) {
  const bool failed = update.is_object() && update.value("status", "") == "check_failed";
  return static_cast<double>(failed ? UPDATE_RETRY_SECONDS + UPDATE_RETRY_SPREAD
                                    : UPDATE_INTERVAL_SECONDS + UPDATE_INTERVAL_SPREAD);
}

// The state members the status record shows; the rest (what jobs learnt of the peers, how
// far ahead the next backup was set) are the agent's own bookkeeping.
constexpr const char* STATE_IN_STATUS[] = {"job", "snapshots", "next_backup_at", "update",
                                           "next_update_at"};

std::string failure_message(std::exception_ptr failure) {
  // Rethrowing recovers the exception's type. Interrupted has its own handler, so a stopped job
  // carries the same text that load_profile() gives a job cut off by the end of the process.
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    // The agent's own stop, or Ctrl+C in a console run: either way the job did not finish.
    return std::string(INTERRUPTED_JOB);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace

// Wall-clock time, because the due times built from it are saved and compared again after a
// restart, where a steady clock would have no common origin.
double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- construction and the record files ----

Agent::Agent(const fs::path& profile_folder) : progress_(std::make_unique<JobProgress>()) {
  if (!present(profile_folder)) create_profile_folder(profile_folder);
  root_ = resolve_existing(profile_folder);
  make_owner_only(root_);
  instance_ = std::make_unique<InstanceLock>(root_ / "agent.lock");
  try {
    remove_leftover_temporaries(root_);  // record writes of a killed agent; the lock keeps others out
    load_profile();
  } catch (...) {
    instance_->close();
    throw;
  }
}

Agent::~Agent() { Agent::close(); }

// Every record is read and checked before anything is written, so a damaged file never
// leaves a half-opened profile behind.
void Agent::load_profile() {
  const fs::path secrets_file = root_ / SECRETS_FILE;
  const fs::path config_file = root_ / CONFIG_FILE;
  const fs::path state_file = root_ / STATE_FILE;
  const bool has_config = present(config_file);
  const bool has_secrets = present(secrets_file);
  if (!has_secrets && has_config) {
    throw StateError("Local secrets are missing; do not replace the vault key");
  }
  secrets_ = has_secrets ? read_secrets_record(unprotect(read_file(secrets_file)))
                         : new_secrets_record();
  config_ = has_config ? read_config_record(read_file(config_file)) : default_config_record();
  state_ = present(state_file) ? read_state_record(read_file(state_file))
                               : initial_state_record();
  const bool interrupted = state_["job"]["status"] == "running";

  if (!has_secrets) save_secrets();
  if (!has_config) save_config();
  if (interrupted) {
    Json& job = state_["job"];
    job["status"] = "interrupted";
    job["finished"] = now_timestamp();
    job["error"] = INTERRUPTED_JOB;
    save_state();
  }
  contacts_ = std::make_shared<PeerContacts>(state_.value("peer_contact", Json::object()));
  store_ = std::make_shared<Store>(root_ / "storage", secrets_["storage_token"].get<std::string>(),
                                   integer_or(config_, "allocation_bytes", 0),
                                   integer_or(config_, "reserve_bytes", MIN_RESERVE));
  contributed_ = std::make_shared<LentStore>(store_);
}

// protect() here and unprotect() in load_profile() are a pair; changing one alone makes existing
// profiles unreadable.
void Agent::save_secrets() { atomic_bytes(root_ / SECRETS_FILE, protect(write_json(secrets_, JsonForm::wire))); }

void Agent::save_config() { save_json(root_ / CONFIG_FILE, config_); }

void Agent::save_state() { save_json(root_ / STATE_FILE, state_); }

// ---- profile operations ----

// The vault's placement index in the profile; a damaged one is set aside with a warning on the
// console, and the backup sends every file.
std::shared_ptr<PlacementIndex> Agent::open_index(const Vault& vault) const {
  return PlacementIndex::open(index_file(root_ / INDEX_FOLDER, vault.identity()),
                              [](const std::string& warning) { std::cerr << warning << '\n'; });
}

Vault Agent::vault() {
  std::string key;
  Json peers;
  std::int64_t contribution = 0;
  {
    Lock guard(lock_);
    key = secrets_["key"].get<std::string>();
    peers = secrets_["peers"];
    contribution = integer_or(config_, "allocation_bytes", 0);
  }
  std::vector<ClientPtr> clients;
  for (ClientPtr& client : clients_for(peers)) clients.push_back(observed(std::move(client)));
  return Vault(base64_decode(key), std::move(clients), contribution);
}

ClientPtr Agent::observed(ClientPtr client) const {
  return std::make_shared<ObservedClient>(std::move(client), contacts_);
}

void Agent::configure_peers(const Json& descriptors) {
  Lock guard(lock_);
  if (state_["job"]["status"] == "running") refuse("Wait for the active job to finish");
  if (!descriptors.is_array()) throw InvalidInput("Peer descriptors must be a list");
  std::vector<ClientPtr> clients = clients_for(descriptors);
  for (const ClientPtr& client : clients) {
    if (client->id() == contributed_->id()) refuse("A device cannot store its own backup replica");
  }
  const Vault checked(base64_decode(secrets_["key"].get<std::string>()), clients,
                      integer_or(config_, "allocation_bytes", 0));

  Json peers = Json::array();
  for (const ClientPtr& client : clients) peers.push_back(client->describe());
  Json previous_peers = std::exchange(secrets_["peers"], peers);
  try {
    save_secrets();
  } catch (...) {
    secrets_["peers"] = std::move(previous_peers);
    throw;
  }
  config_["recovery_exported"] = false;
  save_config();
}

void Agent::settings(const Json& changes) {
  if (!changes.is_object()) refuse("Unknown settings");
  for (const auto& [name, value] : changes.items()) {
    if (!SETTINGS.contains(name)) refuse("Unknown settings");
  }
  Lock guard(lock_);
  if (state_["job"]["status"] == "running") refuse("Wait for the active job to finish");

  Json copy = config_;
  if (changes.contains("folders")) copy["folders"] = checked_folders(changes["folders"], root_);
  if (changes.contains("schedule_hours")) {
    copy["schedule_hours"] = checked_schedule_hours(changes["schedule_hours"]);
  }
  if (changes.contains("schedule_enabled")) {
    if (!changes["schedule_enabled"].is_boolean()) refuse("Schedule enabled must be true or false");
    copy["schedule_enabled"] = changes["schedule_enabled"];
  }
  if (changes.contains("reread_files")) {
    if (!changes["reread_files"].is_boolean()) refuse("Reread files must be true or false");
    copy["reread_files"] = changes["reread_files"];
  }
  if (changes.contains("reserve_bytes")) copy["reserve_bytes"] = checked_reserve(changes["reserve_bytes"]);
  if (changes.contains("allocation_percent")) {
    const std::int64_t percent = checked_percentage(changes["allocation_percent"]);
    const std::int64_t bytes = allocation(free_space(root_), percent,
                                          integer_or(copy, "reserve_bytes", MIN_RESERVE));
    if (bytes < std::max(contributed_->used(), 3 * logical_backup_bytes(state_))) {
      refuse("New allocation is below existing storage or backup usage");
    }
    copy["allocation_bytes"] = bytes;
  }

  // The file goes first, so a failed write leaves the live record as it was.
  save_json(root_ / CONFIG_FILE, copy);
  config_ = std::move(copy);
  contributed_->set_quota(integer_or(config_, "allocation_bytes", 0));
  contributed_->set_reserve(integer_or(config_, "reserve_bytes", MIN_RESERVE));
  set_next_backup(epoch_seconds(), backup_interval(config_));
  save_state();
}

// Builds the kit without recording that it was exported; confirm_recovery() does that. The result
// contains the vault key itself.
Json Agent::recovery_kit() {
  Lock guard(lock_);
  if (secrets_["peers"].size() < 3) {
    refuse("Connect at least three storage peers before exporting the recovery kit");
  }
  return Json{{"format", KIT_FORMAT},
              {"key", secrets_["key"]},
              {"peers", secrets_["peers"]},
              {"contribution_bytes", integer_or(config_, "allocation_bytes", 0)}};
}

void Agent::confirm_recovery() {
  Lock guard(lock_);
  // Called for its refusal only: with fewer than three peers it throws and nothing is confirmed.
  // Taking the lock again inside is fine because the mutex is recursive.
  recovery_kit();
  Json copy = config_;
  copy["recovery_exported"] = true;
  save_json(root_ / CONFIG_FILE, copy);
  config_ = std::move(copy);
}

Json Agent::descriptor() {
  Lock guard(lock_);
  const std::string token = secrets_["storage_token"].get<std::string>();
  if (is_pilot(config_)) {
    const Json& network = config_["network"];
    return Json{{"url", "https://" + network["address"].get<std::string>() + ":" +
                            std::to_string(network["port"].get<std::int64_t>())},
                {"token", token},
                {"peer_id", store_->id()},
                {"ca_pem", read_file(root_ / PILOT_CERTIFICATE_FILE)}};
  }
  // The port is the one start() last recorded, or 0 if the config has none.
  return Json{{"url", "http://127.0.0.1:" + std::to_string(integer_or(config_, "peer_port", 0))},
              {"token", token},
              {"peer_id", store_->id()}};
}

Json Agent::summary() {
  Lock guard(lock_);
  Json settings_copy = Json::object();
  for (const char* name : {"folders", "allocation_bytes", "reserve_bytes", "schedule_hours",
                           "schedule_enabled", "reread_files", "recovery_exported"}) {
    if (config_.contains(name)) settings_copy[name] = config_[name];
  }
  Json status{{"version", PROGRAM_VERSION},
              {"device_id", contributed_->id()},
              {"mode", is_pilot(config_) ? "TLS pilot" : "Local alpha"},
              {"config", std::move(settings_copy)},
              {"peer_count", secrets_["peers"].size()},
              {"peers", contacts_->entries(peer_entries())},
              {"stored_bytes", contributed_->used()},
              {"allowance_bytes", integer_or(config_, "allocation_bytes", 0) / 3}};
  for (const char* name : STATE_IN_STATUS) {
    if (state_.contains(name)) status[name] = state_[name];
  }
  if (state_["job"]["status"] == "running") status["progress"] = progress_->record();
  return status;
}

// ---- lifecycle ----

void Agent::open_listener() {
  PeerServerOptions options;
  options.port = static_cast<std::uint16_t>(integer_or(config_, "peer_port", 0));
  const std::uint16_t saved = options.port;
  try {
    peer_server_ = make_server(store_, options);
  } catch (const PortInUse&) {
    // Port 0 already lets the system choose, so there is no saved port to give up and a second try
    // would change nothing.
    if (saved == 0) throw;
    options.port = 0;
    peer_server_ = make_server(store_, options);
    std::cerr << "Zelvo Backup: storage peer port " << saved << " is in use; using port "
              << peer_server_->port() << " instead" << std::endl;
  }
}

void Agent::warn_of_pilot_expiry() {
  std::optional<std::string> warning = pilot_expiry_warning(
      read_file(root_ / PILOT_CERTIFICATE_FILE), std::chrono::system_clock::now());
  if (warning) std::cerr << *warning << std::endl;
}

void Agent::start() {
  {
    Lock guard(lock_);
    if (is_pilot(config_)) {
      // A pilot's address and port are in its certificate and its peers' records: never moved.
      warn_of_pilot_expiry();
      peer_server_ = start_tls_server(*this);
    } else {
      open_listener();
    }
    try {
      config_["peer_port"] = peer_server_->port();
      save_config();
    } catch (...) {
      peer_server_->close();
      peer_server_.reset();
      throw;
    }
  }
  peer_thread_ = std::thread([server = peer_server_.get()] { server->serve(); });
  start_scheduler();
}

void Agent::start_scheduler() { scheduler_ = std::thread([this] { schedule_loop(); }); }

void Agent::contribute(std::shared_ptr<ContributedStorage> storage) {
  Lock guard(lock_);
  contributed_ = std::move(storage);
}

void Agent::submit(const std::string& operation, const Json& data) {
  if (!OPERATIONS.contains(operation)) refuse("Unknown operation");
  const Json job_data = data.is_null() || data.empty() ? Json::object() : data;
  if (!job_data.is_object()) refuse("Job data must be a JSON object");

  // The previous worker has recorded its outcome, but a variant's worker may still have work
  // after that which needs the lock (a managed agent reports to its service): it is joined
  // once the lock is given up, whichever way this call ends.
  JoinedOnExit previous_worker;
  Lock guard(lock_);
  if (stopping() || state_["job"]["status"] == "running") {
    refuse("Another job is running or the agent is stopping");
  }
  if (operation == "backup") {
    if (!flag_or(config_, "recovery_exported", false)) refuse("Download and confirm your recovery kit first");
    if (configured_folders(config_).empty()) refuse("Select a backup folder first");
  }
  if (operation == "restore") {
    auto found = job_data.find("destination");
    const std::string destination = found != job_data.end() && found->is_string() ? found->get<std::string>() : "";
    if (!fs::path(destination).is_absolute()) refuse("Choose an absolute restore destination");
    const fs::path resolved = resolve_weakly(destination);
    std::vector<fs::path> protected_folders = configured_folders(config_);
    protected_folders.push_back(root_);
    for (const fs::path& folder : protected_folders) {
      if (nesting(resolved, folder) != Nesting::apart) {
        refuse("Restore outside the agent profile and selected backup folders");
      }
    }
  }

  previous_worker.thread = std::move(worker_);
  Json previous = std::exchange(state_["job"], Json{{"operation", operation},
                                                    {"status", "running"},
                                                    {"started", now_timestamp()}});
  try {
    save_state();
  } catch (...) {
    state_["job"] = std::move(previous);
    throw;
  }
  progress_->reset();
  worker_ = std::thread([this, operation, job_data] { run_job(operation, job_data); });
}

void Agent::run_job(const std::string& operation, const Json& data) {
  std::exception_ptr failure;
  try {
    Vault job_vault = vault();
    std::vector<fs::path> folders;
    if (operation == "backup") {
      bool reread = false;
      {
        Lock guard(lock_);
        folders = configured_folders(config_);
        reread = config_.value("reread_files", false);
      }
      job_vault.use_index(open_index(job_vault), reread);
    }
    Json result = perform(job_vault, operation, data, folders, *progress_, stop_token());
    std::optional<Json> summaries;
    if (operation == "backup" || operation == "refresh") {
      summaries = snapshot_summaries(job_vault.snapshots());
    }
    Lock guard(lock_);
    Json kept_job = state_["job"];
    Json kept_snapshots = state_["snapshots"];
    if (summaries) state_["snapshots"] = std::move(*summaries);
    Json& job = state_["job"];
    job["status"] = "completed";
    job["finished"] = now_timestamp();
    job["result"] = std::move(result);
    set_next_backup(epoch_seconds(), backup_interval(config_));
    record_peer_contact();
    try {
      save_state();
      return;
    } catch (...) {
      state_["job"] = std::move(kept_job);
      state_["snapshots"] = std::move(kept_snapshots);
      throw;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  record_job_failure(failure_message(failure));
}

// Callers hold the agent lock. The delay is kept beside the due time: it bounds how far ahead
// the due time may lie before a clock set back makes it due at once.
void Agent::set_next_backup(double now, double delay) {
  state_["next_backup_at"] = now + delay;
  state_["next_backup_delay"] = delay;
}

// Callers hold the agent lock; the contacts reach state.json with the job's outcome.
void Agent::record_peer_contact() { state_["peer_contact"] = contacts_->record(peer_entries()); }

Json Agent::peer_entries() { return secrets_["peers"]; }

// Records a failed job; a failing write is tried once more, then the record stays in memory.
// The message may quote outside input, so it is made valid UTF-8 before it enters the state.
void Agent::record_job_failure(const std::string& message) {
  Lock guard(lock_);
  Json& job = state_["job"];
  job["status"] = "failed";
  job["finished"] = now_timestamp();
  job["error"] = valid_utf8(message);
  set_next_backup(epoch_seconds(), RETRY_DELAY_SECONDS);
  record_peer_contact();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      save_state();
      return;
    } catch (const std::exception&) {
    }
  }
}

void Agent::schedule_tick(std::optional<double> now_given) {
  const double now = now_given.value_or(epoch_seconds());
  Lock guard(lock_);
  const Json delay = state_.value("next_backup_delay", Json());
  const double backup_wait = delay.is_number() ? delay.get<double>() : backup_interval(config_);
  const bool backup_due = is_due(state_.value("next_backup_at", Json()), now, backup_wait);
  if (flag_or(config_, "schedule_enabled", false) && state_["job"]["status"] != "running" &&
      backup_due) {
    try {
      submit("backup");
    } catch (const InvalidInput& refusal) {
      state_["job"] = Json{{"status", "blocked"},
                           {"operation", "backup"},
                           {"error", valid_utf8(refusal.what())}};
      set_next_backup(now, RETRY_DELAY_SECONDS);
      save_state();
    }
  }
  const bool releases = !text_or(config_, "release_url").empty() &&
                        !text_or(config_, "release_public_key").empty();
  const bool check_due = is_due(state_.value("next_update_at", Json(0)), now,
                                longest_update_wait(state_.value("update", Json())));
  if (releases && check_due && !update_running_) start_update_worker();
}

void Agent::start_update_worker() {
  // Assigning to a thread that is still joinable ends the process, so the finished one is joined
  // first. The caller holds the lock, yet this cannot deadlock: update_running_ turns false only
  // after check_update() has released it.
  if (update_worker_.joinable()) update_worker_.join();
  update_running_ = true;
  update_worker_ = std::thread([this] {
    try {
      check_update();
    } catch (const std::exception&) {
      // The record could not be written; the next due check tries again.
    }
    update_running_ = false;
  });
}

void Agent::check_update() {
  std::string url, public_key, device_id;
  {
    Lock guard(lock_);
    url = text_or(config_, "release_url");
    public_key = text_or(config_, "release_public_key");
    device_id = contributed_->id();
  }
  Json result;
  std::int64_t interval = 0;
  try {
    result = check_release(url, public_key, device_id);
    interval = UPDATE_INTERVAL_SECONDS + random_below(UPDATE_INTERVAL_SPREAD);
  } catch (const std::exception& error) {
    // A release answer may quote bytes that are not UTF-8; the state must still be writable.
    result = Json{{"status", "check_failed"}, {"error", valid_utf8(error.what())}};
    interval = UPDATE_RETRY_SECONDS + random_below(UPDATE_RETRY_SPREAD);
  }
  Lock guard(lock_);
  result["checked_at"] = now_timestamp();
  state_["update"] = std::move(result);
  state_["next_update_at"] = epoch_seconds() + static_cast<double>(interval);
  save_state();
}

Json Agent::check_release(const std::string& url, const std::string& public_key,
                          const std::string& device_id) {
  if constexpr (!WINDOWS_UPDATES) {
    throw StateError("Windows update downloads are disabled on this development platform");
  } else {
    UpdateChecker checker(root_ / "updates", url, base64_decode(public_key),
                          std::string(PROGRAM_VERSION), device_id);
    return checker.check();
  }
}

void Agent::schedule_loop() {
  const auto period = std::chrono::duration<double>(SCHEDULER_PERIOD_SECONDS);
  for (;;) {
    {
      std::unique_lock wait_lock(stop_wait_mutex_);
      // The predicate is never true, so the wait ends only when the period is over or a stop is
      // requested. Waiting comes first, which puts the first tick one period after start().
      stop_wait_.wait_for(wait_lock, stop_.get_token(), period, [] { return false; });
    }
    if (stopping()) return;
    try {
      schedule_tick();
    } catch (const std::exception&) {
      // A tick that could not record its outcome is tried again at the next tick.
    }
  }
}

void Agent::join_threads() {
  // The scheduler is joined first because it can start the other two. A thread cannot join itself,
  // so one that calls close() is skipped.
  for (std::thread* thread : {&scheduler_, &worker_, &update_worker_}) {
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
  }
  if (peer_server_) {
    // Stopped so that serve() returns and the join below can finish; the server is destroyed only
    // after that.
    peer_server_->stop();
    peer_server_->close();
  }
  if (peer_thread_.joinable()) peer_thread_.join();
  peer_server_.reset();
}

// May be called again, as the destructor does: a second stop request has no effect and joined
// threads are skipped. The instance lock goes last, once the joined threads can no longer write to
// the profile.
void Agent::close() {
  stop_.request_stop();
  join_threads();
  if (instance_) instance_->close();
}

// ---- what the control server and the runner use ----

std::string Agent::control_token() const {
  Lock guard(lock_);
  return secrets_["control_token"].get<std::string>();
}

std::uint16_t Agent::control_port() const {
  Lock guard(lock_);
  return static_cast<std::uint16_t>(integer_or(config_, "control_port", 0));
}

void Agent::save_control_port(std::uint16_t port) {
  Lock guard(lock_);
  config_["control_port"] = port;
  save_config();
}

void Agent::request_update_check() {
  Lock guard(lock_);
  // Zero is always in the past, so the next scheduler tick starts the check; nothing is started
  // here. A check already running will overwrite this time when it ends.
  state_["next_update_at"] = 0;
  save_state();
}

// Refuses whatever it is given, as import_recovery() below does; the argument is not looked at.
void Agent::enrol(const Json&) { throw StateError("This agent does not enrol with a membership service"); }

void Agent::import_recovery(const Json&) {
  throw StateError("This agent does not import managed recovery kits");
}

}  // namespace zelvo
