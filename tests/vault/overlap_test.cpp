// What overlapping peer requests could break: the peers a placement records and their order,
// which error a backup reports when a late chunk fails while earlier ones are in flight, a
// slow peer holding the others up, the per-peer request limit, stopping with many requests
// in flight, the one-at-a-time walk for clients that cannot carry concurrent requests, and
// the bytes that objects in flight may hold.
#include "vault/overlap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Requests of a group of clients, as seen from the client side.
struct Traffic {
  std::atomic<int> started{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> completed_by_prompt_peers{0};
  std::atomic<int> objects_received{0};  // object bodies that arrived whole
  // The most requests of prompt peers that completed while one slow request was waited for.
  std::atomic<int> overtaken{0};

  // The objects that requests in flight carry: an upload its payload, a download the object
  // as uploaded earlier through this group.
  std::mutex objects_mutex;
  std::map<std::string, std::size_t> object_sizes;
  std::map<std::string, int> requests_per_object;
  std::size_t bytes_in_flight = 0;
  std::size_t most_bytes_in_flight = 0;
  std::size_t most_objects_in_flight = 0;

  void enter(const std::string& object_id, std::optional<BytesView> upload) {
    if (object_id.empty()) return;
    std::lock_guard lock(objects_mutex);
    if (upload) object_sizes[object_id] = upload->size();
    bytes_in_flight += object_sizes[object_id];
    requests_per_object[object_id] += 1;
    most_bytes_in_flight = std::max(most_bytes_in_flight, bytes_in_flight);
    most_objects_in_flight = std::max(most_objects_in_flight, requests_per_object.size());
  }
  void leave(const std::string& object_id) {
    if (object_id.empty()) return;
    std::lock_guard lock(objects_mutex);
    bytes_in_flight -= object_sizes[object_id];
    if (--requests_per_object[object_id] == 0) requests_per_object.erase(object_id);
  }
  void forget_peaks() {
    std::lock_guard lock(objects_mutex);
    most_bytes_in_flight = bytes_in_flight;
    most_objects_in_flight = requests_per_object.size();
  }
};

// The object a request moves, or nothing for status and catalogue requests.
std::string object_of(const std::string& path) {
  for (std::string_view prefix : {"/v1/objects/", "/v1/snapshots/"}) {
    if (path.starts_with(prefix) && path.size() > prefix.size()) return path.substr(prefix.size());
  }
  return "";
}

// Bounds every wait for an event, so a fault fails the test instead of hanging it.
constexpr auto WAIT_LIMIT = 60s;

// Holds one kind of request, before it is sent, until opened: a test then knows exactly
// which requests are in flight, however the threads are scheduled.
class RequestGate {
 public:
  enum class Holds { statuses, uploads };
  explicit RequestGate(Holds holds) : holds_(holds) {}

