// Bounded overlap of one vault operation's peer requests: the one place where the vault
// talks to several peers, and to one peer several times, at once. Every combination it
// offers gives exactly the result, and the first error, of walking the peers one request
// at a time; only the waiting overlaps. At most REQUESTS_PER_PEER requests go to any one
// peer at a time. When any peer's client cannot carry concurrent requests, everything runs
// on the caller's thread, one request at a time, in walk order.
//
// An Overlap belongs to one operation and must outlive every result it hands out being
// waited for; its destructor waits for the requests still running (each is bounded by the
// client's timeouts) and drops those not yet started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/interrupt.h"
#include "peer/peer_client.h"
#include "vault/vault.h"

namespace zelvo {

// A storage peer is somebody's personal computer whose server gives every connection a
// thread and admits 32 at once from one address. Half of that leaves room for the owner's
// other computers behind the same address (a household's router), and most of these
// requests are status checks, small reads and misses that cost the peer a file lookup; the byte budget below keeps the megabyte
// transfers among them to a handful. This limit is what bounds a restore across a long
// round trip: a fetch asks the peers its manifest records first, and the first of those holds
// a third of the chunks.
inline constexpr int REQUESTS_PER_PEER = 16;
// Requests (each a thread with a connection) one operation runs at once over all its peers:
// each peer's full share in a vault of up to six peers, and a bound on the owner's threads
// in larger ones.
inline constexpr std::size_t REQUESTS_IN_FLIGHT = 96;
// Objects an operation keeps in flight ahead of the one it waits for: enough to keep the
// peers busy across a long round trip when objects are small. A backup's chunk goes to
// three peers at once, so fewer chunks fill the same number of requests.
inline constexpr std::size_t OBJECTS_IN_FLIGHT = 64;
inline constexpr std::size_t CHUNKS_IN_FLIGHT = 24;
// What the objects in flight may hold at once: payloads, the bodies being downloaded or
// read back, and the plaintexts decrypted from them until the caller drops them. Small
// objects fill the windows above; megabyte ones are held to this: five chunks of a backup,
// three of a verification, or ten to twenty of a restore (ten arriving, twenty waiting to be
// written, when each holds only its plaintext). With the twenty-odd mebibytes the process
// needs anyway and the allocator's slack, an operation then peaks near 50 MiB, under 64 MiB
// whatever the size of the files.
inline constexpr std::size_t BYTES_IN_FLIGHT = static_cast<std::size_t>(20 * MiB);
// A snapshot catalogue's size is known only once it has arrived; most are far smaller than
// a chunk, so each is budgeted as one.
inline constexpr std::size_t EXPECTED_CATALOGUE_SIZE = static_cast<std::size_t>(CHUNK_SIZE);

// Runs `work`, whose later steps start while earlier ones are still in flight. When it fails,
// `settle_earlier` waits for the earlier steps and throws the first of their failures: that
// is the failure a step-by-step run would have met first, and the work's own stands only when
// they all succeed. A stop ends the work at once.
template <typename Work, typename SettleEarlier>
void earlier_failures_first(Work&& work, SettleEarlier&& settle_earlier) {
  try {
    work();
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    settle_earlier();
    throw;
  }
}

// The stored size of an object holding `plaintext_bytes`: nonce, ciphertext and tag.
std::size_t stored_size(std::int64_t plaintext_bytes);

// The order in which an object's copies are placed: peers (vault indices) by SHA-256 of
// the object id followed by the peer id, ascending as unsigned bytes.
std::vector<std::size_t> placement_order(const std::vector<ClientPtr>& peers,
                                         std::string_view object_id);

// How many copies of one object were authentic after an examination and its repair.
struct Examined {
  int copies = 0;
};

// The order in which a fetch asks peers (vault indices) for an object: the peers its manifest
// entry records, in that order and each once, leaving out ids no longer in the vault; then
// every other peer in vault order. A copy is where its record says, unless a repair or a
// change of peers moved it, so the record saves the misses of a walk in vault order.
std::vector<std::size_t> fetch_order(const std::vector<ClientPtr>& peers,
                                     const std::vector<std::string>& recorded);

class Overlap;

// A share of an operation's byte budget, given back when it goes.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Gives back all but `bytes` of the share.
  void keep(std::size_t bytes);

 private:
  friend class Overlap;  // the only maker of shares: it has taken them from its budget
  Reservation(Overlap& owner, std::size_t bytes) : owner_(&owner), bytes_(bytes) {}
  void give_back();

