#include "service/local_relay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/crypto.h"

namespace zelvo {

namespace {

using Clock = std::chrono::steady_clock;

// 48 hex digits: not guessable, so only the poll that took an exchange can answer it.
constexpr std::size_t ID_BYTES = 24;

struct Exchange {
  std::string id;
  RelayExchange record;  // what a poll hands on is moved out; the target stays
  bool handed = false;   // taken by a poll, so only a respond can end it well
  std::optional<RelayAnswer> answer;
  std::condition_variable answered;
};

struct Target {
  std::deque<std::shared_ptr<Exchange>> queue;  // oldest first, not yet handed to a poll
  std::optional<Clock::time_point> last_poll;
  std::size_t held_polls = 0;
  std::condition_variable arrival;
};

Json packet_of(Exchange& exchange) {
  Json packet = Json::object();
  packet["id"] = exchange.id;
  packet["method"] = std::move(exchange.record.method);
  packet["path"] = std::move(exchange.record.path);
  packet["proof"] = std::move(exchange.record.proof);
  packet["body"] = std::move(exchange.record.body);
  return packet;
}

}  // namespace

struct LocalRelay::State {
  explicit State(RelayTiming timing) : timing(timing) {}

  // A target with a poll held right now is present whatever the window.
  bool present(const Target& target, Clock::time_point now) const {
    return target.held_polls > 0 || (target.last_poll && now - *target.last_poll < timing.presence_window);
  }

  // An exchange given up on: no poll takes it and no respond reaches it afterwards.
  void withdraw(const Exchange& exchange, Target& target) {
    exchanges.erase(exchange.id);
    if (exchange.handed) return;
    auto queued = std::find_if(target.queue.begin(), target.queue.end(),
                               [&](const auto& waiting) { return waiting.get() == &exchange; });
    if (queued != target.queue.end()) target.queue.erase(queued);
  }

  const RelayTiming timing;
  std::mutex mutex;
  bool closed = false;
  // Only devices that have polled have an entry, so requests to made-up targets leave nothing.
  std::unordered_map<std::string, Target> targets;
  // Exchanges still waiting for their answer, by id; answered or withdrawn ones leave.
  std::unordered_map<std::string, std::shared_ptr<Exchange>> exchanges;
  std::condition_variable polls_held;
};

LocalRelay::LocalRelay(RelayTiming timing) : state_(std::make_unique<State>(timing)) {}

LocalRelay::~LocalRelay() = default;

std::variant<RelayAnswer, RelayFailure> LocalRelay::request(RelayExchange record, Clock::time_point deadline) {
  auto exchange = std::make_shared<Exchange>();
  exchange->id = random_hex(ID_BYTES);
  exchange->record = std::move(record);
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return RelayFailure::closing;
  const auto found = s.targets.find(exchange->record.target);
  if (found == s.targets.end() || !s.present(found->second, Clock::now())) return RelayFailure::target_absent;
  Target& target = found->second;
  s.exchanges.emplace(exchange->id, exchange);
  target.queue.push_back(exchange);
  target.arrival.notify_one();
  exchange->answered.wait_until(lock, deadline, [&] { return exchange->answer || s.closed; });
  if (exchange->answer) return std::move(*exchange->answer);
  s.withdraw(*exchange, target);
  return s.closed ? RelayFailure::closing : RelayFailure::no_answer;
}

std::optional<Json> LocalRelay::poll(const std::string& device, std::chrono::milliseconds hold) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return std::nullopt;
  Target& target = s.targets[device];
  const auto now = Clock::now();
  target.last_poll = now;
  if (target.queue.empty()) {
    ++target.held_polls;
    s.polls_held.notify_all();
    target.arrival.wait_until(lock, now + hold, [&] { return s.closed || !target.queue.empty(); });
    --target.held_polls;
  }
  if (s.closed || target.queue.empty()) return std::nullopt;
  const std::shared_ptr<Exchange> exchange = std::move(target.queue.front());
  target.queue.pop_front();
  exchange->handed = true;
  return packet_of(*exchange);
}

bool LocalRelay::respond(const std::string& device, const std::string& id, RelayAnswer answer) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return false;
  const auto found = s.exchanges.find(id);
  if (found == s.exchanges.end()) return false;
  const std::shared_ptr<Exchange> exchange = found->second;
  if (exchange->record.target != device || !exchange->handed) return false;
  exchange->answer = std::move(answer);
  s.exchanges.erase(found);
  exchange->answered.notify_one();
  return true;
}

void LocalRelay::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.closed = true;
  for (auto& [device, target] : s.targets) target.arrival.notify_all();
  for (auto& [id, exchange] : s.exchanges) exchange->answered.notify_all();
  s.polls_held.notify_all();
}

bool LocalRelay::wait_for_held_polls(const std::string& device, std::size_t count,
                                     std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.polls_held.wait_for(lock, limit, [&] {
    const auto found = s.targets.find(device);
    return found != s.targets.end() && found->second.held_polls >= count;
  });
}

std::unique_ptr<Relay> make_local_relay(RelayTiming timing) { return std::make_unique<LocalRelay>(timing); }

}  // namespace zelvo
