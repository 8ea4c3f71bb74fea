// The agent of the managed mode: an Agent whose computer enrols under a user account with the
// membership service, lends its space as a ManagedStorage served only through the service's
// relay (no peer listener), finds its storage peers through the service, keeps the link alive
// with a heartbeat every 15 s, answers other computers' requests on two relay workers, and
// hands over to the installer of a verified update when idle.
//
// Locks: the agent lock guards the records and the membership reference, as for any agent;
// the connection record and the last relay error sit under a small lock of their own, always
// taken after the agent lock and never held during a call to the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "common/json.h"
#include "managed/managed_storage.h"
#include "managed/membership.h"

namespace zelvo {

inline constexpr const char* MANAGED_KIT_FORMAT = "zelvo-backup-managed-recovery-v1";
inline constexpr const char* MANAGED_STORAGE_FOLDER = "managed-storage";

// The membership service's origin of a build, chosen when it is configured (an https origin).
std::string_view default_service_origin();

// Where a managed agent finds its service, and whether plain HTTP on 127.0.0.1 is admitted.
struct ServiceOrigin {
  std::string origin;  // without trailing "/"
  bool allow_local = false;
};

// The service of one run. A given origin is checked by the membership client's rules with
// plain loopback HTTP admitted; it must name the service of an enrolled profile (InvalidInput
// naming both otherwise). Without one, an enrolled profile keeps its service (loopback HTTP
// stays admitted, as at enrolment) and a new profile takes the build's default.
// membership_record is the secrets record's "membership", or null.
ServiceOrigin choose_service(const std::optional<std::string>& given, const Json& membership_record);

// An event set once and never cleared.
class OneWayEvent {
 public:
  void set();
  bool is_set() const;
  // True once the event is set; false when stop is requested first.
  bool wait(std::stop_token stop) const;
  // True once the event is set; false when the limit passes first.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool set_ = false;
};

class ManagedAgent : public Agent {
 public:
  // Opens the profile as an Agent does, then takes its service by choose_service() before
  // anything else changes, and lends a ManagedStorage in "managed-storage". A new profile gets
  // 5 percent of the free space as its allocation.
  explicit ManagedAgent(const std::filesystem::path& profile_folder,
                        const std::optional<std::string>& service = std::nullopt);
  ~ManagedAgent() override;

  // A heartbeat and a fresh peer list first; the peers are reached through the relay.
  Vault vault() override;
  // {format, key, account_id, service_origin}; InvalidInput "Enrol this computer first".
  Json recovery_kit() override;
  // The scheduler, the network worker and two relay workers; no peer listener.
  void start() override;
  // Refused while an update installs, and unless a heartbeat succeeds now.
  void submit(const std::string& operation, const Json& data = Json()) override;
  // Also hands a verified update over to the installer when no job runs.
  void schedule_tick(std::optional<double> now = std::nullopt) override;
  // The job, then a heartbeat so that the service learns the outcome at once.
  void run_job(const std::string& operation, const Json& data) override;
  // The status record with the managed mode and the account members.
  Json summary() override;
  // Waits at most 15 s for the network worker and for each relay worker, then closes as any
  // agent does. A worker still inside a service call then is joined by the destructor; once
  // the stop event is set no worker writes a record.
  void close() override;

  bool offers_enrol() const override { return true; }
  // {code, name}: a new key pair registered with the service; the membership record is
  // stored, then a heartbeat and a peer discovery follow (their failure is the call's).
  void enrol(const Json& request) override;
  bool offers_import_recovery() const override { return true; }
  // Adopts the key of a managed recovery kit of this account and service on a fresh profile.
  void import_recovery(const Json& kit) override;
  bool offers_update_exit() const override { return true; }

  // The service's answer; InvalidInput with the connection record's message on any failure.
  Json heartbeat();
  // The relay descriptors of the peers the service names, stored when they changed.
  Json discover();
  void network_loop();
  void relay_loop();

  const std::string& origin() const { return service_.origin; }
  bool allow_local() const { return service_.allow_local; }
  bool enrolled() const;
  Json connection() const;
  std::string last_relay_error() const;
  // Set once an installer has been launched; the runner then ends the process.
  const OneWayEvent& update_exit() const { return update_exit_; }

 protected:
  Json peer_entries() override;
  // Hands the verified update over to the installer and returns the version being installed.
  virtual std::string launch_installer(const std::string& release_url, const Bytes& public_key,
                                       const std::string& device_id);

 private:
  class LentManagedStorage;
  std::shared_ptr<Membership> current_membership() const;
  void set_connection(Json record);
  void set_last_relay_error(std::string error);
  bool connection_active() const;
  void store_enrolment(const Json& answer, const std::string& private_key, const std::string& name);
  void install_pending_update();
  bool pause(std::chrono::milliseconds delay);
  void wait_for_workers();

  ServiceOrigin service_;
  std::shared_ptr<ManagedStorage> storage_;
  std::shared_ptr<Membership> membership_;  // under the agent lock

  mutable std::mutex connection_guard_;
  Json connection_;
  std::string last_relay_error_;

  OneWayEvent update_exit_;
  std::mutex pause_mutex_;
  std::condition_variable_any pause_wait_;
  std::vector<std::thread> workers_;  // the network worker first, then the relay workers
  std::vector<std::shared_ptr<OneWayEvent>> worker_done_;
};

}  // namespace zelvo