  bool holds(const std::string& path, const std::optional<BytesView>& data) const {
    return holds_ == Holds::uploads ? data.has_value() : path == "/v1/status";
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --held_;
  }
  // False when fewer than count requests arrive within WAIT_LIMIT.
  bool wait_until_held(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT_LIMIT, [&] { return held_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  Holds holds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

void raise_to(std::atomic<int>& maximum, int value) {
  int seen = maximum.load();
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

// A real peer reached as if from a distance: every request waits `delay` before it is sent.
// It counts requests per peer and for the group, and can say that it carries only one
// request at a time, as a relayed transport would.
class DistantClient : public Client {
 public:
  DistantClient(const Json& descriptor, std::chrono::milliseconds delay,
                std::shared_ptr<Traffic> traffic, bool concurrent = true)
      : Client(descriptor["url"], descriptor["token"], descriptor["peer_id"]),
        delay_(delay),
        traffic_(std::move(traffic)),
        concurrent_(concurrent) {}

  bool carries_concurrent_requests() const override { return concurrent_; }

  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    traffic_->started += 1;
    raise_to(traffic_->most_in_flight, ++traffic_->in_flight);
    raise_to(most_in_flight_, ++in_flight_);
    std::string object_id = object_of(path);
    traffic_->enter(object_id, data);
    int prompt_before = traffic_->completed_by_prompt_peers.load();
    struct Leave {
      DistantClient& client;
      int prompt_before;
      const std::string& object_id;
      ~Leave() {
        client.traffic_->leave(object_id);
        client.in_flight_ -= 1;
        client.traffic_->in_flight -= 1;
        if (client.delay_ == 0ms) {
          client.traffic_->completed_by_prompt_peers += 1;
        } else {
          raise_to(client.traffic_->overtaken,
                   client.traffic_->completed_by_prompt_peers.load() - prompt_before);
        }
      }
    } leave{*this, prompt_before, object_id};
    if (gate_ && gate_->holds(path, data)) gate_->pass();
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    Bytes body = Client::request(path, data);
    if (!data && path.starts_with("/v1/objects/")) traffic_->objects_received += 1;
    return body;
  }

  int most_in_flight() const { return most_in_flight_.load(); }
  // Set before the client is used.
  void hold_at(std::shared_ptr<RequestGate> gate) { gate_ = std::move(gate); }

 private:
  std::chrono::milliseconds delay_;
  std::shared_ptr<RequestGate> gate_;
  std::shared_ptr<Traffic> traffic_;
  bool concurrent_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

struct DistantGroup {
  std::vector<std::shared_ptr<DistantClient>> clients;
  std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();

  DistantGroup(const PeerFixture& peers, const std::vector<std::chrono::milliseconds>& delays,
               bool concurrent = true) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      clients.push_back(std::make_shared<DistantClient>(peers.descriptor(i), delays.at(i), traffic,
                                                        concurrent));
    }
  }
  Vault vault(std::int64_t contribution = GiB) const {
    return Vault::create(std::vector<ClientPtr>(clients.begin(), clients.end()), contribution);
  }
  int most_in_flight_on_one_peer() const {
    int most = 0;
    for (const auto& client : clients) most = std::max(most, client->most_in_flight());
    return most;
  }
};

std::vector<std::chrono::milliseconds> delays(std::size_t count, std::chrono::milliseconds each) {
  return std::vector<std::chrono::milliseconds>(count, each);
}

// Peer indices in placement order: digests in hex compare as the digests do as bytes.
std::vector<std::size_t> ranking_of(const PeerFixture& peers, const std::string& object_id) {
  std::map<std::string, std::size_t> by_digest;
  for (std::size_t i = 0; i < peers.size(); ++i) by_digest[sha256_hex(object_id + peers.store(i).id())] = i;
  std::vector<std::size_t> ranking;
  for (const auto& [digest, index] : by_digest) ranking.push_back(index);
  return ranking;
}

std::vector<std::string> stored(const PeerFixture& peers, std::size_t i, const char* kind) {
  std::vector<std::string> ids;
  fs::path folder = peers.store(i).root() / kind;
  if (!fs::exists(folder)) return ids;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) ids.push_back(entry.path().filename().string());
  }
  return ids;
}

std::size_t manifests_stored(const PeerFixture& peers) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) count += stored(peers, i, "snapshots").size();
  return count;
}

// ---------------------------------------------------------------- placement

enum class Behaviour { healthy, offline, refuses_upload };

struct RankedPeer {
  Behaviour behaviour;
  std::chrono::milliseconds delay;
};

constexpr auto H = Behaviour::healthy;
constexpr auto OFF = Behaviour::offline;
constexpr auto FULL = Behaviour::refuses_upload;

