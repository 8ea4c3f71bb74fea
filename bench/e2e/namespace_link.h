// A real network between one client and a few storage peers on this computer: each end in a
// network namespace of its own, every end's tap plugged into a vde_switch, the client's switch
// joined to the peers' by a wirefilter that holds every frame for half the round trip, so the
// kernel's own TCP does the handshakes, slow start and retransmits. Nothing leaves the
// namespaces: they have no route to anywhere else.
//
// The link carries LINK_BYTES_PER_SECOND each way (400 Mbit/s). vde's switches drop what comes
// faster than they forward, a tenth of all segments at full speed and SYNs among them, which
// would make every figure a matter of one-second SYN retransmits; so the wirefilter holds the
// line to that rate, and every tap paces what it sends to it, as a real link of that speed
// would, and the drops all but vanish.
//
// The namespaces have no names: each lives while its handle or a process in it does, and
// every process of the link gets a parent-death signal and reads its input from a pipe only
// this process holds, so no way out of the benchmark, a kill included, leaves a namespace,
// a tap or a switch behind. Needs root, /dev/net/tun, vde2, iproute2 and iptables
// (scripts/install-deps --bench). Make the link and change its round trip on the thread that lives longest (the main
// thread): the parent-death signal follows the thread that started a process.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace zelvo::bench {

namespace link_detail {

inline std::string system_message(const std::string& what) { return what + ": " + std::strerror(errno); }

// The program's path on PATH, or nothing.
inline std::optional<std::filesystem::path> program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Debian's vde2 names it wirefilter; later releases vde_wirefilter.
inline std::optional<std::filesystem::path> wirefilter_path() {
  if (auto found = program_path("vde_wirefilter")) return found;
  return program_path("wirefilter");
}

// A file descriptor, closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace link_detail

// Why no link can be made on this computer, or nothing when one can be tried.
inline std::optional<std::string> link_unavailable() {
  if (::geteuid() != 0) return "not running as root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* program : {"vde_switch", "vde_plug2tap"}) {
    if (!link_detail::program_path(program)) return std::string("no ") + program + " (vde2)";
  }
  if (!link_detail::wirefilter_path()) return "no wirefilter (vde2)";
  for (const char* program : {"ip", "tc", "iptables", "sh"}) {
    if (!link_detail::program_path(program)) return std::string("no ") + program;
  }
  return std::nullopt;
}

