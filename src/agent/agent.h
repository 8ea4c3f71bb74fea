// The persistent agent of one user's profile folder: it owns the profile's secrets,
// configuration and state, offers its own storage peer to other devices, and runs backup,
// restore, verification and history jobs for its owner, one at a time, on a worker thread.
//
// One re-entrant agent lock guards the three records and their files; long work (vault
// operations, update checks) runs outside it on copies taken under it, so no network
// exchange ever happens while it is held. Variants override the virtual operations, and the
// agent itself always reaches those through the object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/persistence.h"
#include "common/http_server.h"
#include "common/json.h"
#include "peer/store.h"
#include "vault/vault.h"

namespace zelvo {

inline constexpr double SCHEDULER_PERIOD_SECONDS = 1.0;
inline constexpr double RETRY_DELAY_SECONDS = 300.0;
inline constexpr double SECONDS_PER_HOUR = 3600.0;
inline constexpr std::int64_t UPDATE_INTERVAL_SECONDS = 21600;
inline constexpr std::int64_t UPDATE_INTERVAL_SPREAD = 900;
inline constexpr std::int64_t UPDATE_RETRY_SECONDS = 900;
inline constexpr std::int64_t UPDATE_RETRY_SPREAD = 300;
inline constexpr std::size_t MAX_BACKUP_FOLDERS = 50;

inline constexpr std::string_view INTERRUPTED_JOB =
    "Agent stopped during this job; retry or verify before trusting it";

// Seconds since the Unix epoch, the form of every due time.
double epoch_seconds();

class JobProgress;
class PeerContacts;

// The space an agent lends to other devices, as the agent itself uses it: the id is the
// device's peer id, the limits follow the settings, and the usage is what the status shows.
// The plain agent lends its object store; a variant may lend another storage instead.
class ContributedStorage {
 public:
  virtual ~ContributedStorage() = default;
  virtual std::string id() const = 0;
  virtual std::int64_t used() const = 0;
  virtual void set_quota(std::int64_t bytes) = 0;
  virtual void set_reserve(std::int64_t bytes) = 0;
};

class Agent {
 public:
  // Opens or creates the profile at profile_folder and takes its instance lock; starts no
  // thread. A damaged record file fails with InvalidInput naming the file, and then nothing
  // in the profile has been written.
  explicit Agent(const std::filesystem::path& profile_folder);
  virtual ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The object store in the profile's "storage" folder, which the peer listener serves; a
  // variant may lend another storage instead (contribute()).
  const std::shared_ptr<Store>& store() const { return store_; }

  // Each writes its record's whole file; callers hold the agent lock.
  void save_secrets();
  void save_config();
  void save_state();

  // Built from copies of the key, the peers and the contribution taken under the lock; its
  // clients tell the agent whether each peer answered, for the status record.
  virtual Vault vault();
  // Replaces the storage peers; the saved recovery kit no longer counts as confirmed.
  void configure_peers(const Json& descriptors);
  // Validates every change in a fixed order and applies them all, or none (InvalidInput
  // with the first failing check's message).
  void settings(const Json& changes);
  virtual Json recovery_kit();
  void confirm_recovery();
  // Opens the storage peer listener (the TLS listener on a pilot profile, after a warning
  // when its certificate is near its end), then starts the serving and scheduler threads.
  virtual void start();
  // This agent's own peer descriptor; meaningful after start().
  Json descriptor();
  // The status record: computed members, then the state's job, snapshots, due times and update
  // record (a state member never replaces a computed one). "peers" has one entry per configured
  // peer, {peer_id, url, state "online" | "offline" | "unknown", last_answered or null}, from
  // what jobs learnt; "progress", {files_done, files_total, bytes_done, bytes_total}, is there
  // only while a job runs, all 0 until the vault knows its totals.
  virtual Json summary();

  // Records a running job and starts its worker, or fails with InvalidInput changing nothing.
  virtual void submit(const std::string& operation, const Json& data = Json());
  // The body of a worker thread: it never passes a failure on, it records it.
  virtual void run_job(const std::string& operation, const Json& data);
  // One scheduler step at now (the clock's time when absent).
  virtual void schedule_tick(std::optional<double> now = std::nullopt);
  // The body of an update worker.
  void check_update();
  // The body of the scheduler thread: a tick a second until the agent stops.
  void schedule_loop();
  // Stops the threads in order (a running job is told to stop and waited for) and releases
  // the profile last. Harmless when repeated.
  virtual void close();

  // What the control server and the runner need of the agent, each under the agent lock.
  std::string control_token() const;
  // The configured control port (0: none chosen yet, any free port).
  std::uint16_t control_port() const;
  // Saves the port the control server actually listens on into the configuration.
  void save_control_port(std::uint16_t port);
  // Makes the next scheduler tick start an update check.
  void request_update_check();

  // Capabilities a variant may offer, each enabling one control route; the plain agent offers
  // none, and calling an operation it does not offer is a StateError.
  virtual bool offers_enrol() const { return false; }
  virtual void enrol(const Json& request);
  virtual bool offers_import_recovery() const { return false; }
  virtual void import_recovery(const Json& request);
  // Present when the agent installs updates and ends itself for an installation.
  virtual bool offers_update_exit() const { return false; }

 protected:
  // The pilot provisions the listener identity under the agent lock and opens the listener.
  friend void configure_tls(Agent& agent, const std::string& address, std::int64_t port);
  friend std::unique_ptr<HttpServer> start_tls_server(Agent& agent);

  std::recursive_mutex& agent_lock() const { return lock_; }
  Json& secrets() { return secrets_; }
  Json& config() { return config_; }
  Json& state() { return state_; }
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }
  // Sets the stop event, as close() does first: new jobs are refused from then on.
  void request_stop() { stop_.request_stop(); }

  // What a variant's start() keeps of the plain one: the scheduler thread, without a listener.
  void start_scheduler();
  // Replaces what the device lends; called during a variant's construction, before start().
  void contribute(std::shared_ptr<ContributedStorage> storage);
  // A job's client for a peer, whose answers and silences reach the status record's "peers".
  ClientPtr observed(ClientPtr client) const;
  // The configured peers as the status record and the contact book know them: objects with
  // "peer_id" and "url". Callers hold the agent lock.
  virtual Json peer_entries();

  // The release service's verdict for this device ({"status", "version"}), or a failure of any
  // kind; check_update records either. Refused on platforms that install no updates.
  virtual Json check_release(const std::string& url, const std::string& public_key,
                             const std::string& device_id);

 private:
  void load_profile();
  void open_listener();
  std::shared_ptr<PlacementIndex> open_index(const Vault& vault) const;
  void warn_of_pilot_expiry();
  void start_update_worker();
  void set_next_backup(double now, double delay);
  void record_peer_contact();
  void record_job_failure(const std::string& message);
  void join_threads();

  std::filesystem::path root_;
  std::unique_ptr<InstanceLock> instance_;
  mutable std::recursive_mutex lock_;
  std::stop_source stop_;
  std::mutex stop_wait_mutex_;
  std::condition_variable_any stop_wait_;
  std::thread worker_;
  std::thread scheduler_;
  std::thread update_worker_;
  std::atomic<bool> update_running_{false};
  std::unique_ptr<HttpServer> peer_server_;
  std::thread peer_thread_;
  Json secrets_;
  Json config_;
  Json state_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ContributedStorage> contributed_;
  std::unique_ptr<JobProgress> progress_;
  std::shared_ptr<PeerContacts> contacts_;
};

}  // namespace zelvo
