/*
 * Plays a whole backup and recovery story on one computer and records whether each promise held.
 * run() starts five storage peers as loopback HTTP servers on their own threads, backs up a sample
 * folder twice, takes one peer offline, deletes the owner's folder and recovers from the exported
 * kit alone. Each stage leaves its answers in a Findings, from which build_report() derives the
 * checks and the report. The report is kept in report_, where status() copies it and adds a live
 * row for each peer. The vectors of stores, servers, threads and clients are parallel: one
 * position means the same peer in all of them.
 */
#include "demo/demo.h"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/timestamp.h"
#include "peer/peer_server.h"
#include "vault/manifest_parts.h"
#include "vault/vault.h"

namespace zelvo {

// The answers of one run that the report draws on.
struct Demo::Findings {
  std::string first_id;
  std::string second_id;
  // Index into clients_ and servers_, not a device number; the report converts it.
  std::size_t offline_position = 0;
  std::int64_t contribution = 0;
  std::vector<Json> discovered;
  // The next three are answers of verify() on the first snapshot: with all peers up, with one
  // offline, and after the repair.
  Json first_health;
  Json degraded;
  Json repaired;
  Json restore;
  bool restored_originals = false;
  bool recovered_deleted = false;
};

namespace {

constexpr std::size_t PEER_COUNT = 5;
constexpr int FIRST_PEER_DEVICE = 2;  // device 1 is the owner's computer
constexpr std::int64_t PEER_QUOTA = 67108864;
constexpr std::int64_t PEER_RESERVE = 1073741824;
constexpr std::int64_t CONTRIBUTION = 50331648;
constexpr std::size_t TOKEN_RANDOM_BYTES = 32;
constexpr std::size_t SAMPLE_DATA_BYTES = 2097252;
// Name of the folder under the restore target in which the checks look for the Documents files.
constexpr std::string_view SAMPLE_LABEL = "1-Documents";
// Must match a name in SAMPLE_TEXTS: removing an absent file is no error, so a mismatch would show
// up only as a failed recovery check.
constexpr std::string_view DELETED_SAMPLE = "Private notes.txt";
constexpr std::string_view CHECK_FAILED = "A demonstration recovery check failed";

struct SampleText {
  std::string_view name;
  std::string_view content;
};

constexpr SampleText SAMPLE_TEXTS[] = {
    {"Welcome.txt", "Zelvo Backup: these files belong to the owner, not the storage peers.\n"},
    {"Private notes.txt", "Only the recovery key should unlock this sample document.\n"},
};

const char* const LIMITATIONS[] = {
    "Six simulated devices on this computer; not six physical PCs.",
    "No Windows installer, internet transport, account login or billing yet.",
    "Thirty-day retention is planned; this version keeps all snapshots.",
    "The recovery kit contains secrets in plaintext; use only sample data.",
};

// Position 0 is device "2" and position 4 is device "6".
std::string device_name(std::size_t position) {
  return std::to_string(FIRST_PEER_DEVICE + static_cast<int>(position));
}

[[noreturn]] void throw_filesystem_error(const std::error_code& error, const std::string& what,
                                         const fs::path& path) {
  // The code travels through errno because throw_system_error is given only the text and the path.
  errno = error.value();
  throw_system_error(what, path);
}

// Absolute, without "." or ".." and without a trailing separator, so that the parent of the
// result is really the folder that holds it.
fs::path absolute_folder(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (error) throw_filesystem_error(error, "Cannot resolve", path);
  // "/tmp/demo/" has an empty filename and becomes "/tmp/demo"; a bare root such as "/" has no
  // relative part and stays as it is.
  if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

void remove_everything(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) throw_filesystem_error(error, "Cannot remove", path);
}

void write_new_file(const fs::path& path, BytesView content) {
  File file = create_exclusive(path);
  file.write_all(content);
  file.close();
}

// A missing member counts as a failed check rather than an error: the check reports it.
bool member_is(const Json& record, const char* member, const Json& expected) {
  auto found = record.find(member);
  return found != record.end() && *found == expected;
}

bool is_regular(const fs::path& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a link to a file is not regular. A missing or
  // unreadable path gives false as well.
  return fs::is_regular_file(fs::symlink_status(path, ignored));
}

// Digest of every regular file directly in the folder, by name.
std::map<std::string, std::string> digests_of(const fs::path& folder) {
  std::map<std::string, std::string> digests;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // An error from opening or advancing ends the loop and is thrown below, so a partial listing is
  // never returned as the whole folder. Subfolders are skipped, not descended into.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (is_regular(entries->path())) {
      digests[entries->path().filename().string()] = sha256_hex(read_file(entries->path()));
    }
  }
  if (error) throw_filesystem_error(error, "Cannot list", folder);
  return digests;
}