TEST(OverlapPlacement, RecordsTheSequentialPeersWhicheverFailWhen) {
  struct Case {
    const char* name;
    std::vector<RankedPeer> by_rank;  // six peers, in the object's placement order
  };
  const std::vector<Case> cases = {
      {"first ranked offline", {{OFF, 0ms}, {H, 0ms}, {H, 0ms}, {H, 0ms}, {H, 0ms}, {H, 0ms}}},
      {"first two fail late, the third answers at once",
       {{OFF, 60ms}, {FULL, 40ms}, {H, 0ms}, {H, 0ms}, {H, 0ms}, {H, 0ms}}},
      {"first succeeds slowly, second fails at once",
       {{H, 80ms}, {OFF, 0ms}, {H, 0ms}, {H, 20ms}, {H, 0ms}, {H, 0ms}}},
      {"third fails after the first two stored", {{H, 0ms}, {H, 0ms}, {FULL, 50ms}, {OFF, 0ms}, {H, 0ms}, {H, 0ms}}},
      {"the last ranked completes the set", {{OFF, 0ms}, {H, 30ms}, {FULL, 0ms}, {H, 0ms}, {OFF, 10ms}, {H, 0ms}}},
      {"four fail: incomplete", {{OFF, 0ms}, {FULL, 0ms}, {H, 30ms}, {OFF, 20ms}, {FULL, 0ms}, {H, 0ms}}},
  };
  for (const Case& c : cases) {
    for (bool concurrent : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (concurrent ? ", overlapped" : ", one at a time"));
      PeerFixture peers(6);
      std::string object_id = random_hex(32);
      Bytes payload = random_bytes(4096);
      std::vector<std::size_t> ranking = ranking_of(peers, object_id);
      std::vector<std::chrono::milliseconds> delay_of(6);
      std::vector<std::string> expected;
      std::vector<std::size_t> never_tried;
      for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
        std::size_t peer = ranking[rank];
        delay_of[peer] = c.by_rank[rank].delay;
        Behaviour behaviour = c.by_rank[rank].behaviour;
        if (behaviour == OFF) peers.take_offline(peer);
        if (behaviour == FULL) peers.store(peer).put("snapshots", object_id, random_bytes(100));
        if (behaviour != H) continue;
        if (expected.size() < COPIES) {
          expected.push_back(peers.store(peer).id());
        } else {
          never_tried.push_back(peer);
        }
      }
      DistantGroup group(peers, delay_of, concurrent);
      Vault vault = group.vault();
      std::string outcome = failure_of([&] {
        EXPECT_EQ(vault.replicate("snapshots", object_id, payload), expected);
      });
      if (expected.size() < COPIES) {
        EXPECT_EQ(outcome, "PeerError: Backup incomplete: three verified peer copies are required");
      } else {
        EXPECT_EQ(outcome, "no error");
      }
      // The walk stops at the third copy: a peer ranked after it is never asked.
      for (std::size_t peer : never_tried) {
        EXPECT_FALSE(fs::exists(peers.store(peer).path("snapshots", object_id))) << peer;
      }
      if (!concurrent) {
        EXPECT_EQ(group.traffic->most_in_flight.load(), 1);
      }
    }
  }
}

// ---------------------------------------------------------------- backup errors

