// A stand-in for a network where none can be made: a loopback forwarder to one server that
// puts a round trip between client and server. A new connection's first bytes leave one round
// trip after it is accepted (the connect), and every byte then takes half a round trip each
// way. TCP ends on loopback on both sides, so the handshakes' and slow start's cost on a real
// link is not paid here.
#pragma once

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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.h"
#include "loopback_sockets.h"

namespace zelvo::bench {

namespace proxy_detail {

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

}  // namespace proxy_detail

// A loopback forwarder to one peer that adds a round trip, counting the connections.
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
    while (auto pair = accept_with_partner(listener_, target_, stopping_)) {
      connections_ += 1;
      start_connection(pair->first, pair->second);
    }
  }

  void start_connection(int client, int peer) {
    auto one_way = std::chrono::duration_cast<Clock::duration>(round_trip_) / 2;
    // The client's bytes wait for the connect's round trip; the answer only for its way back.
    auto connection = std::make_shared<proxy_detail::DelayedConnection>(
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
  proxy_detail::ConnectionRunners runners_;  // last: its threads are joined before the members they use go
};

}  // namespace zelvo::bench
