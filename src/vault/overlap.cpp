#include "vault/overlap.h"

#include <algorithm>
#include <utility>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

// The state of one walk over an order of peers. Every position before `next` has been
// started, so once none is in flight the outcomes can be read in walk order.
struct Walk {
  enum class Outcome { pending, accepted, passed, ended };

  std::vector<std::size_t> order;
  std::size_t wanted;
  std::size_t parallel;
  Overlap::Attempt attempt;
  Overlap::Finish finish;

  std::mutex mutex;
  std::vector<Outcome> outcomes;
  std::vector<std::exception_ptr> errors;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::size_t accepted = 0;
  bool halted = false;
  bool finished = false;

  // What a one-by-one walk would have ended with, read from the outcomes in walk order.
  void resolve() {
    // No attempt follows, and what it holds (a payload) is freed before the walk reports.
    attempt = nullptr;
    std::vector<std::size_t> accepting;
    for (std::size_t position = 0; position < next; ++position) {
      switch (outcomes[position]) {
        case Outcome::accepted:
          accepting.push_back(order[position]);
          if (accepting.size() == wanted) return finish(std::move(accepting), nullptr);
          break;
        case Outcome::ended:
          return finish(std::move(accepting), errors[position]);
        case Outcome::passed:
        case Outcome::pending:
          break;
      }
    }
    finish(std::move(accepting), nullptr);
  }
};

std::vector<std::size_t> every_peer(std::size_t count) {
  std::vector<std::size_t> peers(count);
  for (std::size_t i = 0; i < count; ++i) peers[i] = i;
  return peers;
}

// Both kinds mean the copy is not usable, as does a payload too short to hold a nonce.
template <typename Action>
bool authentic(Action action) {
  try {
    action();
    return true;
  } catch (const PeerError&) {
  } catch (const AuthenticationFailure&) {
  } catch (const InvalidInput&) {
  }
  return false;
}

// Each copy tried at once holds a body as large as the object, received or read back.
std::size_t placement_charge(std::size_t payload) { return payload * (1 + COPIES); }
// The body being received and the plaintext decrypted from it.
std::size_t fetch_charge(std::size_t expected) { return expected * 2; }
// A body from every peer at once, and a plaintext beside them: the copies arrive, and are
// decrypted, at different moments. A repair holds the source and its read-backs.
std::size_t examination_charge(std::size_t expected, std::size_t peers) {
  return std::max(expected * (peers + 1), placement_charge(expected));
}

bool any_sequential(const std::vector<ClientPtr>& peers) {
  return std::any_of(peers.begin(), peers.end(), [](const ClientPtr& peer) {
    return !peer->carries_concurrent_requests();
  });
}

}  // namespace

std::size_t stored_size(std::int64_t plaintext_bytes) {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, plaintext_bytes) + MIN_OBJECT);
}

std::vector<std::size_t> placement_order(const std::vector<ClientPtr>& peers,
                                         std::string_view object_id) {
  std::vector<std::pair<Digest, std::size_t>> ranked;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ranked.emplace_back(sha256(std::string(object_id) + peers[i]->id()), i);
  }
  // Digest is an array of unsigned bytes, so its ordering is the unsigned byte order.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::size_t> order;
  for (const auto& entry : ranked) order.push_back(entry.second);
  return order;
}

std::vector<std::size_t> fetch_order(const std::vector<ClientPtr>& peers,
                                     const std::vector<std::string>& recorded) {
  std::vector<std::size_t> order;
  std::vector<bool> placed(peers.size(), false);
  for (const std::string& id : recorded) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!placed[i] && peers[i]->id() == id) {
        order.push_back(i);
        placed[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }
  return order;
}

Overlap::Overlap(const Vault& vault, std::stop_token stop)
    : vault_(vault),
      stop_(std::move(stop)),
      sequential_(any_sequential(vault.peers())),
      max_workers_(std::clamp<std::size_t>(vault.peers().size() * REQUESTS_PER_PEER, 1,
                                           REQUESTS_IN_FLIGHT)),
      busy_(vault.peers().size(), 0) {}

Overlap::~Overlap() {
  dropping_.request_stop();
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  closing_ = true;
  queued_.notify_all();
  lock.unlock();
  for (std::thread& worker : workers_) worker.join();
}

void Overlap::check_going() const {
  if (stop_.stop_requested() || dropping_.stop_requested()) throw Interrupted();
}

bool Overlap::store_on(std::size_t peer, const std::string& kind, const std::string& object_id,
                       BytesView payload) const {
  const ClientPtr& client = vault_.peers()[peer];
  try {
    client->status();
    // An upload is the costly step; a stopped operation does not begin one.
    check_going();
    client->put(kind, object_id, payload);
    return true;
  } catch (const PeerError&) {
    return false;
  }
}

Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Reservation::~Reservation() { give_back(); }

void Reservation::keep(std::size_t bytes) {
  if (!owner_ || bytes >= bytes_) return;
  owner_->release(bytes_ - bytes);
  bytes_ = bytes;
}

void Reservation::give_back() {
  if (owner_) owner_->release(bytes_);
  owner_ = nullptr;
  bytes_ = 0;
}

