// How backup, restore and verification fare at a network distance, with plain peers and with
// the pilot's TLS peers. The client (the vault) and five storage peers each sit in a network
// namespace of their own, joined at 400 Mbit/s through vde_switch and wirefilter
// (namespace_link.h) with 10 ms each way, and with none for the figures at 0 ms on the same
// link: the kernel's own TCP pays the handshakes, slow start and retransmits a real link costs.
//
// The peers' servers run on threads of this process but listen on sockets made inside their
// namespaces, and each vault operation runs on a thread inside the client's namespace, so the
// real server core and client core carry every byte across the link, and no second program
// stands between the figures and the code. A plain peer listens on its namespace's own
// 127.0.0.1 (the server and the peer client take plain HTTP on 127.0.0.1 only), which the link
// reaches by rewriting addresses; a TLS peer listens on its namespace's address with a pilot
// certificate for it. Connections are the kernel's count of connections accepted in the peers'
// namespaces (on a TLS listener, each is one TLS handshake), requests those the peer clients'
// connection pools sent, resent the TCP segments the kernel sent again on all sides.
//
// Where no namespace can be made (not root, no tun, no vde2 or iptables), each peer sits on
// loopback behind a delay proxy instead (delay_proxy.h), and a printed line says so.
//
// usage: zelvo_latency_bench [--rounds N] WORK_DIR   (medians of N rounds, default 3)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/memory.h"
#include "delay_proxy.h"
#include "namespace_link.h"
#include "peer/peer_client.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "pilot/network.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace zelvo;
using namespace zelvo::bench;

namespace {

constexpr int PEERS = 5;
constexpr int SMALL_FILES = 200;
constexpr int LARGE_FILES = 8;
constexpr std::chrono::milliseconds ROUND_TRIP{20};
constexpr double RATIO_GOAL = 3.0;
// Every peer carries at most REQUESTS_PER_PEER requests at once, each needing a connection.
constexpr long CONNECTIONS_GOAL = static_cast<long>(PEERS) * REQUESTS_PER_PEER;

enum class Transport { plain, tls };

const char* transport_name(Transport transport) { return transport == Transport::plain ? "plain" : "TLS"; }

// A peer's server as a network places it: bound, not serving yet, with the URL the client
// reaches it at, the certificate the client trusts for it, and its count of accepted connections.
struct Listener {
  std::unique_ptr<HttpServer> server;
  std::string url;
  std::string ca_pem;
  std::function<long()> accepted;
  std::unique_ptr<DelayProxy> proxy{};  // the stand-in for a distance, where there is one
};

// A TLS identity as the pilot provisions one: a P-256 key and a self-signed certificate for
// the address, named by the store's id.
void add_pilot_identity(PeerServerOptions& options, Listener& listener, const Store& store) {
  std::string key = new_pilot_key();
  options.cert_pem = pilot_certificate(key, store.id(), options.host, std::chrono::system_clock::now());
  options.key_pem = key;
  listener.ca_pem = *options.cert_pem;
}

std::string origin(Transport transport, const std::string& host, std::uint16_t port) {
  return std::string(transport == Transport::plain ? "http" : "https") + "://" + host + ":" + std::to_string(port);
}

// Where the peers listen and the client runs, and what lies between them.
class Network {
 public:
  virtual ~Network() = default;
  virtual std::string description() const = 0;
  virtual void set_round_trip(std::chrono::milliseconds round_trip) = 0;
  virtual Listener listen(int peer, const std::shared_ptr<Store>& store, Transport transport) = 0;
  // Runs work where the client's sockets belong.
  virtual void as_client(const std::function<void()>& work) = 0;
  // TCP segments sent again so far on all sides, where the kernel counts them for this network alone.
  virtual std::optional<long> resent() const = 0;
};

class LinkedNetwork : public Network {
 public:
  explicit LinkedNetwork(const fs::path& folder) : link_(folder, PEERS), serials_(PEERS, 0) {}

  std::string description() const override {
    return "five peers and the client each in a network namespace, linked at " +
           std::to_string(NamespaceLink::LINK_BYTES_PER_SECOND * 8 / 1'000'000) +
           " Mbit/s each way through vde_switch and wirefilter";
  }
  void set_round_trip(std::chrono::milliseconds round_trip) override { link_.set_round_trip(round_trip); }

