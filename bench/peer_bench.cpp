// Storage-peer benchmarks: object round trips and status requests through a real peer
// server on loopback, one connection per request as clients make them, and the cost of
// counting a store's usage when it holds many objects.
//
// "zelvo_bench --serve-peer DIR" instead serves a store in DIR on a free loopback port and
// prints the port and the token on two lines, for load tools driven by scripts/run-bench.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "common/memory.h"
#include "peer/peer_client.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "vault/vault.h"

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
  std::uint16_t port() const { return server_->port(); }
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

// Where the time of one placed copy goes. A backup sends one request at a time, each on a
// new connection, so each of these is a latency, not a throughput.

// What the kernel alone charges for one exchange on a new loopback connection: a bare
// responder that answers every connection with a fixed reply and closes, no HTTP parsing.
class BareResponder {
 public:
  BareResponder() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw_system_error("Cannot listen", "127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  ~BareResponder() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    serving_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  static sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  void serve() {
    static constexpr std::string_view reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    char buffer[4096];
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      if (::recv(connection, buffer, sizeof buffer, 0) > 0) ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(connection);
    }
  }

  int listener_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

// One request on a new connection with plain blocking sockets; the reply is read to the end.
bool bare_exchange(std::uint16_t port, std::string_view request) {
  sockaddr_in address = BareResponder::loopback_address(port);
  int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = connection >= 0 &&
                   ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) {
    ::send(connection, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  }
  if (connection >= 0) ::close(connection);
  return connected;
}

