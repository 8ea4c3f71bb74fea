// Any bytes as every answer of a storage peer, served by a real HTTP server on loopback: the
// client's status, catalogue, object and upload checks must turn whatever arrives into a
// result or a PeerError, never into any other failure.
#include <memory>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "peer/peer_client.h"
#include "support/connection_threads.h"
#include "support/fuzz_check.h"

namespace {

using namespace zelvo;

constexpr const char* PEER_ID = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
constexpr const char* SNAPSHOT_ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* TOKEN = "fuzz-token-fuzz-token-fuzz-token-fuzz-token";

// Answers every request with the current reply, reading an upload's body first so the
// client sees the answer rather than a reset connection.
class Responder {
 public:
  Responder()
      : threads_before_(fuzz::running_threads()),
        server_(std::make_unique<HttpServer>(options(), [this](HttpRequest& request) { return answer(request); })) {
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~Responder() {
    server_->stop();
    serving_.join();
    server_.reset();
    fuzz::wait_for_threads(threads_before_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void set_reply(BytesView reply) {
    std::lock_guard lock(mutex_);
    reply_ = Bytes(reply);
  }

 private:
  static HttpServerOptions options() {
    HttpServerOptions options;
    options.timeout = std::chrono::milliseconds(2000);
    return options;
  }

  HttpResponse answer(HttpRequest& request) {
    if (request.method() == "PUT") request.read_body(std::stoul(request.header("Content-Length").value_or("0")));
    std::lock_guard lock(mutex_);
    return HttpResponse{200,
                        {{"Content-Type", "application/octet-stream"},
                         {"Content-Length", std::to_string(reply_.size())}},
                        reply_};
  }

  std::mutex mutex_;
  Bytes reply_;
  std::size_t threads_before_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

Responder& responder() {
  static Responder instance;
  return instance;
}

template <typename Action>
void expect_result_or_peer_error(Action action) {
  try {
    action();
  } catch (const PeerError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView reply = fuzz::as_text(data, size);
  responder().set_reply(reply);
  Client client(responder().url(), TOKEN, PEER_ID);
  expect_result_or_peer_error([&] {
    Json status = client.status();
    fuzz::require(status.is_object() && status.at("id") == PEER_ID, "an accepted status names the peer");
  });
  expect_result_or_peer_error([&] {
    for (const std::string& id : client.snapshots()) {
      fuzz::require(is_identifier(id), "the catalogue holds only identifiers");
    }
  });
  expect_result_or_peer_error([&] {
    fuzz::require(client.get("snapshots", SNAPSHOT_ID) == reply, "a snapshot arrives as sent");
  });
  expect_result_or_peer_error([&] {
    fuzz::require(client.get("objects", sha256_hex(reply)) == reply, "an object arrives as sent");
  });
  expect_result_or_peer_error([&] { client.put("snapshots", SNAPSHOT_ID, reply); });
  return 0;
}
