// Agent benchmarks: one scheduler tick, one status record over a store of 10,000 objects,
// and the time from a job's submission until its worker runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "common/crypto.h"
#include "common/files.h"

namespace zelvo {
namespace {

constexpr int STORED_OBJECTS = 10000;

fs::path make_profile_folder() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-agent-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw_system_error("Cannot create", pattern);
  return pattern;
}

struct BenchProfile {
  fs::path folder = make_profile_folder();
  ~BenchProfile() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Reaches the worker through the object, and notes when it starts.
class TimedAgent : public Agent {
 public:
  using Agent::Agent;
  ~TimedAgent() override { close(); }
  void run_job(const std::string& operation, const Json& data) override {
    started = std::chrono::steady_clock::now();
    running = true;
    Agent::run_job(operation, data);
    finished = true;
  }
  std::atomic<bool> finished{false};
  std::atomic<bool> running{false};
  std::chrono::steady_clock::time_point started;
};

void BM_ScheduleTick(benchmark::State& state) {
  BenchProfile profile;
  Agent agent(profile.folder / "profile");
  // Enabled but not yet due, so every tick takes the same path through the due-time rules.
  agent.settings(Json{{"schedule_enabled", true}});
  for (auto _ : state) agent.schedule_tick();
}
BENCHMARK(BM_ScheduleTick);

void BM_SummaryOverTenThousandObjects(benchmark::State& state) {
  BenchProfile profile;
  {
    Agent agent(profile.folder / "profile");
    agent.settings(Json{{"allocation_percent", 1}});
  }
  Agent agent(profile.folder / "profile");
  for (int i = 0; i < STORED_OBJECTS; ++i) {
    const Bytes payload = random_bytes(64);
    agent.store()->put("objects", sha256_hex(payload), payload);
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent.summary());
  state.counters["stored_objects"] = STORED_OBJECTS;
}
BENCHMARK(BM_SummaryOverTenThousandObjects)->Unit(benchmark::kMicrosecond);

void BM_SubmitToWorkerRunning(benchmark::State& state) {
  BenchProfile profile;
  TimedAgent agent(profile.folder / "profile");
  for (auto _ : state) {
    agent.running = false;
    agent.finished = false;
    const auto submitted = std::chrono::steady_clock::now();
    agent.submit("refresh");
    while (!agent.running) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(agent.started - submitted).count());
    // A refresh without peers records at once; the next submission needs it recorded.
    while (!agent.finished) std::this_thread::yield();
  }
}
BENCHMARK(BM_SubmitToWorkerRunning)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvo
