/*
 * Plays the target's side of a relayed exchange and builds the requester's side. Worker threads
 * poll the service, answer each packet from bodies prepared beforehand, and post the result back,
 * noting times and failures as they go. Those notes are shared with the measuring thread, the
 * marks and the first failure text each under a lock of its own. A deployment owns the serve
 * processes and their pollers, and ends them in a fixed order: ask the pollers to stop, stop the
 * processes, join the threads.
 */
#include "relay_rig.h"

#include <chrono>

#include "common/errors.h"

namespace zelvo::bench {

namespace {

constexpr std::chrono::milliseconds POLL_TIMEOUT{20000};  // beyond the service's longest hold
// After a failed poll, as the agent does (shorter: a bench has no one to spare the service for).
constexpr std::chrono::milliseconds RETRY_PAUSE{200};
// The pauses alone give a target 200 x 50 ms = 10 s to appear; the time of the exchanges comes on
// top.
constexpr std::chrono::milliseconds PRESENCE_PAUSE{50};
constexpr int PRESENCE_TRIES = 200;

std::string quoted(const std::string& text) { return write_json(Json(text), JsonForm::compact); }

}  // namespace

// The workers start inside the constructor, so whatever work() reads must be initialised before
// this body runs.
TargetPoller::TargetPoller(LoopbackOrigin service, BenchDevice target, const TargetAnswers& answers, int workers)
    : service_(service), target_(std::move(target)), answers_(answers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TargetPoller::~TargetPoller() {
  request_stop();
  join();
}

// The joinable check allows a second call: finish() joins first, and the destructor then joins
// again.
void TargetPoller::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::string TargetPoller::first_failure() const {
  std::lock_guard lock(failure_lock_);
  return first_failure_;
}

std::optional<AnswerMarks> TargetPoller::last_answer() const {
  std::lock_guard lock(marks_lock_);
  return last_answer_;
}

void TargetPoller::note_failure(const std::string& message) {
  failures_++;
  std::lock_guard lock(failure_lock_);
  if (first_failure_.empty()) first_failure_ = message;
}

// The stop flag is read between polls, not during one, so a worker inside a held poll leaves when
// the poll is answered, fails or times out.
void TargetPoller::work() {
  while (!stop_) {
    try {
      const LoopbackAnswer polled = post_json(service_, "/api/relay/poll", "{}", target_.credential, POLL_TIMEOUT);
      // Taken before the JSON is parsed, so that parsing a large packet counts as the poller's
      // time and not as the service's.
      const auto polled_at = std::chrono::steady_clock::now();
      if (polled.status != 200) {
        if (!stop_) note_failure("poll answered " + std::to_string(polled.status) + ": " + polled.body.substr(0, 200));
        std::this_thread::sleep_for(RETRY_PAUSE);
        continue;
      }
      const Json reply = parse_json(polled.body);
      const auto packet = reply.find("packet");
      // A 200 without a packet object is a poll that ended empty: no failure, and the next poll
      // follows without a pause. What answer() throws is counted below like a failed poll.
      if (packet != reply.end() && packet->is_object()) answer(*packet, polled_at);
    } catch (const std::exception& error) {
      // Once stopping, the service going away is expected.
      if (!stop_) note_failure(error.what());
      std::this_thread::sleep_for(RETRY_PAUSE);
    }
  }
}

void TargetPoller::answer(const Json& packet, std::chrono::steady_clock::time_point polled) {
  const std::string method = packet.value("method", "");
  const std::string path = packet.value("path", "");
  int status = 200;
  std::string_view body = answers_.small_body;
  // The base64 text is compared as it came, without decoding. A missing, non-string or altered
  // body is answered with 400, which the requester's side then counts apart from the stored ones.
  if (method == "PUT") {
    const auto sent = packet.find("body");
    const bool intact =
        sent != packet.end() && sent->is_string() && sent->get_ref<const std::string&>() == answers_.put_body;
    status = intact ? 201 : 400;
    body = intact ? TargetAnswers::STORED : "";
  } else if (path == TargetAnswers::LARGE_PATH) {
    body = answers_.large_body;
  }
  // The body goes between the quotes unescaped, so it must be text that JSON needs no escapes for,
  // as base64 is. The id is echoed as the JSON value it arrived as; a packet without one throws.
  const std::string before = "{\"id\":" + write_json(packet.at("id"), JsonForm::compact) +
                             ",\"status\":" + std::to_string(status) + ",\"body\":\"";
  const std::string_view after = "\"}";
  // Must equal the bytes sent after the head, so a piece added to the exchange below has to be
  // added here too.
  const std::size_t length = before.size() + body.size() + after.size();
  const std::string head = post_json_head(service_, "/api/relay/respond", length, target_.credential);
  const auto responding = std::chrono::steady_clock::now();
  const LoopbackAnswer responded = exchange(service_, {head, before, body, after});
  {
    // Marks are kept even when the respond is refused. With several workers, the one that finishes
    // last overwrites the others.
    std::lock_guard lock(marks_lock_);
    last_answer_ = AnswerMarks{polled, responding, std::chrono::steady_clock::now()};
  }
  if (responded.status != 200) {
    note_failure("respond answered " + std::to_string(responded.status) + ": " + responded.body.substr(0, 200));
    return;
  }
  responded_++;
}

RelayDeployment::RelayDeployment(const std::string& database, int processes, const std::filesystem::path& logs) {
  for (int i = 0; i < processes; ++i) processes_.push_back(std::make_unique<ServeProcess>(database, logs));
}

RelayDeployment::~RelayDeployment() { finish(); }

LoopbackOrigin RelayDeployment::requests_to() const { return LoopbackOrigin::parse(processes_.front()->url()); }
LoopbackOrigin RelayDeployment::polls_from() const { return LoopbackOrigin::parse(processes_.back()->url()); }

void RelayDeployment::start_pollers(const BenchDevice& target, const TargetAnswers& answers, int workers) {
  pollers_.push_back(std::make_unique<TargetPoller>(polls_from(), target, answers, workers));
}

std::vector<std::int64_t> RelayDeployment::peak_resident_bytes() const {
  std::vector<std::int64_t> peaks;
  for (const auto& process : processes_) peaks.push_back(process->peak_resident_bytes());
  return peaks;
}

// Stopping is requested first so that polls broken by the dying processes are not noted as
// failures. The processes go before the join because their end releases held polls; joining first
// could wait out a whole hold.
void RelayDeployment::finish() {
  for (const auto& poller : pollers_) poller->request_stop();
  for (const auto& process : processes_) process->stop();
  for (const auto& poller : pollers_) poller->join();
}

// Picks the packet that was polled last, not the one answered last, and gives nothing until some
// poller has answered.
std::optional<AnswerMarks> RelayDeployment::last_answer() const {
  std::optional<AnswerMarks> latest;
  for (const auto& poller : pollers_) {
    const auto marks = poller->last_answer();
    if (marks && (!latest || marks->polled > latest->polled)) latest = marks;
  }
  return latest;
}

// The count sums all pollers, but the text comes from the first poller in start order that has
// one, which need not be the earliest failure.
std::string RelayDeployment::poller_failures() const {
  std::int64_t count = 0;
  std::string first;
  for (const auto& poller : pollers_) {
    count += poller->failures();
    if (first.empty()) first = poller->first_failure();
  }
  return count == 0 ? "" : std::to_string(count) + " poller failures (first: " + first + ")";
}

// The proof covers the raw payload while the body is sent as given, so the caller must pass
// matching forms, such as bytes and their base64. Target, method and path are escaped here; the
// body is not.
RelayRequest relay_request(const LoopbackOrigin& service, const BenchDevice& requester, const std::string& target,
                           const std::string& method, const std::string& path, BytesView payload,
                           std::string_view body) {
  const Json proof = proof_record(requester, target, method, path, payload);
  RelayRequest request;
  request.before_body = "{\"target\":" + quoted(target) + ",\"method\":" + quoted(method) +
                        ",\"path\":" + quoted(path) + ",\"proof\":" + write_json(proof, JsonForm::compact) +
                        ",\"body\":\"";
  request.body = body;
  const std::size_t length = request.before_body.size() + body.size() + RelayRequest::AFTER_BODY.size();
  request.head = post_json_head(service, "/api/relay/request", length, requester.credential);
  return request;
}

// For anything but a 200 from the service, the target's status and body keep their defaults. A 501
// throws instead, which ends wait_until_present at once rather than after all its tries.
RelayedAnswer relayed_answer(const LoopbackAnswer& answer) {
  RelayedAnswer relayed;
  relayed.service_status = answer.status;
  if (answer.status == 501) throw StateError("the relay answers 501: " + answer.body.substr(0, 200));
  if (answer.status != 200) return relayed;
  const Json reply = parse_json(answer.body);
  relayed.status = static_cast<int>(reply.at("status").get<std::int64_t>());
  relayed.body = reply.at("body").get<std::string>();
  return relayed;
}

// Probes with a whole small GET, so success shows that the poller answers and not merely that it
// has connected. An exchange that throws ends the wait; other refusals are retried.
void wait_until_present(const LoopbackOrigin& service, const BenchDevice& requester, const BenchDevice& target) {
  std::string last;
  for (int attempt = 0; attempt < PRESENCE_TRIES; ++attempt) {
    const RelayRequest request =
        relay_request(service, requester, target.device_id, "GET", TargetAnswers::SMALL_PATH, "", "");
    const LoopbackAnswer answer = exchange(service, request.pieces(), RELAY_TIMEOUT);
    if (relayed_answer(answer).status == 200) return;
    last = std::to_string(answer.status) + " " + answer.body.substr(0, 200);
    std::this_thread::sleep_for(PRESENCE_PAUSE);
  }
  throw StateError("target " + target.device_id + " never answered through the relay; last answer: " + last);
}

}  // namespace zelvo::bench
