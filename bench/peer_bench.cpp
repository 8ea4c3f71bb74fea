// Storage-peer benchmarks: object round trips and status requests through a real peer
// server on loopback, one connection per request as clients make them, and the cost of
// counting a store's usage when it holds many objects.
//
// "zelvo_bench --serve-peer DIR" instead serves a store in DIR on a free loopback port and
// prints the port and the token on two lines, for load tools driven by scripts/run-bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "peer/peer_server.h"
#include "peer/store.h"

namespace zelvo {
namespace {

constexpr std::int64_t BENCH_QUOTA = 1024 * GiB;

fs::path make_temporary_folder() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw_system_error("Cannot create", pattern);
  return pattern;
}

// A peer in a temporary folder, served on its own thread for the life of the object.
class BenchPeer {
 public:
  BenchPeer()
      : folder_(make_temporary_folder()),
        store_(std::make_shared<Store>(folder_ / "store", random_hex(32), BENCH_QUOTA, 0)),
        server_(make_server(store_)),
        serving_([this] { server_->serve(); }) {}
  ~BenchPeer() {
    server_->stop();
    serving_.join();
    server_->close();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  Store& store() { return *store_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  std::vector<HttpHeader> authorization() const {
    return {{"Authorization", "Bearer " + store_->token()}};
  }

 private:
  fs::path folder_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

HttpReply send_checked(const HttpClient& client, HttpExchange exchange, long expected) {
  HttpReply reply = client.send(exchange);
  if (reply.status != expected) throw IoError("Unexpected HTTP status " + std::to_string(reply.status));
  return reply;
}

void BM_ObjectPutGetRoundTrip(benchmark::State& state) {
  BenchPeer peer;
  HttpClient client({});
  Bytes payload = random_bytes(MiB);
  for (auto _ : state) {
    // A fresh snapshot id each time, so every PUT stores a new file.
    std::string path = "/v1/snapshots/" + random_hex(32);
    send_checked(client, {"PUT", peer.url(path), peer.authorization(), payload}, 201);
    HttpReply read = send_checked(client, {"GET", peer.url(path), peer.authorization(), {}}, 200);
    if (read.body != payload) state.SkipWithError("object read back differs");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * MiB);
  state.SetLabel("items/s = round trips per second");
}
BENCHMARK(BM_ObjectPutGetRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

BenchPeer* shared_peer = nullptr;

void BM_StatusConcurrentConnections(benchmark::State& state) {
  if (state.thread_index() == 0) shared_peer = new BenchPeer();
  // The framework starts the timed loops of all threads together, after this setup.
  HttpClient client({});
  for (auto _ : state) {
    send_checked(client, {"GET", shared_peer->url("/v1/status"), shared_peer->authorization(), {}}, 200);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_peer;
    shared_peer = nullptr;
  }
}
BENCHMARK(BM_StatusConcurrentConnections)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsedWithManyObjects(benchmark::State& state) {
  fs::path folder = make_temporary_folder();
  Store store(folder / "store", random_hex(32), BENCH_QUOTA, 0);
  auto objects = state.range(0);
  for (std::int64_t i = 0; i < objects; ++i) {
    // The usage count reads only names and sizes; the files need not be fsynced objects.
    Bytes content = random_bytes(MIN_OBJECT);
    File file = create_exclusive(store.path("objects", sha256_hex(content)));
    file.write_all(content);
    file.close();
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.used());
  if (store.used() != objects * MIN_OBJECT) state.SkipWithError("usage count is wrong");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_UsedWithManyObjects)->Arg(10000)->Unit(benchmark::kMillisecond);

// Serves until the process is killed; the caller owns the folder.
int serve_peer(const fs::path& folder) {
  auto store = std::make_shared<Store>(folder, random_hex(32), BENCH_QUOTA, 0);
  auto server = make_server(store);
  std::cout << server->port() << "\n" << store->token() << std::endl;
  server->serve();
  return 0;
}

}  // namespace
}  // namespace zelvo

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve-peer") {
    try {
      return zelvo::serve_peer(argv[2]);
    } catch (const std::exception& error) {
      std::cerr << "zelvo_bench: " << error.what() << "\n";
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