std::size_t Overlap::budgeted(std::size_t bytes) const {
  return sequential_ ? 0 : std::min(bytes, BYTES_IN_FLIGHT);
}

Reservation Overlap::reserve(std::size_t bytes) {
  bytes = budgeted(bytes);
  if (bytes == 0) return {};
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this, bytes] { return unreserved_ >= bytes; });
  unreserved_ -= bytes;
  return Reservation(*this, bytes);
}

bool Overlap::may_fetch_ahead(std::size_t ahead, std::size_t expected_size) {
  if (ahead >= window()) return false;
  if (ahead == 0) return true;
  std::size_t bytes = budgeted(fetch_charge(expected_size));
  std::lock_guard lock(mutex_);
  return unreserved_ >= bytes;
}

void Overlap::release(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  unreserved_ += bytes;
  released_.notify_all();
}

void Overlap::on_peer(std::size_t peer, std::function<void()> task) {
  if (sequential_) return task();
  std::lock_guard lock(mutex_);
  queue_.push_back({peer, std::move(task)});
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  }
  // One sleeper is enough: a worker that finishes a request looks for the next one itself.
  queued_.notify_one();
}

void Overlap::work() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    auto runnable = std::find_if(queue_.begin(), queue_.end(), [this](const Queued& queued) {
      return busy_[queued.peer] < REQUESTS_PER_PEER;
    });
    if (runnable == queue_.end()) {
      ++idle_;
      queued_.wait(lock);
      --idle_;
      continue;
    }
    std::size_t peer = runnable->peer;
    std::function<void()> task = std::move(runnable->task);
    queue_.erase(runnable);
    ++busy_[peer];
    ++running_;
    lock.unlock();
    task();
    // What the task holds may be the last share of a budget reservation, which gives itself
    // back under this lock: it goes before the lock is taken again.
    task = nullptr;
    lock.lock();
    --busy_[peer];
    --running_;
    if (running_ == 0 && queue_.empty()) drained_.notify_all();
  }
}

void Overlap::first_accepting(std::vector<std::size_t> order, std::size_t wanted,
                              Attempt attempt, Finish finish) {
  auto walk = std::make_shared<Walk>();
  walk->outcomes.assign(order.size(), Walk::Outcome::pending);
  walk->errors.assign(order.size(), nullptr);
  walk->order = std::move(order);
  walk->wanted = wanted;
  walk->parallel = sequential_ ? 1 : std::max<std::size_t>(1, wanted);
  walk->attempt = std::move(attempt);
  walk->finish = std::move(finish);

  // Starts what the walk may start now, or resolves it once nothing is left in flight.
  // Never called with the walk's lock held, since a sequential start runs at once.
  struct Pump {
    Overlap* overlap;
    std::shared_ptr<Walk> walk;
    void operator()() const {
      std::vector<std::size_t> starting;
      bool resolve = false;
      {
        std::lock_guard lock(walk->mutex);
        while (!walk->halted && walk->accepted + walk->in_flight < walk->wanted &&
               walk->in_flight < walk->parallel && walk->next < walk->order.size()) {
          starting.push_back(walk->next++);
          ++walk->in_flight;
        }
        if (walk->in_flight == 0 && !walk->finished) {
          walk->finished = true;
          resolve = true;
        }
      }
      if (resolve) return walk->resolve();
      for (std::size_t position : starting) {
        overlap->on_peer(walk->order[position], [*this, position] { attempt(position); });
      }
    }
    void attempt(std::size_t position) const {
      Walk::Outcome outcome;
      std::exception_ptr error;
      try {
        overlap->check_going();
        outcome = walk->attempt(walk->order[position]) ? Walk::Outcome::accepted
                                                        : Walk::Outcome::passed;
      } catch (...) {
        outcome = Walk::Outcome::ended;
        error = std::current_exception();
      }
      {
        std::lock_guard lock(walk->mutex);
        walk->outcomes[position] = outcome;
        walk->errors[position] = error;
        --walk->in_flight;
        if (outcome == Walk::Outcome::accepted) ++walk->accepted;
        if (outcome == Walk::Outcome::ended) walk->halted = true;
      }
      (*this)();
    }
  };
  Pump{this, std::move(walk)}();
}

std::future<std::vector<std::string>> Overlap::place(std::string kind, std::string object_id,
                                                     std::shared_ptr<const Bytes> payload) {
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = promise->get_future();
  const std::vector<ClientPtr>& peers = vault_.peers();
  auto reserved = std::make_shared<Reservation>(reserve(placement_charge(payload->size())));
  first_accepting(
      placement_order(peers, object_id), static_cast<std::size_t>(COPIES),
      [this, kind, object_id, payload](std::size_t peer) {
        return store_on(peer, kind, object_id, *payload);
      },
      [&peers, promise, reserved](std::vector<std::size_t> accepted, std::exception_ptr ended) {
        *reserved = Reservation();
        if (ended) return promise->set_exception(ended);
        if (accepted.size() < static_cast<std::size_t>(COPIES)) {
          return promise->set_exception(std::make_exception_ptr(
              PeerError("Backup incomplete: three verified peer copies are required")));
        }
        std::vector<std::string> ids;
        for (std::size_t peer : accepted) ids.push_back(peers[peer]->id());
        promise->set_value(std::move(ids));
      });
  return result;
}

