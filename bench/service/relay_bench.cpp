// The relay under load, beside SQLite in one serve process and on one PostgreSQL with two:
// the requesters post to the first process and the targets poll the last. Figures: relayed
// round trips per second (small GETs from several requesters, two pollers of one target, as
// an agent runs them); the latency a relayed 1 MiB GET adds to the same 1 MiB from a plain
// server of the bench on the one server core, both timed from connect to the answer's last
// byte and checked afterwards; and the peak resident memory of fresh serve processes while
// 64 relayed 8 MiB PUTs arrive at once, addressed to one target and to eight.
// The pollers answer packets without asking the service to authorise them: the figures are
// the relay's, and the authorise figures are measured on their own.
#include <algorithm>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "load.h"
#include "relay_rig.h"
#include "service/relay.h"
#include "service_bench.h"

namespace zelvo::bench {

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int REQUESTERS = 8;
constexpr int TARGETS = 8;
constexpr int POLLERS_PER_TARGET = 2;
constexpr int CONCURRENT_PUTS = 64;
constexpr int TARGET_COUNTS[] = {1, TARGETS};
constexpr std::size_t LARGE_GET_BYTES = MiB;
constexpr std::size_t LARGE_PUT_BYTES = 8 * MiB;
constexpr int WARM_UP_SAMPLES = 5;
constexpr double GOAL_ADDED_MS = 5;
constexpr std::int64_t GOAL_PEAK_BYTES = RELAY_PENDING_TOTAL + 64 * MiB;
// What a peer answers to GET /v1/status.
const std::string SMALL_ANSWER =
    R"({"id": "0000000000000000000000000000000000000000000000000000000000000000", "used": 0, "quota": 0})";

struct RelayDevices {
  std::vector<BenchDevice> requesters;
  std::vector<BenchDevice> targets;
};

// answers.put_body views large_put_base64: made once, never copied.
struct Payloads {
  Payloads() = default;
  Payloads(const Payloads&) = delete;
  Payloads& operator=(const Payloads&) = delete;