  // Each listener on a port of its own, so no connection a client keeps from an earlier
  // cycle can reach a later one.
  Listener listen(int peer, const std::shared_ptr<Store>& store, Transport transport) override {
    int serial = serials_[static_cast<std::size_t>(peer)]++;
    if (serial >= NamespaceLink::LOOPBACK_PORTS) throw InvalidInput("Too many cycles for the link's ports");
    PeerServerOptions options;
    Listener listener;
    if (transport == Transport::plain) {
      options.port = NamespaceLink::loopback_port(peer, serial);
    } else {
      options.host = NamespaceLink::peer_address(peer);
      options.port = static_cast<std::uint16_t>(TLS_PORTS + serial);
      add_pilot_identity(options, listener, *store);
    }
    const NetworkNamespace& inside = link_.peer(peer);
    listener.server = inside.run([&] { return make_server(store, options); });
    listener.url = origin(transport, options.host, options.port);
    listener.accepted = [&inside] { return inside.snmp_counter("Tcp", "PassiveOpens"); };
    return listener;
  }

  void as_client(const std::function<void()>& work) override { link_.client().run(work); }

  std::optional<long> resent() const override {
    long segments = link_.client().snmp_counter("Tcp", "RetransSegs");
    for (int peer = 0; peer < link_.peers(); ++peer) segments += link_.peer(peer).snmp_counter("Tcp", "RetransSegs");
    return segments;
  }

 private:
  static constexpr int TLS_PORTS = 30000;

  NamespaceLink link_;
  std::vector<int> serials_;
};

class ProxiedNetwork : public Network {
 public:
  std::string description() const override { return "five peers on loopback, each behind a delay proxy"; }
  void set_round_trip(std::chrono::milliseconds round_trip) override { round_trip_ = round_trip; }

  Listener listen(int, const std::shared_ptr<Store>& store, Transport transport) override {
    PeerServerOptions options;
    Listener listener;
    if (transport == Transport::tls) add_pilot_identity(options, listener, *store);
    listener.server = make_server(store, options);
    listener.proxy = std::make_unique<DelayProxy>(listener.server->port(), round_trip_);
    listener.url = origin(transport, options.host, listener.proxy->port());
    listener.accepted = [proxy = listener.proxy.get()] { return proxy->connections(); };
    return listener;
  }

  void as_client(const std::function<void()>& work) override { work(); }
  std::optional<long> resent() const override { return std::nullopt; }