Json snapshot_summaries(const std::vector<Json>& manifests) {
  Json summaries = Json::array();
  for (const Json& manifest : manifests) {
    Json summary;
    summary["id"] = manifest.at("id");
    summary["created"] = manifest.at("created");
    summary["files"] = file_count(manifest);
    summary["bytes"] = manifest.at("total_bytes");
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::int64_t total_bytes(const std::vector<Json>& manifests) {
  std::int64_t total = 0;
  for (const Json& manifest : manifests) total += manifest.at("total_bytes").get<std::int64_t>();
  return total;
}

bool all_checks_pass(const Json& report) {
  for (const auto& [name, passed] : report.at("checks").items()) {
    // Compared as JSON values, so anything but the boolean true counts as a failure.
    if (passed != true) return false;
  }
  return true;
}

}  // namespace

Demo::Demo(const fs::path& root) : root_(absolute_folder(root)) {
  // Parents of an existing folder exist already, so a refused folder leaves everything as it was.
  create_private_folders(root_.parent_path());
  // Only the last folder is created here, relative to its opened parent, with access for the owner
  // alone.
  Folder::open(root_.parent_path()).create_folder(root_.filename().string(), 0700);
}

Demo::~Demo() {
  try {
    close();
  } catch (...) {
    // A destructor must not throw; the servers are released with their objects anyway.
  }
}

// Goes through the stages in a fixed order, checking for a stop request between steps. Throws
// StateError on a second call and when a check fails; otherwise returns a copy of the report.
Json Demo::run(std::stop_token stop) {
  if (started_) throw StateError("This demonstration has already run");
  // Set before any work, so a run that failed or was stopped cannot be started again over the
  // files and peers it left behind.
  started_ = true;

  start_peers();
  throw_if_stopped(stop);
  const fs::path documents = write_sample_folder();
  // Taken now because the originals are deleted before the restored files can be compared with
  // them.
  const Digests originals = digests_of(documents);

  Findings found;
  use_original_computer(documents, found, stop);
  // The parent folder also holds local-vault.json, so the kit in the root folder is the only one
  // left for the recovery.
  remove_everything(documents.parent_path());  // the owner's computer is lost
  recover_from_kit(originals, found, stop);

  // Stored and written before the checks are judged, so a failed demonstration still leaves its
  // report on disk and available to status().
  report_ = build_report(found);
  write_file_atomically(root_ / "test-report.json", write_json(*report_, JsonForm::indented));
  if (!all_checks_pass(*report_)) throw StateError(std::string(CHECK_FAILED));
  return *report_;
}

Json Demo::status() const {
  if (!report_) throw StateError("The demonstration has not run yet");
  // Works on a copy: the peer rows are live and never enter the stored report.
  Json status = *report_;
  Json peers = Json::array();
  for (std::size_t position = 0; position < clients_.size(); ++position) {
    peers.push_back(peer_row(position));
  }
  status["peers"] = std::move(peers);
  return status;
}

// May run again after an earlier close or after a peer went offline, since stop_peer() joins a
// thread only while it is joinable.
void Demo::close() {
  for (std::size_t position = 0; position < servers_.size(); ++position) stop_peer(position);
}

// Turns the findings into named pass or fail checks plus the figures shown beside them. A check
// compares with an exact value, so an answer that lacks the member fails it.
Json Demo::build_report(const Findings& found) {
  Json checks;
  checks["three_copies_before_failure"] = member_is(found.first_health, "minimum_copies", 3);
  checks["recoverable_with_peer_offline"] = member_is(found.degraded, "recoverable_now", true);
  checks["restored_after_owner_loss"] = found.restored_originals;
  checks["recovered_deleted_file"] = found.recovered_deleted;
  checks["repaired_to_three_copies"] = member_is(found.repaired, "fully_replicated_now", true);
  // Two backups were made, so the kit must lead to exactly two snapshots.
  checks["snapshot_discovered_from_recovery_kit"] = found.discovered.size() == 2;

  Json report;
  report["name"] = "Zelvo Backup";
  report["mode"] = "Local development simulation";
  report["checked_at"] = now_timestamp();
  report["devices_simulated"] = PEER_COUNT + 1;
  report["storage_peers"] = PEER_COUNT;
  // Position 1, for example, is reported as device 3.
  report["offline_device"] = FIRST_PEER_DEVICE + static_cast<int>(found.offline_position);
  report["contribution_bytes"] = found.contribution;
  // A third of the contribution, in whole bytes: 50331648 / 3 = 16777216.
  report["allowance_bytes"] = found.contribution / 3;
  // Adds up each snapshot's own total, so a file present in both snapshots counts in both.
  report["used_backup_bytes"] = total_bytes(found.discovered);
  report["snapshots"] = snapshot_summaries(found.discovered);
  report["checks"] = std::move(checks);
  report["restore"] = found.restore;
  report["limitations"] = Json::array();
  for (const char* limitation : LIMITATIONS) report["limitations"].push_back(limitation);
  return report;
}

bool Demo::restored_copy_matches(const fs::path& restored, const std::string& original_sha256) const {
  // The type is tested first, so a missing file yields false instead of a read error.
  return is_regular(restored) && sha256_hex(read_file(restored)) == original_sha256;
}

// Everything the owner's computer does: two backups and the first health check, then one
// holding peer goes offline. The vault goes out of memory on return.
void Demo::use_original_computer(const fs::path& documents, Findings& found,
                                 const std::stop_token& stop) {
  Vault vault = Vault::create(clients_, CONTRIBUTION);
  vault.export_kit(root_ / "recovery-kit.json");
  // This second kit lies inside the folder that run() deletes, so it is lost together with the
  // owner's computer.
  vault.export_kit(documents.parent_path() / "local-vault.json");
  throw_if_stopped(stop);

  const Json first = vault.backup({documents}, nullptr, stop);
  found.first_id = first.at("id").get<std::string>();
  found.first_health = vault.verify(found.first_id, false, nullptr, stop);
  throw_if_stopped(stop);

  // Has to happen between the two backups: the first snapshot then holds the file and the second
  // does not, which is what the deleted-file check relies on.
  remove_everything(documents / DELETED_SAMPLE);
  found.second_id = vault.backup({documents}, nullptr, stop).at("id").get<std::string>();
  throw_if_stopped(stop);

  // Chosen from the first snapshot, the one restored later, so the outage hits a peer recorded as
  // holding part of it. Stopping it only now lets both backups use all five peers.
  found.offline_position = offline_position(first);
  stop_peer(found.offline_position);
}

// A replacement computer with nothing but the kit: list, verify, restore, compare, repair.
void Demo::recover_from_kit(const Digests& originals, Findings& found,
                            const std::stop_token& stop) const {
  // Nothing is carried over from the original vault object; the snapshot ids in found serve only
  // to choose what to verify and restore.
  Vault recovered = Vault::load(root_ / "recovery-kit.json");
  found.contribution = recovered.contribution();
  found.discovered = recovered.snapshots();
  found.degraded = recovered.verify(found.first_id, false, nullptr, stop);
  throw_if_stopped(stop);

  const fs::path restored = root_ / "restored-files";
  // Restores while the peer is offline and before any repair, so success shows that the remaining
  // copies were enough.
  found.restore = recovered.restore(found.first_id, restored, nullptr, stop);
  found.restored_originals = restored_all(originals, restored / SAMPLE_LABEL);
  // Tests presence only; the content is covered by the line above, because originals was taken
  // before the deletion and includes this file.
  found.recovered_deleted = is_regular(restored / SAMPLE_LABEL / DELETED_SAMPLE);
  throw_if_stopped(stop);

  // The stopped peer stays down, so the repair has four peers to work with. Only this first result
  // reaches the report; the second snapshot is repaired too, but its answer is dropped.
  found.repaired = recovered.verify(found.first_id, true, nullptr, stop);
  recovered.verify(found.second_id, true, nullptr, stop);
}

void Demo::start_peers() {
  // Reserving up front means that no vector has to reallocate once threads are running.
  stores_.reserve(PEER_COUNT);
  servers_.reserve(PEER_COUNT);
  serving_.reserve(PEER_COUNT);
  clients_.reserve(PEER_COUNT);
  for (std::size_t position = 0; position < PEER_COUNT; ++position) {
    auto store = std::make_shared<Store>(root_ / "peers" / ("device-" + device_name(position)),
                                         random_hex(TOKEN_RANDOM_BYTES), PEER_QUOTA,
                                         PEER_RESERVE);
    auto server = make_server(store);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
    // The client is built before the store is moved into stores_, as it needs the token and id.
    // The server already knows its port here, before serve() is called.
    clients_.push_back(std::make_shared<Client>(url, store->token(), store->id()));
    stores_.push_back(std::move(store));
    // The thread gets a plain pointer to the server object, which stays put whatever happens to
    // the vector; stop_peer() joins the thread before closing that server.
    HttpServer* serving = servers_.emplace_back(std::move(server)).get();
    // A server that fails while serving simply stops answering; the vault sees that peer
    // as unreachable, and the checks report what it cost.
    serving_.emplace_back([serving] {
      try {
        serving->serve();
      } catch (...) {
      }
    });
  }
}

// Builds the owner's files under original-computer and returns the Documents folder itself;
// callers reach the simulated computer through its parent. The random file differs on each run, so
// its digest is known only from digests_of().
fs::path Demo::write_sample_folder() const {
  const fs::path documents = root_ / "original-computer" / "Documents";
  create_private_folders(documents);
  for (const SampleText& sample : SAMPLE_TEXTS) write_new_file(documents / sample.name, sample.content);
  write_new_file(documents / "Sample data.bin", random_bytes(SAMPLE_DATA_BYTES));
  create_private_folders(documents / "Empty folder");
  return documents;
}

// The peer that holds the first recorded copy of the first chunk of the first file.
std::size_t Demo::offline_position(const Json& first_manifest) const {
  const Json& first_chunk = first_manifest.at("files").at(0).at("chunks").at(0);
  const std::string peer_id = first_chunk.at("peers").at(0).get<std::string>();
  for (std::size_t position = 0; position < clients_.size(); ++position) {
    if (clients_[position]->id() == peer_id) return position;
  }
  throw StateError("The first snapshot names a peer outside the demonstration");
}

// The order matters: stop() asks the server to end, the join waits until its thread has left
// serve(), and only then is the server closed.
void Demo::stop_peer(std::size_t position) {
  HttpServer& server = *servers_.at(position);
  server.stop();
  // There can be a server without a thread if starting the thread failed, hence the size test.
  if (position < serving_.size() && serving_[position].joinable()) serving_[position].join();
  server.close();
}

bool Demo::restored_all(const Digests& originals, const fs::path& restored) const {
  bool all_match = true;
  for (const auto& [name, digest] : originals) {
    // The comparison stands left of &&, so every file is still checked after a mismatch. Extra
    // files in the restored folder go unnoticed, since only the original names are visited.
    all_match = restored_copy_matches(restored / name, digest) && all_match;
  }
  return all_match;
}

// A fresh client per call: dashboard threads may ask at the same time, and each asks over a
// connection of its own.
Json Demo::peer_row(std::size_t position) const {
  const Client& known = *clients_.at(position);
  Json row;
  row["name"] = "Device " + device_name(position);
  try {
    Client fresh(known.url(), known.token(), known.id());
    const Json answer = fresh.status();
    // Both members are read before the row is filled, so an answer lacking either is handled like
    // an unreachable peer.
    Json used = answer.at("used");
    Json quota = answer.at("quota");
    row["online"] = true;
    row["used"] = std::move(used);
    row["quota"] = std::move(quota);
  } catch (const std::exception&) {
    // An offline peer is a normal row, not an error: its usage is unknown and therefore null,
    // while its quota comes from the local store object.
    row["online"] = false;
    row["used"] = nullptr;
    row["quota"] = stores_.at(position)->quota();
  }
  return row;
}

}  // namespace zelvo
