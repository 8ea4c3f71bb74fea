// How backup, restore and verification fare at a network distance. Five storage peers on
// loopback are each reached through a delay proxy of this file that puts a round trip
// between client and peer: a new connection's first bytes leave one round trip after it is
// accepted (the connect), and every byte then takes half a round trip each way. Bandwidth
// is left unlimited, so the figures show latency alone. The proxy's own cost is measured
// against direct connections at 0 ms.
//
// usage: zelvo_latency_bench [--rounds N] WORK_DIR   (medians of N rounds, default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/memory.h"
#include "peer/peer_client.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace zelvo;
using namespace zelvo::bench;

namespace {

constexpr int PEERS = 5;
constexpr int SMALL_FILES = 200;
constexpr int LARGE_FILES = 8;

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
    std::perror("delay proxy: listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// Both directions of one proxied connection on one thread: each block read is stamped with
// the time it may arrive and handed on then, so blocks that follow each other are not
// delayed twice.
class DelayedConnection {
 public:
  DelayedConnection(int client, int peer, Clock::duration one_way, Clock::time_point accepted,
                    Clock::duration connect)
      : lines_{Line{client, peer, accepted + connect}, Line{peer, client, accepted}}, one_way_(one_way) {}

  void run() {
    thread_local std::vector<char> buffer(256 * 1024);
    while (!lines_[0].done() || !lines_[1].done()) {
      pollfd polled[2];
      int watched = 0;
      int line_of[2];
      for (int i = 0; i < 2; ++i) {
        if (lines_[i].reading) {
          polled[watched] = {lines_[i].from, POLLIN, 0};
          line_of[watched++] = i;
        }
      }
      ::poll(polled, static_cast<nfds_t>(watched), wait_ms());
      for (int w = 0; w < watched; ++w) {
        if (polled[w].revents) read_into(lines_[line_of[w]], buffer);
      }
      for (Line& line : lines_) send_due(line);
    }
  }

 private:
  struct Block {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  struct Line {
    int from;
    int to;
    Clock::time_point not_before;
    bool reading = true;
    bool ended = false;
    std::deque<Block> blocks{};
    bool done() const { return ended; }
  };

  int wait_ms() const {
    std::optional<Clock::time_point> next;
    for (const Line& line : lines_) {
      if (!line.blocks.empty() && (!next || line.blocks.front().due < *next)) next = line.blocks.front().due;
    }
    if (!next) return 1000;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::max<long>(0, left));
  }

  void read_into(Line& line, std::vector<char>& buffer) {
    ssize_t got = ::recv(line.from, buffer.data(), buffer.size(), 0);
    auto due = std::max(Clock::now(), line.not_before) + one_way_;
    if (got <= 0) {
      line.reading = false;
      line.blocks.push_back({due, {}});
      return;
    }
    line.blocks.push_back({due, std::string(buffer.data(), static_cast<std::size_t>(got))});
  }

  void send_due(Line& line) {
    while (!line.blocks.empty() && line.blocks.front().due <= Clock::now()) {
      Block block = std::move(line.blocks.front());
      line.blocks.pop_front();
      if (block.bytes.empty() || !send_all(line.to, block.bytes)) {
        ::shutdown(line.to, SHUT_WR);
        line.ended = true;
        line.blocks.clear();
        return;
      }
    }
  }

  static bool send_all(int to, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t put = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return false;
      sent += static_cast<std::size_t>(put);
    }
    return true;
  }

  Line lines_[2];
  Clock::duration one_way_;
};

// Threads that each carry one proxied connection at a time and then wait for the next. A
// thread started and ended for every connection costs the process more than the connection
// does (each ending thread's stack is released with a flush of every CPU's mappings), and
// that cost would be measured as if it were the product's.
class ConnectionRunners {
 public:
  ~ConnectionRunners() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    waiting_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size()) {
      threads_.emplace_back([this] { work(); });
    } else {
      waiting_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      waiting_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable waiting_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A loopback forwarder to one peer that adds a round trip, counting the connections (one
// request each, as every client of the system opens a connection per request).
class DelayProxy {
 public:
  DelayProxy(std::uint16_t target, std::chrono::microseconds round_trip)
      : target_(target), round_trip_(round_trip) {
    listener_ = listen_on_loopback(port_);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return open_ == 0; });
  }
  std::uint16_t port() const { return port_; }
  long connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      int peer = connect_to_loopback(target_);
      if (peer < 0) {
        ::close(client);
        continue;
      }
      connections_ += 1;
      start_connection(client, peer);
    }
  }

  void start_connection(int client, int peer) {
    auto one_way = std::chrono::duration_cast<Clock::duration>(round_trip_) / 2;
    // The client's bytes wait for the connect's round trip; the answer only for its way back.
    auto connection = std::make_shared<DelayedConnection>(
        client, peer, one_way, Clock::now(), std::chrono::duration_cast<Clock::duration>(round_trip_));
    {
      std::lock_guard lock(mutex_);
      open_ += 1;
    }
    runners_.run([this, connection, client, peer] {
      connection->run();
      ::close(client);
      ::close(peer);
      std::lock_guard lock(mutex_);
      open_ -= 1;
      ended_.notify_all();
    });
  }

  std::uint16_t target_;
  std::chrono::microseconds round_trip_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<long> connections_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int open_ = 0;
  ConnectionRunners runners_;  // last: its threads are joined before the members they use go
};

