// What the relay figures run on: the serve processes of one database (one beside SQLite, two
// on one PostgreSQL, the requesters talking to the first and the targets polling the last),
// and target devices whose pollers answer every packet as a managed agent's relay workers do:
// poll, answer, respond, poll again.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "common/json.h"
#include "loopback_http.h"
#include "service_process.h"

namespace zelvo::bench {

inline constexpr std::chrono::milliseconds RELAY_TIMEOUT{40000};  // beyond the service's 30 s answer wait

// The Base64 answers a target gives: a small status object, a large object for GET of
// LARGE_PATH, 201 "{}" for every PUT that carries put_body (400 for any other).
struct TargetAnswers {
  std::string small_body;  // Base64
  std::string large_body;  // Base64
  std::string_view put_body;  // Base64
  static constexpr const char* SMALL_PATH = "/v1/status";
  static constexpr const char* LARGE_PATH = "/v1/objects/large";
  static constexpr const char* STORED = "e30=";  // "{}"
};

// When a poller last had a packet in hand, began its respond and had it answered.
struct AnswerMarks {
  std::chrono::steady_clock::time_point polled;
  std::chrono::steady_clock::time_point responding;
  std::chrono::steady_clock::time_point responded;
};

class TargetPoller {
 public:
  TargetPoller(LoopbackOrigin service, BenchDevice target, const TargetAnswers& answers, int workers);
  ~TargetPoller();
  TargetPoller(const TargetPoller&) = delete;
  TargetPoller& operator=(const TargetPoller&) = delete;

  void request_stop() { stop_ = true; }
  void join();
  std::int64_t responded() const { return responded_; }
  std::int64_t failures() const { return failures_; }
  std::string first_failure() const;
  std::optional<AnswerMarks> last_answer() const;

 private:
  void work();
  void answer(const Json& packet, std::chrono::steady_clock::time_point polled);
  void note_failure(const std::string& message);

  LoopbackOrigin service_;
  BenchDevice target_;
  const TargetAnswers& answers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> responded_{0};
  std::atomic<std::int64_t> failures_{0};
  mutable std::mutex failure_lock_;
  std::string first_failure_;
  mutable std::mutex marks_lock_;
  std::optional<AnswerMarks> last_answer_;
  std::vector<std::thread> threads_;
};

// The serve processes of one phase and the pollers that talk to them. Finishing stops the
// pollers first, then the processes, which answers the polls they hold.
class RelayDeployment {
 public:
  RelayDeployment(const std::string& database, int processes, const std::filesystem::path& logs);
  ~RelayDeployment();
  RelayDeployment(const RelayDeployment&) = delete;
  RelayDeployment& operator=(const RelayDeployment&) = delete;

  LoopbackOrigin requests_to() const;
  LoopbackOrigin polls_from() const;
  void start_pollers(const BenchDevice& target, const TargetAnswers& answers, int workers);
  std::vector<std::int64_t> peak_resident_bytes() const;  // of each process, requests_to first
  void finish();
  // Poller failures seen so far, as a line, empty when none.
  std::string poller_failures() const;
  // The latest answer of any poller, by when its packet came.
  std::optional<AnswerMarks> last_answer() const;

 private:
  std::vector<std::unique_ptr<ServeProcess>> processes_;
  std::vector<std::unique_ptr<TargetPoller>> pollers_;
};

// The body of a relay request, in pieces around the Base64 body (which is not copied).
struct RelayRequest {
  std::string head;
  std::string before_body;
  std::string_view body;
  static constexpr std::string_view AFTER_BODY = "\"}";

  std::vector<std::string_view> pieces() const { return {head, before_body, body, AFTER_BODY}; }
};

// A request from requester to target with a fresh proof; body is the Base64 of payload.
RelayRequest relay_request(const LoopbackOrigin& service, const BenchDevice& requester, const std::string& target,
                           const std::string& method, const std::string& path, BytesView payload,
                           std::string_view body);

// The target's status and Base64 body from a relay answer, when the service answered 200;
// StateError when it answers 501, as a service without the relay does.
struct RelayedAnswer {
  int service_status = 0;  // the service's own status
  int status = 0;          // the target's, when the service answered 200
  std::string body;
};
RelayedAnswer relayed_answer(const LoopbackAnswer& answer);

// Sends small GETs until one is answered by the target: the target has polled. StateError
// when it stays absent.
void wait_until_present(const LoopbackOrigin& service, const BenchDevice& requester, const BenchDevice& target);

}  // namespace zelvo::bench