  Overlap* owner_ = nullptr;
  std::size_t bytes_ = 0;
};

// A fetched plaintext and its share of the budget, held until the caller drops it: what
// waits to be written counts as much as what is still arriving.
struct Fetched {
  Bytes plaintext;
  Reservation held;
};

class Overlap {
 public:
  // An attempt on one peer (a vault index): returns true when the peer accepts, false to go
  // on to the next peer, and throws to end the walk with that error.
  using Attempt = std::function<bool(std::size_t peer)>;
  // Receives the accepting peers in walk order, and the error that ended the walk, if any.
  using Finish = std::function<void(std::vector<std::size_t> accepted, std::exception_ptr ended)>;

  explicit Overlap(const Vault& vault, std::stop_token stop = {});
  ~Overlap();
  Overlap(const Overlap&) = delete;
  Overlap& operator=(const Overlap&) = delete;

  // Objects (and a backup's chunks) an operation may keep in flight: 1 when sequential.
  std::size_t window() const { return sequential_ ? 1 : OBJECTS_IN_FLIGHT; }
  std::size_t chunk_window() const { return sequential_ ? 1 : CHUNKS_IN_FLIGHT; }

  // Walks order, up to `wanted` attempts at once, until `wanted` peers have accepted. The
  // accepting peers are exactly those a one-by-one walk would accept, and a walk ended by an
  // error ends with the error that walk would have met first.
  void first_accepting(std::vector<std::size_t> order, std::size_t wanted, Attempt attempt,
                       Finish finish);

  // Each of place, fetch and examine first waits until BYTES_IN_FLIGHT has room for what
  // the object will hold (`expected_size` is the stored size it is expected to have), so
  // call them from the operation's own thread, never from a result's continuation.

  // The ids of the first COPIES peers of the object's placement order that take a verified
  // copy, in that order; PeerError "Backup incomplete: ..." when fewer do.
  std::future<std::vector<std::string>> place(std::string kind, std::string object_id,
                                              std::shared_ptr<const Bytes> payload);
  // The plaintext of the first authentic copy, asking the peers in fetch_order.
  std::future<Fetched> fetch(std::string kind, std::string object_id, std::string context,
                             std::size_t expected_size, const std::vector<std::string>& recorded = {});
  // Whether a caller with `ahead` fetches not yet taken may start another of that size:
  // the window has room and so has the budget. It never waits for the budget, since what
  // holds it may be plaintexts only the caller can give back; with nothing ahead, the whole
  // budget is the caller's.
  bool may_fetch_ahead(std::size_t ahead, std::size_t expected_size);
  // Asks every peer for the object at once and, with repair, adds copies in vault order on
  // peers without one until COPIES are authentic.
  std::future<Examined> examine(std::string kind, std::string object_id, std::string context,
                                bool repair, std::size_t expected_size);
  // One peer's snapshot catalogue, or nothing when the peer fails with PeerError.
  std::future<std::optional<std::vector<std::string>>> catalogue(std::size_t peer);

 private:
  friend class Reservation;

  struct Queued {
    std::size_t peer;
    std::function<void()> task;
  };

  // Waits until the byte budget has room and takes `bytes` of it (all of it, for an object
  // larger than the budget). One request at a time takes nothing.
  Reservation reserve(std::size_t bytes);
  std::size_t budgeted(std::size_t bytes) const;
  void release(std::size_t bytes);
  // Runs task on a lane of the peer; never blocks the caller (unless sequential).
  void on_peer(std::size_t peer, std::function<void()> task);
  void work();
  // Throws Interrupted once the operation is stopped or the overlap is being dropped.
  void check_going() const;
  // Status, then upload and read-back; false when the peer fails with PeerError.
  bool store_on(std::size_t peer, const std::string& kind, const std::string& object_id,
                BytesView payload) const;

  const Vault& vault_;
  std::stop_token stop_;
  std::stop_source dropping_;
  bool sequential_;
  std::size_t max_workers_;

  std::mutex mutex_;
  std::condition_variable queued_;   // workers wait here for requests
  std::condition_variable drained_;  // the destructor waits here for the last one to end
  std::deque<Queued> queue_;
  std::vector<int> busy_;  // requests running per peer
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  std::size_t unreserved_ = BYTES_IN_FLIGHT;
  std::condition_variable released_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zelvo