// Five real peers, each behind its own delay proxy (or reached directly).
class DistantPeers {
 public:
  DistantPeers(const fs::path& root, std::optional<std::chrono::microseconds> round_trip) {
    for (int i = 0; i < PEERS; ++i) {
      auto store = std::make_shared<Store>(root / ("peer-" + std::to_string(i + 1)), random_hex(32), 4 * GiB, 0);
      auto server = make_server(store);
      HttpServer* raw = server.get();
      threads_.emplace_back([raw] { raw->serve(); });
      std::uint16_t port = server->port();
      if (round_trip) {
        proxies_.push_back(std::make_unique<DelayProxy>(port, *round_trip));
        port = proxies_.back()->port();
      }
      clients_.push_back(std::make_shared<Client>("http://127.0.0.1:" + std::to_string(port), store->token(),
                                                  store->id()));
      servers_.push_back(std::move(server));
    }
  }
  ~DistantPeers() {
    proxies_.clear();
    for (auto& server : servers_) server->stop();
    for (auto& thread : threads_) thread.join();
  }
  const std::vector<ClientPtr>& clients() const { return clients_; }
  // Connections so far, one a request, to each peer.
  std::vector<long> requests() const {
    std::vector<long> counts;
    for (const auto& proxy : proxies_) counts.push_back(proxy->connections());
    return counts;
  }

 private:
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<DelayProxy>> proxies_;
  std::vector<ClientPtr> clients_;
};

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
  long busiest = 0;  // requests to the peer asked most often
};

// The least time the busiest peer's requests can take at a round trip when each is a
// connection of its own (two round trips) and a peer carries REQUESTS_PER_PEER at once.
double floor_seconds(const Timing& timing, std::chrono::microseconds round_trip) {
  long waves = (timing.busiest + REQUESTS_PER_PEER - 1) / REQUESTS_PER_PEER;
  return static_cast<double>(waves) * 2 * std::chrono::duration<double>(round_trip).count();
}

struct Cycle {
  Timing backup, restore, verify;
};