// HTTP/1.0: each bare exchange is one request on a connection of its own, ended by the answer.
std::string status_request(const std::string& token) {
  return "GET /v1/status HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

void time_bare_exchanges(benchmark::State& state, std::uint16_t port, const std::string& request) {
  for (auto _ : state) {
    if (!bare_exchange(port, request)) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The kernel's share: bare sockets on both sides.
void BM_BareExchangeOneAtATime(benchmark::State& state) {
  BareResponder responder;
  std::string request = status_request(random_hex(32));
  time_bare_exchanges(state, responder.port(), request);
}
BENCHMARK(BM_BareExchangeOneAtATime)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The client's share: the system's HTTP client against the bare responder.
void BM_ClientToBareResponder(benchmark::State& state) {
  BareResponder responder;
  HttpClient client({});
  std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/v1/status";
  for (auto _ : state) send_checked(client, {"GET", url, {}, {}}, 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientToBareResponder)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server's share: bare sockets asking a real peer for its status.
void BM_BareClientToPeer(benchmark::State& state) {
  BenchPeer peer;
  std::string request = status_request(peer.store().token());
  time_bare_exchanges(state, peer.port(), request);
}
BENCHMARK(BM_BareClientToPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same exchange through the system's own client and server.
void BM_StatusOneAtATime(benchmark::State& state) {
  BenchPeer peer;
  HttpClient client({});
  for (auto _ : state) {
    send_checked(client, {"GET", peer.url("/v1/status"), peer.authorization(), {}}, 200);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusOneAtATime)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server core's share of an upload: receiving the body into memory, with no store behind it.
void BM_ReceiveBodyOnly(benchmark::State& state) {
  HttpServer server({}, [](HttpRequest& request) {
    auto body = request.read_body(std::stoul(request.header("Content-Length").value_or("0")));
    return HttpResponse{body ? 201 : 400, {{"Content-Length", "0"}}, {}};
  });
  std::thread serving([&] { server.serve(); });
  HttpClient client({});
  Bytes payload = random_bytes(static_cast<std::size_t>(state.range(0)));
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/body";
  for (auto _ : state) send_checked(client, {"PUT", url, {}, payload}, 201);
  server.stop();
  serving.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveBodyOnly)->Arg(MiB)->Arg(MAX_OBJECT)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Objects of the benchmarks below: a new one each time, so every write creates a file. The
// owner computes an object's id once, not once per copy, so that digest stays out of the timing.
struct FreshObject {
  BytesView payload;
  std::string id;
};

class FreshObjects {
 public:
  explicit FreshObjects(std::int64_t bytes) : payload_(random_bytes(static_cast<std::size_t>(bytes))) {}
  FreshObject make() {
    payload_.replace(0, 16, random_bytes(16));
    return {payload_, sha256_hex(payload_)};
  }
  FreshObject make_untimed(benchmark::State& state) {
    state.PauseTiming();
    FreshObject object = make();
    state.ResumeTiming();
    return object;
  }

 private:
  Bytes payload_;
};

// A peer's share of one copy without the network: digest check, durable write, read-back.
void BM_StoreWriteAndReadBack(benchmark::State& state) {
  BenchPeer peer;
  FreshObjects objects(state.range(0));
  for (auto _ : state) {
    FreshObject object = objects.make_untimed(state);
    peer.store().put("objects", object.id, object.payload);
    benchmark::DoNotOptimize(read_file(peer.store().path("objects", object.id)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreWriteAndReadBack)->Arg(4096)->Arg(MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One verified copy as a backup places it: status, upload, read-back.
void BM_PlaceOneCopy(benchmark::State& state) {
  BenchPeer peer;
  Client client(peer.url(""), peer.store().token(), peer.store().id());
  FreshObjects objects(state.range(0));
  for (auto _ : state) {
    FreshObject object = objects.make_untimed(state);
    client.status();
    client.put("objects", object.id, object.payload);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaceOneCopy)->Arg(4096)->Arg(MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two halves of a copy on their own: the upload (with the peer's durable write) and the
// read-back.
void BM_UploadOneObject(benchmark::State& state) {
  BenchPeer peer;
  HttpClient client({});
  FreshObjects objects(state.range(0));
  for (auto _ : state) {
    FreshObject object = objects.make_untimed(state);
    send_checked(client, {"PUT", peer.url("/v1/objects/" + object.id), peer.authorization(), object.payload}, 201);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploadOneObject)->Arg(4096)->Arg(MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DownloadOneObject(benchmark::State& state) {
  BenchPeer peer;
  HttpClient client({});
  FreshObjects objects(state.range(0));
  FreshObject object = objects.make();
  std::string url = peer.url("/v1/objects/" + object.id);
  send_checked(client, {"PUT", url, peer.authorization(), object.payload}, 201);
  for (auto _ : state) send_checked(client, {"GET", url, peer.authorization(), {}}, 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DownloadOneObject)->Arg(4096)->Arg(MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The cryptography of one chunk: each byte is hashed about eight times across owner and
// peers, and sealed once.
void BM_Sha256OneChunk(benchmark::State& state) {
  Bytes chunk = random_bytes(MiB);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(chunk));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MiB));
}
BENCHMARK(BM_Sha256OneChunk)->Unit(benchmark::kMicrosecond);

void BM_AesGcmSealOneChunk(benchmark::State& state) {
  Bytes key = random_bytes(32);
  Bytes nonce = random_bytes(GCM_NONCE_BYTES);
  Bytes chunk = random_bytes(CHUNK_SIZE);
  for (auto _ : state) benchmark::DoNotOptimize(aes_gcm_seal(key, nonce, chunk, CHUNK_CONTEXT));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MiB));
}
BENCHMARK(BM_AesGcmSealOneChunk)->Unit(benchmark::kMicrosecond);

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

// In control_bench.cpp.
int serve_control(const fs::path& folder);

}  // namespace zelvo

int main(int argc, char** argv) {
  zelvo::keep_freed_buffers_for_reuse();  // as the system's own binary does
  if (argc == 3 && std::string_view(argv[1]) == "--serve-peer") {
    try {
      return zelvo::serve_peer(argv[2]);
    } catch (const std::exception& error) {
      std::cerr << "zelvo_bench: " << error.what() << "\n";
      return 1;
    }
  }
  if (argc == 3 && std::string_view(argv[1]) == "--serve-control") {
    try {
      return zelvo::serve_control(argv[2]);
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
