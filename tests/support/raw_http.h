// Plain TCP on 127.0.0.1 for tests where the exact bytes on the wire matter: a listener
// that never answers, and a client connection that sends raw bytes and parses the reply.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/sockets.h"

namespace zelvo::testing {

// The IPv4 loopback address with a port.
sockaddr_in loopback(std::uint16_t port);

// A loopback port that was free a moment ago, for a server the test starts itself.
std::uint16_t free_loopback_port();

// A listening socket on a free loopback port. Connections queue until accept_within takes
// one; until then they are open and nothing answers them.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The next connection, for the caller to close; -1 when none came within the limit.
  int accept_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct RawReply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool answered() const { return !status_line.empty(); }
  int status() const;
};

// Splits a whole response; an incomplete head gives a reply that was not answered.
RawReply parse_reply(const std::string& raw);

// One TCP connection to a loopback port. Reads give up after a few seconds, so that a
// server that never answers fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  void finish_sending();
  // Everything until the server closes the connection (or the read limit ends the wait).
  std::string receive_all();
  RawReply reply() { return parse_reply(receive_all()); }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends request on a new connection and parses whatever comes back.
RawReply exchange(std::uint16_t port, std::string_view request);

// How a trickling responder answers: the head at once, then the body `piece` bytes at a
// time every `interval`, and after `trickle_for` whatever is left of it at once.
struct Trickle {
  std::string head;
  std::string body;
  std::size_t piece = 1;
  std::chrono::milliseconds interval{100};
  std::chrono::milliseconds trickle_for{3000};
};

// A peer that is slow but never silent: it answers one connection on a loopback port as its
// Trickle says, and stops by itself when the client hangs up or the answer is sent.
class TricklingResponder {
 public:
  explicit TricklingResponder(Trickle trickle);
  ~TricklingResponder();
  TricklingResponder(const TricklingResponder&) = delete;
  TricklingResponder& operator=(const TricklingResponder&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const { return listener_.url(); }

 private:
  void answer_one(const Trickle& trickle);

  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
};

// Raises this process's soft limit on open files to at least wanted, as far as the hard limit
// allows, and puts the old limit back at the end. Windows limits a process's sockets by
// nothing but memory, so there it is wanted from the start.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(std::uint64_t wanted);
  ~OpenFileLimit();
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  std::uint64_t current() const { return current_; }

 private:
#ifndef _WIN32
  rlimit before_{};
#endif
  std::uint64_t current_ = 0;
};

// Clients that connect to a loopback port and send nothing, and connect again at once whenever
// the server closes one of them: idle connections that never let up. Threads of the crowd's
// own, each with its share of the clients, reconnect them until the crowd is destroyed, or
// at most most_reconnections times in all.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, std::size_t size, std::size_t most_reconnections, std::size_t threads = 4);
  ~IdleCrowd();
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  // How many connections the server has closed and the crowd has opened again.
  std::size_t reconnections() const;
  // Waits until the server has closed at least count of them; false when limit passed first.
  bool wait_for_reconnections(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void reconnect_until_stopped(std::vector<int>& fds);
  bool count_reconnection();
  int connect_idle() const;

  std::uint16_t port_;
  std::size_t most_reconnections_;
  std::vector<std::vector<int>> shares_;
  mutable std::mutex mutex_;
  mutable std::condition_variable reconnected_;
  std::size_t reconnections_ = 0;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> reconnecting_;
};

}  // namespace zelvo::testing