 private:
  std::chrono::milliseconds round_trip_{0};
};

// The link where one can be made, the proxies otherwise, saying why.
std::unique_ptr<Network> make_network(const fs::path& folder) {
  std::optional<std::string> reason = link_unavailable();
  if (!reason) {
    try {
      return std::make_unique<LinkedNetwork>(folder);
    } catch (const std::exception& error) {
      reason = error.what();
    }
  }
  std::printf("No network namespaces here (%s): each peer sits on loopback behind a delay proxy instead,\n"
              "which ends TCP on loopback on both sides and so hides the cost of handshakes and slow start.\n",
              reason->c_str());
  return std::make_unique<ProxiedNetwork>();
}

// Requests sent so far, as the clients' connection pools count them (a resend counted again).
long requests_of(const std::vector<ClientPtr>& clients) {
  long total = 0;
  for (const ClientPtr& client : clients) total += static_cast<long>(client->connection_counters().requests);
  return total;
}

// Five real peers serving for one cycle. Drop the clients that use them first: a connection
// a client keeps open would hold the server's close up.
class Peers {
 public:
  Peers(Network& network, Transport transport, const fs::path& root) {
    for (int i = 0; i < PEERS; ++i) {
      stores_.push_back(std::make_shared<Store>(root / ("peer-" + std::to_string(i + 1)), random_hex(32), 4 * GiB, 0));
      listeners_.push_back(network.listen(i, stores_.back(), transport));
      HttpServer* server = listeners_.back().server.get();
      threads_.emplace_back([server] { server->serve(); });
    }
  }
  ~Peers() {
    for (Listener& listener : listeners_) listener.proxy.reset();
    for (Listener& listener : listeners_) listener.server->stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Clients for the peers; make them where their connections are to be made.
  std::vector<ClientPtr> clients() const {
    std::vector<ClientPtr> clients;
    for (std::size_t i = 0; i < stores_.size(); ++i) {
      clients.push_back(
          std::make_shared<Client>(listeners_[i].url, stores_[i]->token(), stores_[i]->id(), listeners_[i].ca_pem));
    }
    return clients;
  }
  long accepted() const {
    long total = 0;
    for (const Listener& listener : listeners_) total += listener.accepted();
    return total;
  }
  // Until every server has taken a connection: the reachability probe's. The last probe's
  // final ACK is still on its way when the probing ends, and would otherwise be counted as a
  // connection of the first operation.
  void wait_until_probed() const {
    for (const Listener& listener : listeners_) {
      while (listener.server->totals().connections == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::vector<std::shared_ptr<Store>> stores_;
  std::vector<Listener> listeners_;
  std::vector<std::thread> threads_;
};

// Until a TCP connection to the URL's host and port is made: a link whose wire was just
// replaced loses frames until its switches have learnt the new port, and a lost SYN would
// cost the first operation a second.
void wait_until_reachable(const std::string& url) {
  UrlParts parts = split_url(url);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(*parts.port)));
  ::inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr);
  for (int attempt = 0; attempt < 30; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd connecting{fd, POLLOUT, 0};
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (::poll(&connecting, 1, 500) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    ::close(fd);
    if (error == 0) return;
    if (error == ECONNREFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw IoError("No connection to " + url + " across the link");
}

// 200 small files and 8 of a chunk each: 16 MiB, 208 chunks.
void make_dataset(const fs::path& folder) {
  fs::create_directories(folder / "small");
  fs::create_directories(folder / "large");
  for (int i = 0; i < SMALL_FILES; ++i) {
    File file = create_exclusive(folder / "small" / ("file-" + std::to_string(i)));
    file.write_all(random_bytes(static_cast<std::size_t>(8 * MiB / SMALL_FILES)));
    file.close();
  }
  for (int i = 0; i < LARGE_FILES; ++i) {
    File file = create_exclusive(folder / "large" / ("file-" + std::to_string(i)));
    file.write_all(random_bytes(static_cast<std::size_t>(MiB)));
    file.close();
  }
}

struct Timing {
  double seconds = 0;
  long requests = 0;
  long connections = 0;
  std::optional<long> resent;
};

struct Cycle {
  Timing backup, restore, verify;
};

Cycle run_cycle(Network& network, Transport transport, const fs::path& dataset, const fs::path& folder) {
  Peers peers(network, transport, folder / "peers");
  Cycle cycle;
  network.as_client([&] {
    std::vector<ClientPtr> clients = peers.clients();
    for (const ClientPtr& client : clients) wait_until_reachable(client->url());
    peers.wait_until_probed();
    Vault vault = Vault::create(clients, 3 * GiB);
    auto measure = [&](Timing& timing, const std::function<void()>& operation) {
      long requests = requests_of(clients);
      long connections = peers.accepted();
      std::optional<long> resent = network.resent();
      auto started = Clock::now();
      operation();
      timing.seconds = seconds_since(started);
      timing.requests = requests_of(clients) - requests;
      timing.connections = peers.accepted() - connections;
      if (resent) timing.resent = *network.resent() - *resent;
    };
    std::string id;
    measure(cycle.backup, [&] { id = vault.backup({dataset})["id"].get<std::string>(); });
    measure(cycle.restore, [&] { vault.restore(id, folder / "restored"); });
    measure(cycle.verify, [&] { vault.verify(id); });
  });
  return cycle;
}

template <typename Value>
Value median(std::vector<Value> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using Member = Timing Cycle::*;
const std::vector<std::pair<const char*, Member>> OPERATIONS = {
    {"backup", &Cycle::backup}, {"restore", &Cycle::restore}, {"verify", &Cycle::verify}};
const std::vector<Transport> TRANSPORTS = {Transport::plain, Transport::tls};
const std::vector<std::chrono::milliseconds> ROUND_TRIPS = {std::chrono::milliseconds(0), ROUND_TRIP};

// Rounds of cycles at each round trip (0 ms first) and transport.
struct Results {
  std::vector<std::vector<std::vector<Cycle>>> cycles;  // [round trip][transport][round]

  template <typename Field>
  auto median_of(std::size_t round_trip, std::size_t transport, Member operation, Field field) const {
    std::vector<decltype(field(Timing{}))> values;
    for (const Cycle& cycle : cycles[round_trip][transport]) values.push_back(field(cycle.*operation));
    return median(values);
  }
};

Results run_rounds(Network& network, const fs::path& dataset, const fs::path& work, int rounds) {
  Results results;
  results.cycles.assign(ROUND_TRIPS.size(), std::vector<std::vector<Cycle>>(TRANSPORTS.size()));
  int serial = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t r = 0; r < ROUND_TRIPS.size(); ++r) {
      network.set_round_trip(ROUND_TRIPS[r]);
      for (std::size_t t = 0; t < TRANSPORTS.size(); ++t) {
        fs::path folder = work / ("cycle-" + std::to_string(serial++));
        results.cycles[r][t].push_back(run_cycle(network, TRANSPORTS[t], dataset, folder));
        fs::remove_all(folder);
      }
    }
  }
  return results;
}

void print_results(const Network& network, const Results& results, int rounds) {
  auto seconds = [](const Timing& timing) { return timing.seconds; };
  auto requests = [](const Timing& timing) { return timing.requests; };
  auto connections = [](const Timing& timing) { return timing.connections; };
  auto resent = [](const Timing& timing) { return timing.resent.value_or(-1); };
  auto counted = [](long count) { return count < 0 ? std::string("-") : std::to_string(count); };
  std::printf("\nLatency: 16 MiB in %d small and %d larger files; %s;\n"
              "median of %d rounds; ratio = time at %lld ms round trip / time at 0 ms on the same network\n\n",
              SMALL_FILES, LARGE_FILES, network.description().c_str(), rounds, static_cast<long long>(ROUND_TRIP.count()));
  std::printf("| operation | peers | 0 ms (s) | 20 ms (s) |  ratio | requests | connections 0 ms | connections 20 ms "
              "| resent 0 ms | resent 20 ms |\n");
  std::printf("|-----------|-------|----------|-----------|--------|----------|------------------|-------------------"
              "|-------------|--------------|\n");
  std::vector<std::string> slow, crowded;
  for (const auto& [name, operation] : OPERATIONS) {
    for (std::size_t t = 0; t < TRANSPORTS.size(); ++t) {
      double near = results.median_of(0, t, operation, seconds);
      double far = results.median_of(1, t, operation, seconds);
      long opened_near = results.median_of(0, t, operation, connections);
      long opened_far = results.median_of(1, t, operation, connections);
      long resent_near = results.median_of(0, t, operation, resent);
      long resent_far = results.median_of(1, t, operation, resent);
      std::string label = std::string(name) + " " + transport_name(TRANSPORTS[t]);
      if (far / near > RATIO_GOAL) slow.push_back(label);
      if (std::max(opened_near, opened_far) > CONNECTIONS_GOAL) crowded.push_back(label);
      std::printf("| %-9s | %-5s | %8.2f | %9.2f | %6.2f | %8ld | %16ld | %17ld | %11s | %12s |\n", name,
                  transport_name(TRANSPORTS[t]), near, far, far / near, results.median_of(1, t, operation, requests),
                  opened_near, opened_far, counted(resent_near).c_str(), counted(resent_far).c_str());
    }
  }
  auto listed = [](const std::vector<std::string>& labels) {
    if (labels.empty()) return std::string("met");
    std::string text = "NOT met:";
    for (const std::string& label : labels) text += " " + label;
    return text;
  };
  std::size_t tls = 1;
  std::printf("\nconnections: accepted by the peers during the operation; resent: TCP segments sent again, all sides\n");
  std::printf("TLS handshakes per backup (one per connection to a TLS listener): %ld at 0 ms, %ld at 20 ms; goal at most "
              "%ld (%d peers x %d requests in flight each)\n",
              results.median_of(0, tls, &Cycle::backup, connections), results.median_of(1, tls, &Cycle::backup, connections),
              CONNECTIONS_GOAL, PEERS, REQUESTS_PER_PEER);
  std::printf("goal: every ratio at most %.2f: %s\n", RATIO_GOAL, listed(slow).c_str());
  std::printf("goal: at most %ld connections per operation: %s\n", CONNECTIONS_GOAL, listed(crowded).c_str());
}

int run(const BenchArguments& arguments) {
  fs::path work = arguments.work / "latency";
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path dataset = work / "dataset";
  make_dataset(dataset);
  {
    std::unique_ptr<Network> network = make_network(work / "link");
    Results results = run_rounds(*network, dataset, work, arguments.rounds);
    print_results(*network, results, arguments.rounds);
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_buffers_for_reuse();
  std::optional<BenchArguments> arguments = parse_bench_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: zelvo_latency_bench [--rounds N] WORK_DIR\n");
    return 2;
  }
  // Caught here so that every namespace, switch and server made is undone on the way out.
  try {
    return run(*arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zelvo_latency_bench: %s\n", error.what());
    return 1;
  }
}
