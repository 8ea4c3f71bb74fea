// Plain TCP on 127.0.0.1 for tests where the exact bytes on the wire matter: a listener
// that never answers, and a client connection that sends raw bytes and parses the reply.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace zelvo::testing
