// A storage peer under misbehaving clients: what it holds (resident memory, threads) and how
// a well-behaved client fares, asking for the status once per iteration with a 2 s limit, as
// the system's own client does on loopback.
//
// The peer runs in a process of its own (this binary with --serve-peer, default limits), so
// the figures are the peer's alone. The loads:
// - slow uploads: 64 connections each announce an object of MAX_OBJECT bytes and then send one
//   byte per iteration;
// - idle connections: 1,100 connections each send part of a request line and nothing more;
//   every one the peer drops is opened again. The argument is the peer's descriptor limit
//   (0: as inherited); 1,024 is a common default.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/files.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SLOW_UPLOADS = 64;
constexpr int IDLE_CONNECTIONS = 1100;
constexpr auto STATUS_PATIENCE = std::chrono::seconds(2);
constexpr auto PAUSE_BETWEEN_REQUESTS = std::chrono::milliseconds(200);
constexpr int REQUESTS = 10;

// The peer's process, stopped and its folder removed when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(rlim_t descriptor_limit) {
    std::string pattern = (fs::temp_directory_path() / "zelvo-probe-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw_system_error("Cannot create", pattern);
    folder_ = pattern;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw_system_error("Cannot create a pipe", folder_);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string store = (folder_ / "store").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], 1);
      if (descriptor_limit > 0) {
        rlimit limit{descriptor_limit, descriptor_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      char* argv[] = {self.data(), const_cast<char*>("--serve-peer"), store.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(output[1]);
    std::string lines = read_two_lines(output[0]);
    ::close(output[0]);
    auto split = lines.find('\n');
    if (pid_ < 0 || split == std::string::npos) throw IoError("The peer process did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(lines.substr(0, split)));
    token_ = lines.substr(split + 1, lines.find('\n', split + 1) - split - 1);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // A figure of /proc/PID/status, such as "VmRSS" (in KiB) or "Threads".
  std::int64_t figure(std::string_view name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(std::string(name) + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return 0;
  }

 private:
  static std::string read_two_lines(int fd) {
    std::string text;
    char buffer[256];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

  fs::path folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A non-blocking loopback connection that has sent its opening bytes; -1 when none could open.
int open_connection(std::uint16_t port, std::string_view opening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the peer has closed (or answered) the connection.
bool ended_by_peer(int fd) {
  char byte;
  ssize_t count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// One status request on a new connection, answered 200 within the patience; HTTP/1.0, so the
// answer ends with the connection.
bool status_answered(const PeerProcess& peer) {
  std::string request = "GET /v1/status HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + peer.token() + "\r\n\r\n";
  auto deadline = Clock::now() + STATUS_PATIENCE;
  int fd = open_connection(peer.port(), request);
  if (fd < 0) return false;
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return reply.rfind("HTTP/1.0 200 ", 0) == 0 && reply.find("\r\n\r\n") != std::string::npos;
}

// The misbehaving connections of one load, kept open (or reopened) while the benchmark runs.
class Load {
 public:
  Load(std::uint16_t port, std::string opening, int count, bool reopen)
      : port_(port), opening_(std::move(opening)), reopen_(reopen) {
    for (int i = 0; i < count; ++i) fds_.push_back(open_connection(port_, opening_));
  }
  ~Load() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  int open() const { return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; })); }
  int dropped() const { return dropped_; }

  // One more byte on every connection; those the peer ended are counted and opened again.
  void step(std::string_view byte) {
    for (int& fd : fds_) {
      if (fd >= 0 && !ended_by_peer(fd)) {
        if (!byte.empty()) ::send(fd, byte.data(), byte.size(), MSG_NOSIGNAL);
        continue;
      }
      if (fd >= 0) {
        ++dropped_;
        ::close(fd);
        fd = -1;
      }
      if (reopen_) fd = open_connection(port_, opening_);
    }
  }

 private:
  std::uint16_t port_;
  std::string opening_;
  bool reopen_;
  std::vector<int> fds_;
  int dropped_ = 0;
};

// This process holds one descriptor per connection of the load.
void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// resident_before: the peer's resident size (KiB) before the load began.
void run_under_load(benchmark::State& state, const PeerProcess& peer, std::int64_t resident_before, Load& load,
                    std::string_view byte) {
  std::int64_t most_resident = resident_before;
  std::int64_t most_threads = 0;
  int asked = 0;
  int answered = 0;
  for (auto _ : state) {
    answered += status_answered(peer);
    ++asked;
    state.PauseTiming();
    load.step(byte);
    most_resident = std::max(most_resident, peer.figure("VmRSS"));
    most_threads = std::max(most_threads, peer.figure("Threads"));
    std::this_thread::sleep_for(PAUSE_BETWEEN_REQUESTS);
    state.ResumeTiming();
  }
  state.counters["answered_%"] = 100.0 * answered / std::max(asked, 1);
  state.counters["peer_MiB"] = static_cast<double>(most_resident) / 1024;
  state.counters["peer_MiB_before"] = static_cast<double>(resident_before) / 1024;
  state.counters["peer_threads"] = static_cast<double>(most_threads);
  state.counters["dropped"] = load.dropped();
  state.SetLabel("status requests, 2 s limit; peak resident size and threads of the peer");
}

void BM_StatusUnderSlowUploads(benchmark::State& state) {
  PeerProcess peer(0);
  std::string opening = "PUT /v1/snapshots/" + std::string(64, 'e') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        peer.token() + "\r\nContent-Length: " + std::to_string(MAX_OBJECT) + "\r\n\r\nx";
  std::int64_t resident_before = peer.figure("VmRSS");
  Load load(peer.port(), opening, SLOW_UPLOADS, false);
  run_under_load(state, peer, resident_before, load, "x");
}
BENCHMARK(BM_StatusUnderSlowUploads)->Iterations(REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusUnderIdleConnections(benchmark::State& state) {
  allow_many_descriptors();
  PeerProcess peer(static_cast<rlim_t>(state.range(0)));
  std::int64_t resident_before = peer.figure("VmRSS");
  Load load(peer.port(), "GET /v1/status HTTP/1.1\r\nX", IDLE_CONNECTIONS, true);
  if (load.open() < IDLE_CONNECTIONS) state.SkipWithError("could not open every idle connection");
  run_under_load(state, peer, resident_before, load, "");
}
BENCHMARK(BM_StatusUnderIdleConnections)->Arg(0)->Arg(1024)->Iterations(REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo
