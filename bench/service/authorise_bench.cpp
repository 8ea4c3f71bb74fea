// Authorise calls per second at 1 and at 32 connections, every call on a new connection and
// every proof fresh (a replayed nonce is refused, so a repeated request would measure
// nothing), against nginx serving a static file through the same load generator. The proofs
// are signed before the clock starts, so the generator spends its time on connections as it
// does for nginx; how many a run needs comes from a short run that signs as it goes.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "common/crypto.h"
#include "common/json.h"
#include "load.h"
#include "loopback_http.h"
#include "service_bench.h"
#include "service_process.h"

namespace zelvo::bench {

namespace {

constexpr int SENDERS = 4;
constexpr int CONCURRENCIES[] = {1, 32};
constexpr double GOAL_RATIO = 0.3;
constexpr std::chrono::milliseconds PROBE_DURATION{1000};
// Proofs signed per worker beyond what the probe's rate suggests, for a service that speeds up.
constexpr double PROOF_MARGIN = 2.0;
constexpr std::size_t EXTRA_PROOFS = 200;
const std::string PROVED_PATH = "/v1/status";

struct AuthoriseRig {
  LoopbackOrigin service;
  BenchDevice target;
  std::vector<BenchDevice> senders;
};

// One authorise request, head and body, for a proof by the sender to the target.
std::string authorise_request(const AuthoriseRig& rig, const BenchDevice& sender) {
  Json body = proof_record(sender, rig.target.device_id, "GET", PROVED_PATH, "");
  body["target"] = rig.target.device_id;
  body["method"] = "GET";
  body["path"] = PROVED_PATH;
  body["digest"] = sha256_hex("");
  const std::string text = write_json(body, JsonForm::compact);
  return post_json_head(rig.service, "/api/network/authorise", text.size(), rig.target.credential) + text;
}

bool allowed(const LoopbackAnswer& answer) {
  if (answer.status != 200) return false;
  const Json verdict = parse_json(answer.body);
  const auto found = verdict.find("allowed");
  return found != verdict.end() && found->is_boolean() && found->get<bool>();
}

CallOutcome authorise_once(const AuthoriseRig& rig, const std::string& request) {
  return allowed(exchange(rig.service, {request})) ? CallOutcome::accepted : CallOutcome::refused;
}

// count requests per worker, signed on every core at once.
std::vector<std::vector<std::string>> signed_requests(const AuthoriseRig& rig, int workers, std::size_t count) {
  std::vector<std::vector<std::string>> slices(static_cast<std::size_t>(workers), std::vector<std::string>(count));
  const unsigned signers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned signer = 0; signer < signers; ++signer) {
    threads.emplace_back([&, signer] {
      for (std::size_t n = signer; n < slices.size() * count; n += signers) {
        const BenchDevice& sender = rig.senders[n % rig.senders.size()];
        slices[n / count][n % count] = authorise_request(rig, sender);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return slices;
}

LoadResult authorise_load(const AuthoriseRig& rig, int workers, std::chrono::milliseconds duration) {
  const LoadResult probe = run_load(workers, PROBE_DURATION, [&](int, std::size_t) {
    return authorise_once(rig, authorise_request(rig, rig.senders[0]));
  });
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto per_worker =
      static_cast<std::size_t>(std::ceil(probe.rate() / workers * seconds * PROOF_MARGIN)) + EXTRA_PROOFS;
  const auto slices = signed_requests(rig, workers, per_worker);
  return run_load(workers, duration, [&](int worker, std::size_t index) {
    const auto& slice = slices[static_cast<std::size_t>(worker)];
    if (index >= slice.size()) return CallOutcome::exhausted;
    return authorise_once(rig, slice[index]);
  });
}

LoadResult nginx_load(const LoopbackOrigin& nginx, const std::string& path, int workers,
                      std::chrono::milliseconds duration) {
  const std::string request = request_head("GET", path, nginx, 0);
  return run_load(workers, duration, [&](int, std::size_t) {
    return exchange(nginx, {request}).status == 200 ? CallOutcome::accepted : CallOutcome::refused;
  });
}

AuthoriseRig enrolled_rig(const std::string& database, const LoopbackOrigin& service) {
  const std::vector<std::string> codes = enrolment_codes(database, "authorise@bench.example", SENDERS + 1);
  AuthoriseRig rig{service, enrol_device(service, codes[0], "Authorising target"), {}};
  for (int i = 1; i <= SENDERS; ++i) {
    rig.senders.push_back(enrol_device(service, codes[static_cast<std::size_t>(i)], "Sender " + std::to_string(i)));
  }
  send_heartbeat(service, rig.target);
  for (const BenchDevice& sender : rig.senders) send_heartbeat(service, sender);
  return rig;
}

std::string path_of(const std::string& url) {
  const std::size_t slash = url.find('/', std::string("http://").size());
  return slash == std::string::npos ? "/" : url.substr(slash);
}

void report_problems(const std::string& what, const LoadResult& result) {
  if (result.refused > 0 || result.failed > 0) {
    std::cout << "  " << what << ": " << result.refused << " answered otherwise, " << result.failed << " failed"
              << (result.first_failure.empty() ? "" : " (first: " + result.first_failure + ")") << "\n";
  }
  if (result.ran_out) {
    std::cout << "  " << what << ": ran out of signed proofs after " << fixed(result.seconds, 2) << " s\n";
  }
}

}  // namespace

void authorise_section(const ServiceBenchOptions& options) {
  std::cout << "\n-- Authorise calls/s on new connections (Connection: close), against nginx serving a static file --\n"
            << "Every call a fresh signed proof; only answers allowed:true count. "
               "One generator of the bench drives both.\n";
  const std::string database = "sqlite:" + (options.work / "authorise.sqlite3").string();
  ServeProcess serve(database, options.work / "logs");
  const AuthoriseRig rig = enrolled_rig(database, LoopbackOrigin::parse(serve.url()));
  const LoopbackOrigin nginx = LoopbackOrigin::parse(options.nginx_url);
  Table table({"connections", "authorise/s", "nginx/s", "ratio", "goal", ""});
  std::vector<std::pair<std::string, LoadResult>> problems;
  for (const int workers : CONCURRENCIES) {
    // nginx first: each run leaves closing connections behind, which slow the run after it.
    const LoadResult static_file = nginx_load(nginx, path_of(options.nginx_url), workers, options.duration);
    const LoadResult authorised = authorise_load(rig, workers, options.duration);
    const double ratio = static_file.rate() > 0 ? authorised.rate() / static_file.rate() : 0;
    table.add({std::to_string(workers), fixed(authorised.rate(), 0), fixed(static_file.rate(), 0), fixed(ratio, 2),
               ">= " + fixed(GOAL_RATIO, 2), met(ratio >= GOAL_RATIO)});
    problems.push_back({"authorise at " + std::to_string(workers), authorised});
    problems.push_back({"nginx at " + std::to_string(workers), static_file});
  }
  table.print();
  for (const auto& [what, result] : problems) report_problems(what, result);
  if (!serve.stop()) std::cout << "  the serve process did not exit cleanly on SIGTERM\n";
}

}  // namespace zelvo::bench