Cycle run_cycle(const fs::path& dataset, const fs::path& folder,
                std::optional<std::chrono::microseconds> round_trip) {
  DistantPeers peers(folder / "peers", round_trip);
  Vault vault = Vault::create(peers.clients(), 3 * GiB);
  Cycle cycle;
  auto measure = [&](Timing& timing, const std::function<void()>& operation) {
    std::vector<long> before = peers.requests();
    auto started = Clock::now();
    operation();
    timing.seconds = seconds_since(started);
    std::vector<long> after = peers.requests();
    for (std::size_t peer = 0; peer < after.size(); ++peer) {
      long made = after[peer] - before[peer];
      timing.requests += made;
      timing.busiest = std::max(timing.busiest, made);
    }
  };
  std::string id;
  measure(cycle.backup, [&] { id = vault.backup({dataset})["id"].get<std::string>(); });
  measure(cycle.restore, [&] { vault.restore(id, folder / "restored"); });
  measure(cycle.verify, [&] { vault.verify(id); });
  return cycle;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_buffers_for_reuse();
  std::optional<BenchArguments> arguments = parse_bench_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: zelvo_latency_bench [--rounds N] WORK_DIR\n");
    return 2;
  }
  fs::path work = arguments->work / "latency";
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path dataset = work / "dataset";
  make_dataset(dataset);

  struct Setting {
    const char* name;
    std::optional<std::chrono::microseconds> round_trip;
  };
  const std::vector<Setting> settings = {{"direct", std::nullopt},
                                         {"0 ms", std::chrono::microseconds(0)},
                                         {"2 ms", std::chrono::microseconds(2000)},
                                         {"20 ms", std::chrono::microseconds(20000)}};
  std::vector<std::vector<Cycle>> cycles(settings.size());
  for (int round = 0; round < arguments->rounds; ++round) {
    for (std::size_t s = 0; s < settings.size(); ++s) {
      fs::path folder = work / ("round-" + std::to_string(round) + "-" + std::to_string(s));
      cycles[s].push_back(run_cycle(dataset, folder, settings[s].round_trip));
    }
  }

  using Member = Timing Cycle::*;
  auto seconds = [&](std::size_t s, Member operation) {
    std::vector<double> values;
    for (const Cycle& cycle : cycles[s]) values.push_back((cycle.*operation).seconds);
    return median(values);
  };
  std::printf("\nLatency: 16 MiB in %d small and %d larger files, five peers each behind a delay proxy,\n"
              "median of %d rounds; ratio = time at the delay / time at 0 ms through the proxy\n\n",
              SMALL_FILES, LARGE_FILES, arguments->rounds);
  std::printf("| %-9s | %-8s | %8s | %6s | %8s | %8s | %8s | %11s |\n", "operation", "delay", "seconds", "ratio",
              "requests", "busiest", "floor", "floor ratio");
  std::printf("|-----------|----------|----------|--------|----------|----------|----------|-------------|\n");
  const std::vector<std::pair<const char*, Member>> operations = {
      {"backup", &Cycle::backup}, {"restore", &Cycle::restore}, {"verify", &Cycle::verify}};
  for (const auto& [name, operation] : operations) {
    double at_zero = seconds(1, operation);
    for (std::size_t s = 1; s < settings.size(); ++s) {
      const Timing& first = cycles[s].front().*operation;
      double floor = floor_seconds(first, *settings[s].round_trip);
      std::printf("| %-9s | %-8s | %8.2f | %6.2f | %8ld | %8ld | %8.2f | %11.2f |\n", name, settings[s].name,
                  seconds(s, operation), seconds(s, operation) / at_zero, first.requests, first.busiest, floor,
                  floor / at_zero);
    }
  }
  std::printf("\nbusiest: requests to the peer asked most often; floor: the least time those take,\n"
              "%d at once, each a connection of its own (two round trips); floor ratio = floor / time at 0 ms\n",
              REQUESTS_PER_PEER);
  std::printf("\nproxy overhead at 0 ms (proxy / direct):");
  for (const auto& [name, operation] : operations) {
    std::printf(" %s %.2f", name, seconds(1, operation) / seconds(0, operation));
  }
  std::printf("\ntarget: every ratio at 20 ms at most 3.00\n");
  fs::remove_all(work);
  return 0;
}
