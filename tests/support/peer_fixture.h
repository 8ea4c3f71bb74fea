// Real storage peers for tests: each is a Store in its own temporary folder behind a real
// protocol server on 127.0.0.1, serving on a thread of its own. Tokens are random 64-hex
// texts; the reserve defaults to 0 so tests run on small disks. Everything is stopped and
// removed when the fixture goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/http_server.h"
#include "common/json.h"
#include "peer/store.h"
#include "support/test_support.h"

namespace zelvo::testing {

struct PeerFixtureOptions {
  std::size_t count = 3;
  std::int64_t quota = 64 * MiB;
  std::int64_t reserve = 0;
};

class PeerFixture {
 public:
  explicit PeerFixture(PeerFixtureOptions options = {});
  explicit PeerFixture(std::size_t count) : PeerFixture(PeerFixtureOptions{.count = count}) {}
  ~PeerFixture();
  PeerFixture(const PeerFixture&) = delete;
  PeerFixture& operator=(const PeerFixture&) = delete;

  std::size_t size() const { return peers_.size(); }
  Store& store(std::size_t i) const { return *peers_.at(i).store; }
  const std::shared_ptr<Store>& store_ptr(std::size_t i) const { return peers_.at(i).store; }
  std::uint16_t port(std::size_t i) const { return peers_.at(i).port; }
  // "http://127.0.0.1:PORT", the form clients accept.
  std::string url(std::size_t i) const;
  const std::string& token(std::size_t i) const { return store(i).token(); }
  // {"url", "token", "peer_id"}, ready for Client::from_descriptor.
  Json descriptor(std::size_t i) const;
  // All descriptors in order, as a JSON array.
  Json descriptors() const;

  // Stops serving and closes the listening socket: new connections to the port are refused.
  void take_offline(std::size_t i);
  bool online(std::size_t i) const { return peers_.at(i).server != nullptr; }

 private:
  struct Peer {
    std::shared_ptr<Store> store;
    std::unique_ptr<HttpServer> server;
    std::thread serving;
    std::uint16_t port = 0;
  };

  void stop(Peer& peer);

  TempDir folder_;
  std::vector<Peer> peers_;
};

}  // namespace zelvo::testing