  Bytes large_get = random_bytes(LARGE_GET_BYTES);
  Bytes large_put = random_bytes(LARGE_PUT_BYTES);
  std::string large_put_base64 = base64_encode(large_put);
  TargetAnswers answers{base64_encode(SMALL_ANSWER), base64_encode(large_get), large_put_base64};
};

struct LatencyFigures {
  double direct_ms = 0;   // medians
  double relayed_ms = 0;
  double direct_p90_ms = 0;
  double relayed_p90_ms = 0;
  // The relayed GET in parts, medians: from connecting until the poller has the packet; the
  // poller's own work (reading the packet's JSON, writing the respond's head); from the
  // respond's first byte until the service has answered it; from then until the requester has
  // the answer's last byte (the service starts on that answer before it answers the respond).
  double to_poller_ms = 0;
  double poller_ms = 0;
  double respond_ms = 0;
  double to_requester_ms = 0;
};

struct RelayedSample {
  double total_ms = 0;
  double to_poller_ms = 0;
  double poller_ms = 0;
  double respond_ms = 0;
  double to_requester_ms = 0;
};

struct MemoryFigures {
  int targets = 0;
  int round = 0;
  int stored = 0;  // answered by the target's 201
  int busy = 0;    // 503
  std::map<std::string, int> other;
  std::vector<std::int64_t> peaks;  // of each process
};

struct SetupFigures {
  std::string name;
  std::string not_run;  // why, when the figures could not be taken
  LoadResult round_trips;
  LatencyFigures latency;
  std::vector<MemoryFigures> memory;
  std::vector<std::string> notes;
};

std::string new_email(const std::string& role) { return role + "-" + random_hex(4) + "@bench.example"; }

std::vector<BenchDevice> enrolled(const std::string& database, const LoopbackOrigin& service, const std::string& role,
                                  int count) {
  std::vector<BenchDevice> devices;
  for (const std::string& code : enrolment_codes(database, new_email(role), count)) {
    devices.push_back(enrol_device(service, code, role + " " + std::to_string(devices.size() + 1)));
    send_heartbeat(service, devices.back());
  }
  return devices;
}

// Requesters and targets in accounts of their own, as in a community.
RelayDevices enrolled_devices(const std::string& database, const LoopbackOrigin& service) {
  return {enrolled(database, service, "requester", REQUESTERS), enrolled(database, service, "target", TARGETS)};
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

LoadResult round_trip_load(const RelayDeployment& deployment, const RelayDevices& devices, const Payloads& payloads,
                           std::chrono::milliseconds duration) {
  const LoopbackOrigin service = deployment.requests_to();
  const BenchDevice& target = devices.targets[0];
  return run_load(REQUESTERS, duration, [&](int worker, std::size_t) {
    const BenchDevice& requester = devices.requesters[static_cast<std::size_t>(worker)];
    const RelayRequest request =
        relay_request(service, requester, target.device_id, "GET", TargetAnswers::SMALL_PATH, "", "");
    const RelayedAnswer answer = relayed_answer(exchange(service, request.pieces(), RELAY_TIMEOUT));
    const bool right = answer.status == 200 && answer.body == payloads.answers.small_body;
    return right ? CallOutcome::accepted : CallOutcome::refused;
  });
}

// A plain server of the bench's own on the one server core, answering every GET with payload.
class DirectServer {
 public:
  explicit DirectServer(const Bytes& payload)
      : server_(HttpServerOptions{}, [&payload](HttpRequest&) {
          return HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, payload};
        }),
        serving_([this] { server_.serve(); }) {}
  ~DirectServer() {
    server_.close();
    serving_.join();
  }
  LoopbackOrigin origin() const { return {server_.port()}; }

 private:
  HttpServer server_;
  std::thread serving_;
};

double direct_sample_ms(const LoopbackOrigin& direct, const Bytes& expected) {
  const std::string request = request_head("GET", TargetAnswers::LARGE_PATH, direct, 0);
  const auto started = std::chrono::steady_clock::now();
  const LoopbackAnswer answer = exchange(direct, {request});
  const Milliseconds took = std::chrono::steady_clock::now() - started;
  if (answer.status != 200 || answer.body != expected) throw StateError("the direct 1 MiB GET came back wrong");
  return took.count();
}

RelayedSample relayed_sample(const RelayDeployment& deployment, const RelayDevices& devices,
                             const Payloads& payloads) {
  const LoopbackOrigin service = deployment.requests_to();
  const RelayRequest request = relay_request(service, devices.requesters[0], devices.targets[0].device_id, "GET",
                                             TargetAnswers::LARGE_PATH, "", "");
  const auto started = std::chrono::steady_clock::now();
  const LoopbackAnswer answer = exchange(service, request.pieces(), RELAY_TIMEOUT);
  const auto finished = std::chrono::steady_clock::now();
  const RelayedAnswer relayed = relayed_answer(answer);
  if (relayed.status != 200 || relayed.body != payloads.answers.large_body) {
    throw StateError("the relayed 1 MiB GET came back wrong: service " + std::to_string(relayed.service_status) +
                     ", target " + std::to_string(relayed.status));
  }
  // One exchange at a time: the latest answer of the pollers is this one's.
  const std::optional<AnswerMarks> marks = deployment.last_answer();
  if (!marks || marks->polled < started) throw StateError("no poller answered the relayed 1 MiB GET");
  return {Milliseconds(finished - started).count(), Milliseconds(marks->polled - started).count(),
          Milliseconds(marks->responding - marks->polled).count(),
          Milliseconds(marks->responded - marks->responding).count(), Milliseconds(finished - marks->responded).count()};
}

// Direct and relayed samples alternate, so that a change in the machine's load touches both.
LatencyFigures large_get_latency(const RelayDeployment& deployment, const RelayDevices& devices,
                                 const Payloads& payloads, int samples) {
  const DirectServer direct(payloads.large_get);
  std::vector<double> direct_ms, relayed_ms, to_poller_ms, poller_ms, respond_ms, to_requester_ms;
  for (int i = 0; i < WARM_UP_SAMPLES + samples; ++i) {
    const double direct_took = direct_sample_ms(direct.origin(), payloads.large_get);
    const RelayedSample relayed = relayed_sample(deployment, devices, payloads);
    if (i < WARM_UP_SAMPLES) continue;
    direct_ms.push_back(direct_took);
    relayed_ms.push_back(relayed.total_ms);
    to_poller_ms.push_back(relayed.to_poller_ms);
    poller_ms.push_back(relayed.poller_ms);
    respond_ms.push_back(relayed.respond_ms);
    to_requester_ms.push_back(relayed.to_requester_ms);
  }
  return {percentile(direct_ms, 0.5),    percentile(relayed_ms, 0.5),   percentile(direct_ms, 0.9),
          percentile(relayed_ms, 0.9),   percentile(to_poller_ms, 0.5), percentile(poller_ms, 0.5),
          percentile(respond_ms, 0.5),   percentile(to_requester_ms, 0.5)};
}

void note_put_outcome(MemoryFigures& figures, std::mutex& lock, const std::string& outcome) {
  std::lock_guard guard(lock);
  if (outcome == "stored") {
    figures.stored++;
  } else if (outcome == "busy") {
    figures.busy++;
  } else {
    figures.other[outcome]++;
  }
}

// The service's detail of a refusal, or the start of its body when it has none.
std::string detail_of(const LoopbackAnswer& answer) {
  try {
    return parse_json(answer.body).at("detail").get<std::string>();
  } catch (const std::exception&) {
    return answer.body.substr(0, 100);
  }
}

std::string put_outcome(const LoopbackOrigin& service, const RelayRequest& request) {
  try {
    const LoopbackAnswer raw = exchange(service, request.pieces(), RELAY_TIMEOUT);
    const RelayedAnswer answer = relayed_answer(raw);
    // Only the pending-bytes bound's refusal is "busy"; an absent target's 503 says so otherwise.
    if (answer.service_status == 503 && detail_of(raw).find("busy") != std::string::npos) return "busy";
    if (answer.service_status != 200) return std::to_string(answer.service_status) + " \"" + detail_of(raw) + "\"";
    return answer.status == 201 ? "stored" : "target " + std::to_string(answer.status);
  } catch (const std::exception& error) {
    return std::string("failed: ") + error.what();
  }
}

// Fresh processes; every PUT is signed and ready before the first is sent.
MemoryFigures memory_under_puts(const std::string& database, int processes, const ServiceBenchOptions& options,
                                const RelayDevices& devices, const Payloads& payloads, int targets,
                                std::vector<std::string>& notes) {
  RelayDeployment deployment(database, processes, options.work / "logs");
  const LoopbackOrigin service = deployment.requests_to();
  for (int t = 0; t < targets; ++t) {
    deployment.start_pollers(devices.targets[static_cast<std::size_t>(t)], payloads.answers, POLLERS_PER_TARGET);
    wait_until_present(service, devices.requesters[0], devices.targets[static_cast<std::size_t>(t)]);
  }
  MemoryFigures figures;
  figures.targets = targets;
  std::mutex lock;
  std::latch ready(CONCURRENT_PUTS);
  std::vector<std::thread> senders;
  for (int i = 0; i < CONCURRENT_PUTS; ++i) {
    senders.emplace_back([&, i] {
      const BenchDevice& requester = devices.requesters[static_cast<std::size_t>(i % REQUESTERS)];
      const BenchDevice& target = devices.targets[static_cast<std::size_t>(i % targets)];
      const RelayRequest request = relay_request(service, requester, target.device_id, "PUT",
                                                 "/v1/objects/" + random_hex(32), payloads.large_put,
                                                 payloads.large_put_base64);
      ready.arrive_and_wait();
      note_put_outcome(figures, lock, put_outcome(service, request));
    });
  }
  for (std::thread& sender : senders) sender.join();
  try {
    figures.peaks = deployment.peak_resident_bytes();
  } catch (const StateError& error) {
    notes.push_back(std::to_string(targets) + " target(s): no peak memory, " + error.what());
  }
  const std::string failures = deployment.poller_failures();
  if (!failures.empty()) notes.push_back(std::to_string(targets) + " target(s): " + failures);
  return figures;
}

SetupFigures measure_setup(const std::string& name, const std::string& database, int processes,
                           const ServiceBenchOptions& options, const Payloads& payloads) {
  SetupFigures figures;
  figures.name = name;
  try {
    RelayDevices devices;
    {
      RelayDeployment deployment(database, processes, options.work / "logs");
      devices = enrolled_devices(database, deployment.requests_to());
      deployment.start_pollers(devices.targets[0], payloads.answers, POLLERS_PER_TARGET);
      wait_until_present(deployment.requests_to(), devices.requesters[0], devices.targets[0]);
      figures.round_trips = round_trip_load(deployment, devices, payloads, options.duration);
      figures.latency = large_get_latency(deployment, devices, payloads, options.samples);
      const std::string failures = deployment.poller_failures();
      if (!failures.empty()) figures.notes.push_back("round trips and latency: " + failures);
    }
    // The peak depends on how the arrivals interleave, so it is taken more than once.
    for (const int targets : TARGET_COUNTS) {
      for (int round = 1; round <= options.memory_rounds; ++round) {
        figures.memory.push_back(
            memory_under_puts(database, processes, options, devices, payloads, targets, figures.notes));
        figures.memory.back().round = round;
      }
    }
  } catch (const std::exception& error) {
    // The relay not serving, or a serve process failing on its database: the other setup's
    // figures and the authorise figures are still worth taking.
    figures.not_run = error.what();
  }
  return figures;
}

std::string sqlite_database(const ServiceBenchOptions& options) {
  const std::filesystem::path file = options.work / "relay.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return "sqlite:" + file.string();
}

void print_relay_table(const std::vector<SetupFigures>& setups) {
  std::vector<std::string> header{"relay"};
  for (const SetupFigures& setup : setups) header.push_back(setup.name);
  header.push_back("goal");
  Table table(header);
  const auto row = [&](const std::string& label, const std::function<std::string(const SetupFigures&)>& figure,
                       const std::string& goal) {
    std::vector<std::string> cells{label};
    for (const SetupFigures& setup : setups) cells.push_back(setup.not_run.empty() ? figure(setup) : "n/a");
    cells.push_back(goal);
    table.add(cells);
  };
  row("round trips/s (small GET, 8 requesters, 2 pollers)",
      [](const SetupFigures& s) { return fixed(s.round_trips.rate(), 0); }, "");
  row("1 MiB GET direct, median ms (p90)", [](const SetupFigures& s) {
    return fixed(s.latency.direct_ms, 2) + " (" + fixed(s.latency.direct_p90_ms, 2) + ")";
  }, "");
  row("1 MiB GET relayed, median ms (p90)", [](const SetupFigures& s) {
    return fixed(s.latency.relayed_ms, 2) + " (" + fixed(s.latency.relayed_p90_ms, 2) + ")";
  }, "");
  row("relayed in parts, median ms: to poller / poller / respond / to requester",
      [](const SetupFigures& s) {
        return fixed(s.latency.to_poller_ms, 2) + " / " + fixed(s.latency.poller_ms, 2) + " / " +
               fixed(s.latency.respond_ms, 2) + " / " + fixed(s.latency.to_requester_ms, 2);
      },
      "");
  row("added at the median, ms", [](const SetupFigures& s) {
    const double added = s.latency.relayed_ms - s.latency.direct_ms;
    return fixed(added, 2) + " " + met(added < GOAL_ADDED_MS);
  }, "< " + fixed(GOAL_ADDED_MS, 1));
  table.print();
}

std::string mib(std::int64_t bytes) { return fixed(static_cast<double>(bytes) / static_cast<double>(MiB), 0); }

int other_count(const MemoryFigures& figures) {
  int count = 0;
  for (const auto& [outcome, times] : figures.other) count += times;
  return count;
}

std::string others(const MemoryFigures& figures) {
  std::string text;
  for (const auto& [outcome, count] : figures.other) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + outcome;
  }
  return text;
}

