// Control server benchmarks: status requests per second, each on a new connection as the
// panel makes them, from 1 and from 20 clients at once, against an agent whose store holds
// 10,000 objects (the status record counts the store's usage on every request).
//
// "zelvo_bench --serve-control DIR" instead serves such an agent's control server on a free
// loopback port and prints the port and the control token on two lines, for load tools
// driven by scripts/run-bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/control.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"

namespace zelvo {

namespace {

constexpr int STORED_OBJECTS = 10000;

fs::path make_control_folder() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-control-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw_system_error("Cannot create", pattern);
  return pattern;
}

// The usage count reads only names and sizes, so the objects are written without the
// store's fsyncs, which would only slow the setup.
void fill_store(Store& store) {
  for (int i = 0; i < STORED_OBJECTS; ++i) {
    const Bytes content = random_bytes(MIN_OBJECT);
    File file = create_exclusive(store.path("objects", sha256_hex(content)));
    file.write_all(content);
    file.close();
  }
}

// An agent on a profile with a full store, its control server served on a thread.
class BenchControl {
 public:
  explicit BenchControl(const fs::path& profile)
      : agent_(profile), server_(make_control(agent_)), serving_([this] { server_->serve(); }) {}
  ~BenchControl() {
    server_->close();
    serving_.join();
    agent_.close();
  }

  Agent& agent() { return agent_; }
  std::uint16_t port() const { return server_->port(); }
  std::string status_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/api/status"; }
  std::vector<HttpHeader> authorization() const { return {{"Authorization", "Bearer " + agent_.control_token()}}; }

 private:
  Agent agent_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// Owns the temporary folder and the control server that lives in it.
struct SharedControl {
  fs::path folder = make_control_folder();
  std::unique_ptr<BenchControl> control;

  SharedControl() {
    control = std::make_unique<BenchControl>(folder / "profile");
    fill_store(*control->agent().store());
  }
  ~SharedControl() {
    control.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

SharedControl* shared_control = nullptr;

void BM_ControlStatusConcurrentConnections(benchmark::State& state) {
  if (state.thread_index() == 0) shared_control = new SharedControl();
  // The framework starts the timed loops of all threads together, after this setup.
  HttpClient client({});
  std::string url;
  std::vector<HttpHeader> headers;
  for (auto _ : state) {
    if (url.empty()) {
      url = shared_control->control->status_url();
      headers = shared_control->control->authorization();
    }
    HttpReply reply = client.send({"GET", url, headers, {}});
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["stored_objects"] = STORED_OBJECTS;
    delete shared_control;
    shared_control = nullptr;
  }
}
BENCHMARK(BM_ControlStatusConcurrentConnections)
    ->Threads(1)
    ->Threads(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Serves until the process is killed; the caller owns the folder.
int serve_control(const fs::path& folder) {
  Agent agent(folder / "profile");
  fill_store(*agent.store());
  auto server = make_control(agent);
  std::cout << server->port() << "\n" << agent.control_token() << std::endl;
  server->serve();
  return 0;
}

}  // namespace zelvo
