/*
 * Runs each peer as a store, a server and a thread inside serve(), and ends them through stop(),
 * which the destructor, take_offline and a failed constructor share. A peer taken offline keeps
 * its slot, store and port, so indexes stay valid and its descriptor can still be built.
 */
#include "support/peer_fixture.h"

#include "common/crypto.h"
#include "peer/peer_server.h"

namespace zelvo::testing {

PeerFixture::PeerFixture(PeerFixtureOptions options) {
  peers_.reserve(options.count);
  try {
    for (std::size_t i = 0; i < options.count; ++i) {
      Peer peer;
      fs::path root = folder_ / ("peer-" + std::to_string(i + 1));
      peer.store = std::make_shared<Store>(root, random_hex(32), options.quota, options.reserve);
      peer.server = make_server(peer.store);
      peer.port = peer.server->port();
      // Captures the server's address, not peer, which is moved into the vector while the thread
      // runs.
      peer.serving = std::thread([server = peer.server.get()] { server->serve(); });
      peers_.push_back(std::move(peer));
    }
  } catch (...) {
    // No destructor runs after a throwing constructor, and destroying a joinable thread would
    // terminate the program.
    for (auto& peer : peers_) stop(peer);
    throw;
  }
}

PeerFixture::~PeerFixture() {
  for (auto& peer : peers_) stop(peer);
}

std::string PeerFixture::url(std::size_t i) const {
  return "http://127.0.0.1:" + std::to_string(port(i));
}

Json PeerFixture::descriptor(std::size_t i) const {
  return Json{{"url", url(i)}, {"token", token(i)}, {"peer_id", store(i).id()}};
}

Json PeerFixture::descriptors() const {
  Json all = Json::array();
  for (std::size_t i = 0; i < size(); ++i) all.push_back(descriptor(i));
  return all;
}

void PeerFixture::take_offline(std::size_t i) { stop(peers_.at(i)); }

void PeerFixture::stop(Peer& peer) {
  if (!peer.server) return;
  peer.server->stop();
  // The server may be destroyed only after serve() has returned. The reset below makes a second
  // stop do nothing.
  if (peer.serving.joinable()) peer.serving.join();
  peer.server->close();
  peer.server.reset();
}

}  // namespace zelvo::testing