std::future<Fetched> Overlap::fetch(std::string kind, std::string object_id, std::string context,
                                    std::size_t expected_size, const std::vector<std::string>& recorded) {
  auto promise = std::make_shared<std::promise<Fetched>>();
  auto result = promise->get_future();
  auto reserved = std::make_shared<Reservation>(reserve(fetch_charge(expected_size)));
  // One attempt at a time, so the one that accepts is the last to write here.
  auto found = std::make_shared<Bytes>();
  first_accepting(
      fetch_order(vault_.peers(), recorded), 1,
      [this, kind, object_id, context, found](std::size_t peer) {
        return authentic([&] {
          *found = vault_.decrypt(vault_.peers()[peer]->get(kind, object_id), context);
        });
      },
      [promise, found, reserved](std::vector<std::size_t> accepted, std::exception_ptr ended) {
        if (ended || accepted.empty()) {
          // The body and any plaintext are gone before the budget is given back.
          found->clear();
          found->shrink_to_fit();
          *reserved = Reservation();
        }
        if (ended) return promise->set_exception(ended);
        if (accepted.empty()) {
          return promise->set_exception(std::make_exception_ptr(
              PeerError("No available, authentic copy of a required object")));
        }
        // The body is freed; the plaintext keeps its share until the caller drops it.
        reserved->keep(found->size());
        promise->set_value(Fetched{std::move(*found), std::move(*reserved)});
      });
  return result;
}

namespace {

// The repair source is the copy of the last good peer in vault order, as if examined one
// by one; only that copy is kept.
struct Examination {
  std::mutex mutex;
  std::optional<Bytes> source;
  std::size_t source_peer = 0;
  std::promise<Examined> promise;
  Reservation reserved;

  void succeed(std::size_t copies) {
    settle();
    promise.set_value({static_cast<int>(copies)});
  }
  void fail(std::exception_ptr error) {
    settle();
    promise.set_exception(error);
  }
  // The source copy is the last buffer the examination holds.
  void settle() {
    source.reset();
    reserved = Reservation();
  }

  void keep(std::size_t peer, Bytes payload) {
    std::lock_guard lock(mutex);
    if (source && source_peer > peer) return;
    source = std::move(payload);
    source_peer = peer;
  }
};

}  // namespace

std::future<Examined> Overlap::examine(std::string kind, std::string object_id,
                                       std::string context, bool repair,
                                       std::size_t expected_size) {
  auto examination = std::make_shared<Examination>();
  auto result = examination->promise.get_future();
  const std::vector<ClientPtr>& peers = vault_.peers();
  examination->reserved = reserve(examination_charge(expected_size, peers.size()));
  auto add_copies = [this, &peers, kind, object_id, examination](std::vector<std::size_t> good) {
    std::vector<std::size_t> lacking;
    for (std::size_t peer = 0; peer < peers.size(); ++peer) {
      if (!std::binary_search(good.begin(), good.end(), peer)) lacking.push_back(peer);
    }
    std::size_t missing = static_cast<std::size_t>(COPIES) - good.size();
    first_accepting(
        std::move(lacking), missing,
        [this, kind, object_id, examination](std::size_t peer) {
          return store_on(peer, kind, object_id, *examination->source);
        },
        [examination, good = good.size()](std::vector<std::size_t> added, std::exception_ptr ended) {
          if (ended) return examination->fail(ended);
          examination->succeed(good + added.size());
        });
  };
  first_accepting(
      every_peer(peers.size()), peers.size(),
      [this, &peers, kind, object_id, context, examination](std::size_t peer) {
        return authentic([&] {
          Bytes payload = peers[peer]->get(kind, object_id);
          vault_.decrypt(payload, context);
          examination->keep(peer, std::move(payload));
        });
      },
      [repair, examination, add_copies](std::vector<std::size_t> good, std::exception_ptr ended) {
        if (ended) return examination->fail(ended);
        bool repairable = repair && examination->source && good.size() < static_cast<std::size_t>(COPIES);
        if (!repairable) return examination->succeed(good.size());
        add_copies(std::move(good));
      });
  return result;
}

std::future<std::optional<std::vector<std::string>>> Overlap::catalogue(std::size_t peer) {
  using Catalogue = std::optional<std::vector<std::string>>;
  auto promise = std::make_shared<std::promise<Catalogue>>();
  auto result = promise->get_future();
  auto ids = std::make_shared<std::vector<std::string>>();
  first_accepting(
      {peer}, 1,
      [this, ids](std::size_t peer) {
        try {
          *ids = vault_.peers()[peer]->snapshots();
          return true;
        } catch (const PeerError&) {
          return false;
        }
      },
      [promise, ids](std::vector<std::size_t> accepted, std::exception_ptr ended) {
        if (ended) return promise->set_exception(ended);
        promise->set_value(accepted.empty() ? Catalogue() : Catalogue(std::move(*ids)));
      });
  return result;
}

}  // namespace zelvo