void print_memory_table(const std::vector<SetupFigures>& setups) {
  Table table({"setup", "targets", "round", "201 stored", "503 busy", "other", "peak MiB (each process)", "goal", ""});
  for (const SetupFigures& setup : setups) {
    if (!setup.not_run.empty()) {
      table.add({setup.name, "n/a"});
      continue;
    }
    for (const MemoryFigures& figures : setup.memory) {
      std::string peaks;
      bool within = !figures.peaks.empty();
      for (const std::int64_t peak : figures.peaks) {
        peaks += (peaks.empty() ? "" : " / ") + mib(peak);
        within = within && peak < GOAL_PEAK_BYTES;
      }
      table.add({setup.name, std::to_string(figures.targets), std::to_string(figures.round),
                 std::to_string(figures.stored), std::to_string(figures.busy), std::to_string(other_count(figures)), peaks.empty() ? "n/a" : peaks,
                 "< " + mib(GOAL_PEAK_BYTES), met(within)});
    }
  }
  table.print();
}

void print_notes(const std::vector<SetupFigures>& setups) {
  for (const SetupFigures& setup : setups) {
    if (!setup.not_run.empty()) std::cout << "  " << setup.name << ": not measured, " << setup.not_run << "\n";
    const LoadResult& trips = setup.round_trips;
    if (trips.refused > 0 || trips.failed > 0) {
      std::cout << "  " << setup.name << " round trips: " << trips.refused << " answered otherwise, " << trips.failed
                << " failed" << (trips.first_failure.empty() ? "" : " (first: " + trips.first_failure + ")") << "\n";
    }
    for (const MemoryFigures& figures : setup.memory) {
      if (figures.other.empty()) continue;
      std::cout << "  " << setup.name << ", " << figures.targets << " target(s), round " << figures.round
                << ", other answers: " << others(figures) << "\n";
    }
    for (const std::string& note : setup.notes) std::cout << "  " << setup.name << ", " << note << "\n";
  }
}

}  // namespace

void relay_section(const ServiceBenchOptions& options) {
  std::cout << "\n-- Relay: requester -> service -> target's poll -> respond -> requester --\n";
  const Payloads payloads;
  std::vector<SetupFigures> setups;
  setups.push_back(measure_setup("one process (SQLite)", sqlite_database(options), 1, options, payloads));
  if (options.postgres) {
    setups.push_back(measure_setup("two processes (PostgreSQL)", *options.postgres, 2, options, payloads));
  } else {
    SetupFigures missing;
    missing.name = "two processes (PostgreSQL)";
    missing.not_run = "no PostgreSQL was given";
    setups.push_back(missing);
  }
  print_relay_table(setups);
  std::cout << "\n-- Service peak memory (VmHWM, fresh processes) with " << CONCURRENT_PUTS
            << " concurrent relayed 8 MiB PUTs --\n";
  print_memory_table(setups);
  print_notes(setups);
}

}  // namespace zelvo::bench