TEST(OverlapBackup, LateChunkFailureIsReportedOverALaterRefusal) {
  struct Case {
    const char* name;
    std::int64_t quota;   // each peer's
    bool refusal_after;   // a name Windows cannot hold, met after the big file
    std::string expected_start;
  };
  const std::string incomplete = "PeerError: Backup incomplete: three verified peer copies are required";
  const std::vector<Case> cases = {
      {"peers fill up at the sixth chunk", 5 * MiB + MiB / 2, false, incomplete},
      {"and a refused name follows the file", 5 * MiB + MiB / 2, true, incomplete},
      {"only the refused name", 64 * MiB, true, "InvalidInput: Unsupported Windows filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.refusal_after) continue;  // Windows drops a name's trailing dot, so it makes no such name
#endif
    PeerFixture peers(3);
    for (std::size_t i = 0; i < peers.size(); ++i) peers.store(i).set_quota(c.quota);
    Vault vault = vault_on(peers);
    TempDir folder;
    write_text(folder / "a-big.bin", std::string(10 * MiB, 'b'));
    if (c.refusal_after) write_text(folder / "z-name.", "z");
    std::string failure = failure_of([&] { vault.backup({folder.path()}); });
    EXPECT_EQ(failure.substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_EQ(manifests_stored(peers), 0u);
    // Whatever was placed before the failure stays placed.
    std::size_t fitting = c.quota < 64 * MiB ? 5 : 10;
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(stored(peers, i, "objects").size(), fitting);
  }
}

// ---------------------------------------------------------------- a slow peer

TEST(OverlapBackup, ASlowPeerHoldsNobodyUpAndChangesNothing) {
  PeerFixture peers(4);
  std::vector<std::chrono::milliseconds> delay_of = delays(4, 0ms);
  delay_of[1] = 40ms;
  DistantGroup group(peers, delay_of);
  Vault vault = group.vault();
  TempDir folder;
  for (int i = 0; i < 12; ++i) write_text(folder / ("small-" + std::to_string(i)), std::string(300000, 's'));
  write_text(folder / "large", std::string(3 * MiB + 5, 'l'));

  Json manifest = vault.backup({folder.path()});
  std::size_t chunks = 0;
  for (const Json& file : manifest["files"]) {
    for (const Json& chunk : file["chunks"]) {
      std::vector<std::size_t> ranking = ranking_of(peers, chunk["id"]);
      std::vector<std::string> first_three;
      for (std::size_t rank = 0; rank < COPIES; ++rank) first_three.push_back(peers.store(ranking[rank]).id());
      EXPECT_EQ(chunk["peers"], first_three);
      chunks += 1;
    }
  }
  EXPECT_EQ(chunks, 16u);
  EXPECT_GT(group.traffic->overtaken.load(), 0) << "the prompt peers waited for the slow one";
  EXPECT_GT(group.traffic->most_in_flight.load(), COPIES);
  EXPECT_LE(group.most_in_flight_on_one_peer(), REQUESTS_PER_PEER);

  // Restore and verification over the same slow peer give the sequential results.
  TempDir target;
  Json restored = vault.restore(manifest["id"].get<std::string>(), target / "out");
  EXPECT_EQ(restored["files"], 13);
  EXPECT_EQ(restored["bytes"], manifest["total_bytes"]);
  Json report = vault.verify(manifest["id"].get<std::string>());
  EXPECT_EQ(report["objects_checked"], 17);
  EXPECT_EQ(report["minimum_copies"], 3);
  EXPECT_LE(group.most_in_flight_on_one_peer(), REQUESTS_PER_PEER);
}

// ---------------------------------------------------------------- bytes in flight

// What one operation moved at most at once.
struct Peaks {
  std::size_t bytes;
  std::size_t objects;
};

Peaks peaks_of(Traffic& traffic, const std::function<void()>& operation) {
  traffic.forget_peaks();
  operation();
  std::lock_guard lock(traffic.objects_mutex);
  return {traffic.most_bytes_in_flight, traffic.most_objects_in_flight};
}

TEST(OverlapBudget, MegabyteObjectsAreHeldToTheByteBudgetAndSmallOnesAreNot) {
  struct Case {
    const char* name;
    int files;
    std::size_t bytes_each;
    std::map<std::string, Peaks> peaks;  // per operation, filled in below
  };
  std::vector<Case> cases = {{"one-mebibyte chunks", 16, static_cast<std::size_t>(MiB), {}},
                             {"small objects", 60, 20000, {}}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFixture peers(5);
    DistantGroup group(peers, delays(5, 10ms));
    Vault vault = group.vault();
    TempDir folder;
    for (int i = 0; i < c.files; ++i) {
      write_text(folder / ("file-" + std::to_string(i)), std::string(c.bytes_each, static_cast<char>('a' + i % 26)));
    }
    std::string id;
    c.peaks["backup"] = peaks_of(*group.traffic, [&] { id = vault.backup({folder.path()})["id"]; });
    TempDir target;
    c.peaks["restore"] = peaks_of(*group.traffic, [&] {
      EXPECT_EQ(vault.restore(id, target / "out")["files"], c.files);
    });
    c.peaks["verify"] = peaks_of(*group.traffic, [&] {
      EXPECT_EQ(vault.verify(id)["minimum_copies"], COPIES);
    });
    for (const auto& [operation, peak] : c.peaks) {
      EXPECT_LE(peak.bytes, BYTES_IN_FLIGHT) << operation;
      EXPECT_GT(peak.objects, 1u) << operation << " overlaps nothing";
    }
  }
  // The budget counts bytes: many small objects are in flight where few large ones are
  // (megabyte chunks: five of a backup, three of a verification, about ten of a restore).
  for (const char* operation : {"backup", "restore", "verify"}) {
    EXPECT_GT(cases[1].peaks[operation].objects, cases[0].peaks[operation].objects) << operation;
  }
}

// Counts the chunks a restore has received but not yet written, writing slowly so that
// fetching runs ahead as far as it may.
class SlowWriter : public Progress {
 public:
  explicit SlowWriter(const Traffic& traffic) : traffic_(traffic) {}
  void start(std::int64_t, std::int64_t) override {}
  void advance(std::int64_t, std::int64_t bytes_done) override {
    int written = static_cast<int>(bytes_done / MiB);
    most_held = std::max(most_held, traffic_.objects_received.load() - written);
    std::this_thread::sleep_for(5ms);
  }
  void finish() override {}

  int most_held = 0;

 private:
  const Traffic& traffic_;
};

TEST(OverlapBudget, FetchedChunksWaitingToBeWrittenStayInTheBudget) {
  PeerFixture peers(5);
  DistantGroup group(peers, delays(5, 0ms));
  Vault vault = group.vault();
  TempDir folder;
  const int files = 48;
  for (int i = 0; i < files; ++i) {
    write_text(folder / ("file-" + std::to_string(i)), std::string(MiB, static_cast<char>('a' + i % 26)));
  }
  std::string id = vault.backup({folder.path()})["id"];
  group.traffic->objects_received = 0;
  SlowWriter writer(*group.traffic);
  TempDir target;
  EXPECT_EQ(vault.restore(id, target / "out", &writer)["files"], files);
  // The window alone would let every chunk arrive before the writer caught up.
  EXPECT_GT(OBJECTS_IN_FLIGHT, static_cast<std::size_t>(files));
  EXPECT_GT(writer.most_held, 1) << "fetching ran ahead of writing";
  EXPECT_LE(static_cast<std::size_t>(writer.most_held) * MiB, BYTES_IN_FLIGHT);
}

// ---------------------------------------------------------------- stopping

// Once `chunks` chunks have been read, holds the backup until the gate holds a request of
// every copy being placed: then exactly those are in flight. Requests the stop, notes what
// had started, and opens the gate.
class StopWithRequestsHeld : public Progress {
 public:
  StopWithRequestsHeld(int chunks, std::int64_t chunk_bytes, std::stop_source& stop,
                       RequestGate& gate, const Traffic& traffic)
      : chunks_(chunks), chunk_bytes_(chunk_bytes), stop_(stop), gate_(gate), traffic_(traffic) {}
  void start(std::int64_t, std::int64_t) override {}
  void advance(std::int64_t, std::int64_t bytes_done) override {
    if (stopped_ || bytes_done < chunks_ * chunk_bytes_) return;
    stopped_ = true;
    all_held = gate_.wait_until_held(COPIES * chunks_);
    in_flight_at_stop = traffic_.in_flight.load();
    stop_.request_stop();
    started_at_stop = traffic_.started.load();
    gate_.open();
  }
  void finish() override {}

  bool all_held = false;
  int in_flight_at_stop = 0;
  int started_at_stop = 0;

 private:
  int chunks_;
  std::int64_t chunk_bytes_;
  std::stop_source& stop_;
  RequestGate& gate_;
  const Traffic& traffic_;
  bool stopped_ = false;
};

std::size_t objects_stored(const PeerFixture& peers) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) count += stored(peers, i, "objects").size();
  return count;
}