// One network namespace without a name, held open by this handle.
class NetworkNamespace {
 public:
  // A new, empty namespace (loopback down), made on a passing thread.
  static NetworkNamespace make() {
    int fd = -1;
    std::string failure;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failure = link_detail::system_message("Cannot make a network namespace");
        return;
      }
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) failure = link_detail::system_message("Cannot hold a network namespace");
    }).join();
    if (fd < 0) throw IoError(failure);
    return NetworkNamespace(fd);
  }

  int fd() const { return fd_.get(); }

  // Runs work on a thread of its own that has joined the namespace: the sockets it makes, and
  // those of the threads it starts, are the namespace's for good. Returns what work returns
  // and raises what it raises.
  template <typename Work>
  auto run(Work&& work) const -> decltype(work()) {
    std::packaged_task<decltype(work())()> task([this, &work] {
      if (::setns(fd(), CLONE_NEWNET) != 0) throw IoError(link_detail::system_message("Cannot join a network namespace"));
      return work();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  }

  // A counter of the namespace's /proc/net/snmp, such as ("Tcp", "PassiveOpens").
  long snmp_counter(const std::string& protocol, const std::string& name) const {
    return run([&] {
      std::ifstream snmp("/proc/thread-self/net/snmp");
      std::string names, values;
      while (std::getline(snmp, names) && std::getline(snmp, values)) {
        std::istringstream heads(names), counts(values);
        std::string head, count;
        heads >> head;
        counts >> count;
        if (head != protocol + ":") continue;
        while (heads >> head && counts >> count) {
          if (head == name) return std::stol(count);
        }
      }
      throw IoError("No counter " + protocol + " " + name + " in /proc/net/snmp");
    });
  }

 private:
  explicit NetworkNamespace(int fd) : fd_(fd) {}
  link_detail::Descriptor fd_;
};

// A program of the link, started inside a namespace or outside any, with its input and
// output given; ended with SIGTERM when dropped, or by the kernel if this process ends first.
class LinkProcess {
 public:
  LinkProcess(const std::vector<std::string>& argv, const NetworkNamespace* inside, int input, int output) {
    auto program = link_detail::program_path(argv.at(0));
    if (!program) throw IoError("No program " + argv[0]);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t parent = ::getpid();
    int namespace_fd = inside ? inside->fd() : -1;
    pid_ = ::fork();
    if (pid_ < 0) throw IoError(link_detail::system_message("Cannot start " + argv[0]));
    if (pid_ == 0) {
      // Only system calls between fork and exec: other threads may have held any lock.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
      if (namespace_fd >= 0 && ::setns(namespace_fd, CLONE_NEWNET) != 0) ::_exit(126);
      ::dup2(input, 0);
      ::dup2(output, 1);
      ::dup2(output, 2);
      ::execv(program->c_str(), arguments.data());
      ::_exit(127);
    }
  }
  LinkProcess(LinkProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  LinkProcess& operator=(LinkProcess&&) = delete;
  ~LinkProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait();
  }

  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

// The client and `peers` storage peers, each in a namespace, on one subnet across the delay.
// Peer i's address is 10.23.0.(11 + i), the client's 10.23.0.1.
//
// Plain listeners accept only their own 127.0.0.1, and the peer client reaches only
// http://127.0.0.1, both by design. So a plain peer listens on the 127.0.0.1 of its own
// namespace on one of its loopback ports (loopback_port), where the peer's namespace forwards
// what arrives on its tap for those ports (DNAT); and the client's namespace sends what it
// opens to 127.0.0.1 on those ports to the peer whose range they are in (DNAT and masquerade).
// The real server and the real client run unchanged, and only the addresses are rewritten.
class NamespaceLink {
 public:
  static constexpr long LINK_BYTES_PER_SECOND = 50'000'000;
  static constexpr std::uint16_t LOOPBACK_PORTS = 1000;  // per peer, from FIRST_LOOPBACK_PORT
  static constexpr std::uint16_t FIRST_LOOPBACK_PORT = 20000;

  // Makes every namespace, switch and tap, at no delay yet; `folder` holds the switches'
  // sockets and link.log, the programs' output. What is made is undone in reverse order of
  // the members, also when making fails halfway.
  NamespaceLink(const std::filesystem::path& folder, int peers)
      : folder_(folder), switchboard_(NetworkNamespace::make()), client_(NetworkNamespace::make()) {
    open_plumbing();
    run_script(switchboard_, DATAGRAM_QUEUE);
    switches_.push_back(start({"vde_switch", "-s", switch_path("client").string()}, &switchboard_));
    switches_.push_back(start({"vde_switch", "-s", switch_path("peers").string()}, &switchboard_));
    for (const char* side : {"client", "peers"}) wait_for_switch(side);
    set_round_trip(std::chrono::milliseconds(0));
    configure(client_, "client", client_address(), client_rules(peers));
    for (int peer = 0; peer < peers; ++peer) {
      peers_.push_back(NetworkNamespace::make());
      configure(peers_.back(), "peers", peer_address(peer), peer_rules(peer));
    }
  }
  NamespaceLink(const NamespaceLink&) = delete;
  NamespaceLink& operator=(const NamespaceLink&) = delete;

  // Replaces the wirefilter by one that holds each frame for half of round_trip, each way.
  // Connections across it see a short loss until the switches learn the new port.
  void set_round_trip(std::chrono::milliseconds round_trip) {
    wire_.reset();
    std::vector<std::string> argv = {link_detail::wirefilter_path()->filename().string(), "-v",
                                     switch_path("client").string() + ":" + switch_path("peers").string(),
                                     "-b", std::to_string(LINK_BYTES_PER_SECOND)};
    if (round_trip.count() > 0) {
      argv.push_back("-d");
      argv.push_back(std::to_string(round_trip.count() / 2));
    }
    wire_.emplace(start(argv, &switchboard_));
  }

  const NetworkNamespace& client() const { return client_; }
  const NetworkNamespace& peer(int index) const { return peers_.at(static_cast<std::size_t>(index)); }
  int peers() const { return static_cast<int>(peers_.size()); }
  static std::string client_address() { return "10.23.0.1"; }
  static std::string peer_address(int index) { return "10.23.0.1" + std::to_string(index + 1); }
  // The `serial`th loopback port of the peer (serial below LOOPBACK_PORTS): a plain listener
  // there on the peer's 127.0.0.1 is the client's http://127.0.0.1 on the same port.
  static std::uint16_t loopback_port(int index, int serial) {
    return static_cast<std::uint16_t>(FIRST_LOOPBACK_PORT + index * LOOPBACK_PORTS + serial);
  }

 private:
  // The link's programs pass frames as datagrams on Unix sockets, and by default a socket
  // queues only 10 of them: a burst of frames from several peers at once would overflow it.
  static constexpr const char* DATAGRAM_QUEUE = "sysctl -qw net.unix.max_dgram_qlen=1024\n";

  std::filesystem::path switch_path(const char* side) const { return folder_ / (std::string(side) + "-switch"); }

  // The programs' common input, a pipe whose writing end only this process holds (a switch
  // ends once the pipe does), and their common output.
  void open_plumbing() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw IoError(link_detail::system_message("Cannot make a pipe"));
    input_ = link_detail::Descriptor(ends[0]);
    hold_input_ = link_detail::Descriptor(ends[1]);
    std::filesystem::create_directories(folder_);
    log_ = link_detail::Descriptor(::open((folder_ / "link.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log_.get() < 0) throw IoError(link_detail::system_message("Cannot open link.log"));
  }

  LinkProcess start(const std::vector<std::string>& argv, const NetworkNamespace* inside) {
    return LinkProcess(argv, inside, input_.get(), log_.get());
  }

  // Fails with what the script said last.
  void run_script(const NetworkNamespace& inside, const std::string& script) {
    if (start({"sh", "-ec", script}, &inside).wait() == 0) return;
    std::ifstream log(folder_ / "link.log");
    std::string line, last = "no message";
    while (std::getline(log, line)) {
      if (!line.empty()) last = line;
    }
    throw IoError("Setting up a namespace of the link failed: " + last);
  }

  // A switch is ready once its control socket is there; it makes it at once or not at all.
  void wait_for_switch(const char* side) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(switch_path(side) / "ctl")) {
      if (std::chrono::steady_clock::now() > deadline) throw IoError(std::string("The ") + side + " switch did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Loopback and the tap up, the address on the tap, the namespace's own rules; then the tap
  // plugged into the switch of its side.
  void configure(const NetworkNamespace& inside, const char* side, const std::string& address,
                 const std::string& rules) {
    run_script(inside, "ip link set lo up\n"
                       "ip tuntap add dev zl0 mode tap\n"
                       "ip addr add " + address + "/24 dev zl0\n"
                       "ip link set zl0 up\n"
                       "tc qdisc add dev zl0 root tbf rate " + std::to_string(LINK_BYTES_PER_SECOND * 8) +
                           "bit burst 64kb latency 100ms\n"
                       "sysctl -qw net.ipv6.conf.all.disable_ipv6=1\n" + DATAGRAM_QUEUE +
                       "sysctl -qw net.ipv4.conf.all.route_localnet=1\n" + rules);
    taps_.push_back(start({"vde_plug2tap", "-s", switch_path(side).string(), "zl0"}, &inside));
  }

  static std::string client_rules(int peers) {
    std::string rules;
    for (int peer = 0; peer < peers; ++peer) {
      rules += "iptables -t nat -A OUTPUT -d 127.0.0.1/32 -p tcp --dport " + loopback_ports(peer) +
               " -j DNAT --to-destination " + peer_address(peer) + "\n";
    }
    return rules + "iptables -t nat -A POSTROUTING -o zl0 -j MASQUERADE\n";
  }

  static std::string loopback_ports(int peer) {
    return std::to_string(loopback_port(peer, 0)) + ":" + std::to_string(loopback_port(peer, LOOPBACK_PORTS - 1));
  }

  static std::string peer_rules(int peer) {
    return "iptables -t nat -A PREROUTING -i zl0 -p tcp --dport " + loopback_ports(peer) +
           " -j DNAT --to-destination 127.0.0.1\n";
  }

  // Declared in the order of making: dropped in reverse, the taps first, the pipe last.
  std::filesystem::path folder_;
  link_detail::Descriptor input_;
  link_detail::Descriptor hold_input_;
  link_detail::Descriptor log_;
  NetworkNamespace switchboard_;  // where the switches and the wirefilter run
  NetworkNamespace client_;
  std::vector<NetworkNamespace> peers_;
  std::vector<LinkProcess> switches_;
  std::optional<LinkProcess> wire_;
  std::vector<LinkProcess> taps_;
};

}  // namespace zelvo::bench