// Every copy of the first chunks is held at its status check or its upload when the stop
// comes. Held at the status check, none may begin its upload; held in the upload, each may
// only read it back. Nothing else starts.
TEST(OverlapStop, StopDuringABackupWithManyRequestsInFlightStartsNoMore) {
  constexpr int FILES = 40;
  constexpr std::int64_t FILE_BYTES = 200000;  // one chunk each
  constexpr int STOP_AFTER = 10;               // chunks read when the stop comes
  // All their copies are under way at once: within the chunk window, each peer's request
  // limit and the byte budget.
  static_assert(STOP_AFTER < static_cast<int>(CHUNKS_IN_FLIGHT) && STOP_AFTER <= REQUESTS_PER_PEER);
  static_assert(STOP_AFTER * (FILE_BYTES + MIN_OBJECT) * (1 + COPIES) < static_cast<std::int64_t>(BYTES_IN_FLIGHT));
  struct Case {
    const char* name;
    RequestGate::Holds holds;
    int started_after;     // requests begun after the stop
    std::size_t copies;    // chunk copies on the peers in the end
  };
  const int held = COPIES * STOP_AFTER;
  const std::vector<Case> cases = {
      {"held at the status check", RequestGate::Holds::statuses, 0, 0},
      {"held in the upload", RequestGate::Holds::uploads, held, static_cast<std::size_t>(held)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFixture peers(5);
    DistantGroup group(peers, delays(5, 0ms));
    auto gate = std::make_shared<RequestGate>(c.holds);
    for (const auto& client : group.clients) client->hold_at(gate);
    Vault vault = group.vault();
    TempDir folder;
    for (int i = 0; i < FILES; ++i) {
      write_text(folder / ("file-" + std::to_string(i)), std::string(FILE_BYTES, 'f'));
    }
    std::stop_source stop;
    StopWithRequestsHeld progress(STOP_AFTER, FILE_BYTES, stop, *gate, *group.traffic);

    bool interrupted = false;
    try {
      vault.backup({folder.path()}, &progress, stop.get_token());
    } catch (const Interrupted&) {
      interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(progress.all_held);
    EXPECT_EQ(progress.in_flight_at_stop, held);
    EXPECT_EQ(group.traffic->started.load() - progress.started_at_stop, c.started_after);
    EXPECT_EQ(objects_stored(peers), c.copies);
    EXPECT_EQ(manifests_stored(peers), 0u);
    EXPECT_EQ(group.traffic->in_flight.load(), 0);
  }
}

// ---------------------------------------------------------------- one at a time

TEST(OverlapSequential, AClientThatCannotShareGetsOneRequestAtATime) {
  PeerFixture peers(4);
  DistantGroup group(peers, delays(4, 0ms), /*concurrent=*/false);
  Vault vault = group.vault();
  TempDir folder;
  for (int i = 0; i < 5; ++i) write_text(folder / ("file-" + std::to_string(i)), std::string(MiB + 7, 'q'));
  Json manifest = vault.backup({folder.path()});
  std::string id = manifest["id"];
  TempDir target;
  EXPECT_EQ(vault.restore(id, target / "out")["files"], 5);
  Json report = vault.verify(id, true);
  EXPECT_EQ(report["minimum_copies"], 3);
  EXPECT_EQ(vault.snapshots().size(), 1u);
  EXPECT_EQ(group.traffic->most_in_flight.load(), 1);
}

}  // namespace
}  // namespace zelvo::testing
