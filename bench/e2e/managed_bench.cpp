// Backup, restore and verify of the latency benchmark's 16 MiB set through the membership
// service's relay, beside the same with direct peers. The relayed side is the product as a
// household runs it: the real `zelvo-service serve` on SQLite and five `zelvo managed`
// processes enrolled through their control API with codes from the operator's command line;
// one of them backs up to the four others, every peer request a signed packet through the
// service. Jobs are timed through the owner's control API, as the panel starts them. The
// direct side is a Vault in this process over five plain peers on loopback.
//
// Beside the timed rounds, one more relayed round runs with a counting forwarder in front of
// the service: it follows the requests and answers on the computers' kept connections and
// times each request, which gives the requests a placed chunk costs and the service time they
// take. The processes' CPU time per operation and the in-process cost of the per-packet steps
// (proof, Base64, JSON) show where the rest of the time goes.
//
// usage: zelvo_managed_bench [--rounds N] WORK_DIR   (medians of N rounds, default 3)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/persistence.h"
#include "bench_arguments.h"
#include "loopback_sockets.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/memory.h"
#include "managed/membership.h"
#include "peer/peer_client.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "vault/placement_index.h"
#include "vault/vault.h"

// The service's operator side (serve, account and code commands) as the service benchmark runs it.
#include "../service/service_process.h"

namespace fs = std::filesystem;
using namespace zelvo;
using namespace zelvo::bench;
using namespace std::chrono_literals;

namespace {

constexpr int PEERS = 5;
constexpr int COMPUTERS = 5;
constexpr int SMALL_FILES = 200;
constexpr int LARGE_FILES = 8;
constexpr double GOAL_RATIO = 3.0;
constexpr const char* RUNNING_PREFIX = "Zelvo Backup local alpha is running on port ";
constexpr auto START_LIMIT = 60s;
constexpr auto JOB_LIMIT = 600s;

enum Phase { SETUP, BACKUP, RESTORE, VERIFY, PHASES };
constexpr const char* PHASE_NAMES[PHASES] = {"setup", "backup", "restore", "verify"};

// 200 small files and 8 of a chunk each: 16 MiB, 208 chunks (the latency benchmark's set).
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

// Every regular file under the folder, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// User plus system CPU seconds of a running process, its threads included.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && (fields >> field); ++number) {
    if (number == 14) utime = std::stol(field);
    if (number == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the direct side ----

struct Times {
  double seconds[PHASES] = {};
  long requests[PHASES] = {};  // peer requests the vault made
};

// A plain peer client that counts the vault's requests to it.
class CountedClient : public Client {
 public:
  CountedClient(std::string url, std::string token, std::string peer_id, std::shared_ptr<std::atomic<long>> count)
      : Client(std::move(url), std::move(token), std::move(peer_id)), count_(std::move(count)) {}
  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    count_->fetch_add(1);
    return Client::request(path, data);
  }

 private:
  std::shared_ptr<std::atomic<long>> count_;
};

// Five real peers on loopback and a Vault over plain clients, as the latency benchmark's
// direct setting.
Times direct_cycle(const fs::path& dataset, const fs::path& folder) {
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::thread> threads;
  std::vector<ClientPtr> clients;
  auto requests = std::make_shared<std::atomic<long>>(0);
  for (int i = 0; i < PEERS; ++i) {
    auto store = std::make_shared<Store>(folder / ("peer-" + std::to_string(i + 1)), random_hex(32), 4 * GiB, 0);
    servers.push_back(make_server(store));
    HttpServer* raw = servers.back().get();
    threads.emplace_back([raw] { raw->serve(); });
    clients.push_back(std::make_shared<CountedClient>("http://127.0.0.1:" + std::to_string(raw->port()),
                                                      store->token(), store->id(), requests));
  }
  Times times;
  {
    Vault vault = Vault::create(clients, 3 * GiB);
    // A fresh placement index, as the managed owner's own first backup has: both pack small files.
    vault.use_index(PlacementIndex::open(folder / "index" / "placement.sqlite3", [](const std::string&) {}));
    std::string id;
    auto timed = [&](Phase phase, const std::function<void()>& operation) {
      const long before = requests->load();
      const auto started = Clock::now();
      operation();
      times.seconds[phase] = seconds_since(started);
      times.requests[phase] = requests->load() - before;
    };
    timed(BACKUP, [&] { id = vault.backup({dataset})["id"].get<std::string>(); });
    timed(RESTORE, [&] { vault.restore(id, folder / "restored"); });
    timed(VERIFY, [&] { vault.verify(id); });
  }
  for (auto& server : servers) server->stop();
  for (auto& thread : threads) thread.join();
  return times;
}

// ---- the counting forwarder ----

bool send_all(int to, const char* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t put = ::send(to, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

struct RouteFigures {
  long requests = 0;
  double seconds = 0;  // from the request's first byte to its answer's last, summed
  long request_bytes = 0;
  long answer_bytes = 0;
};

// What the forwarder saw, by operation and route ("/api/relay/poll" split into polls that
// carried a packet and those that did not).
using RouteTable = std::map<std::string, RouteFigures>;

constexpr long UNTIL_CLOSE = -1;              // an answer without a length ends with its connection
constexpr std::size_t MOST_HEAD = 64 * 1024;  // a longer head is not followed
constexpr std::size_t KEPT = 4096;            // a message's first bytes, enough for its route

// A header's value in a message head, its name matched in any case.
std::optional<std::string_view> head_field(std::string_view head, std::string_view name) {
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  for (std::size_t end = head.find("\r\n"); end != std::string_view::npos && end + 2 < head.size();) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !std::equal(name.begin(), name.end(), line.begin(), same)) {
      continue;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// The body length a head declares, or nothing when a transfer coding (chunked) or a length that
// is not a number frames it.
std::optional<long> declared_length(std::string_view head, long without_length) {
  if (head_field(head, "Transfer-Encoding")) return std::nullopt;
  const std::optional<std::string_view> field = head_field(head, "Content-Length");
  if (!field) return without_length;
  long length = -1;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), length);
  if (error != std::errc{} || end != field->data() + field->size() || length < 0) return std::nullopt;
  return length;
}

int status_of(std::string_view answer_head) {
  int status = 0;
  if (answer_head.starts_with("HTTP/1.") && answer_head.size() > 12) {
    std::from_chars(answer_head.data() + 9, answer_head.data() + 12, status);
  }
  return status;
}

// One direction of a kept connection split into its messages as the bytes pass: a head up to
// its blank line, then the body the head declares.
class Framing {
 public:
  using BodyLength = std::function<std::optional<long>(const std::string& head)>;
  struct Step {
    std::size_t taken = 0;  // bytes of one message, from the front of those given
    bool began = false;     // they include its first byte
    bool ended = false;     // and its last
  };
  explicit Framing(BodyLength body_length) : body_length_(std::move(body_length)) {}

  // Nothing when the message cannot be followed: a head too long or a body length it does not give.
  std::optional<Step> step(std::string_view bytes) {
    Step step;
    if (ended_) {
      head_.clear();
      ended_ = false;
      in_head_ = true;
      step.began = true;
    }
    if (in_head_) {
      const std::size_t before = head_.size();
      head_.append(bytes.substr(0, MOST_HEAD - before));
      const std::size_t blank = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
      if (blank == std::string::npos) {
        if (head_.size() == MOST_HEAD) return std::nullopt;
        step.taken = bytes.size();
        return step;
      }
      head_.resize(blank + 4);
      step.taken = head_.size() - before;
      const std::optional<long> length = body_length_(head_);
      if (!length) return std::nullopt;
      body_left_ = *length;
      in_head_ = false;
      bytes.remove_prefix(step.taken);
    }
    if (body_left_ == UNTIL_CLOSE) {
      step.taken += bytes.size();
      return step;
    }
    const std::size_t body = std::min(bytes.size(), static_cast<std::size_t>(body_left_));
    step.taken += body;
    body_left_ -= static_cast<long>(body);
    step.ended = ended_ = body_left_ == 0;
    return step;
  }
  // The head of the message under way or just ended.
  const std::string& head() const { return head_; }
  bool ends_at_close() const { return !in_head_ && !ended_ && body_left_ == UNTIL_CLOSE; }

 private:
  BodyLength body_length_;
  std::string head_;
  bool ended_ = true;
  bool in_head_ = true;
  long body_left_ = 0;
};

// The requests of one kept connection in order, each counted and timed once its answer ends.
// A message whose framing cannot be followed stops the counting of the connection; its bytes
// are still carried.
class FollowedConnection {
 public:
  using Record = std::function<void(const std::string& route, const RouteFigures& figures)>;
  explicit FollowedConnection(Record record) : record_(std::move(record)) {}

  void from_client(std::string_view bytes) {
    while (unfollowed_.empty() && !bytes.empty()) {
      const std::optional<Framing::Step> step = requests_.step(bytes);
      if (!step) return stop("a request not framed by a Content-Length (chunked, or an unreadable head)");
      if (step->began) exchanges_.emplace_back().started = Clock::now();
      if (exchanges_.empty()) {  // answered before its end: the rest of it is not counted
        bytes.remove_prefix(step->taken);
        continue;
      }
      take(exchanges_.back().request, exchanges_.back().figures.request_bytes, bytes, step->taken);
    }
  }
  void from_service(std::string_view bytes) {
    while (unfollowed_.empty() && !bytes.empty()) {
      if (exchanges_.empty()) return stop("an answer before its request");
      const std::optional<Framing::Step> step = answers_.step(bytes);
      if (!step) return stop("an answer not framed by a Content-Length (chunked, or an unreadable head)");
      take(exchanges_.front().answer, exchanges_.front().figures.answer_bytes, bytes, step->taken);
      if (step->ended && status_of(answers_.head()) >= 200) finish();  // 1xx answers are interim
    }
  }
  // An answer without a length ends here.
  void service_closed() {
    if (unfollowed_.empty() && !exchanges_.empty() && answers_.ends_at_close()) finish();
  }
  // Why the connection stopped being counted; empty when it never did.
  const std::string& unfollowed() const { return unfollowed_; }

 private:
  struct Exchange {
    Clock::time_point started;
    std::string request;  // first bytes of each
    std::string answer;
    RouteFigures figures{};
  };

  static void take(std::string& kept, long& count, std::string_view& bytes, std::size_t taken) {
    if (kept.size() < KEPT) kept.append(bytes.substr(0, std::min(taken, KEPT - kept.size())));
    count += static_cast<long>(taken);
    bytes.remove_prefix(taken);
  }
  std::optional<long> answer_length(const std::string& head) const {
    const int status = status_of(head);
    if (status == 0) return std::nullopt;
    if (status < 200 || status == 204 || status == 304 || exchanges_.front().request.starts_with("HEAD ")) return 0;
    return declared_length(head, UNTIL_CLOSE);
  }
  void finish() {
    Exchange& done = exchanges_.front();
    done.figures.requests = 1;
    done.figures.seconds = seconds_since(done.started);
    record_(route_of(done.request, done.answer), done.figures);
    exchanges_.pop_front();
  }
  void stop(const std::string& reason) { unfollowed_ = reason; }

  // "PUT /v1/objects" for a relayed packet, whose method and path come before its proof and body.
  static std::string packet_kind(const std::string& head) {
    auto member = [&](const std::string& name) -> std::string {
      const std::string key = "\"" + name + "\":\"";
      const std::size_t at = head.find(key);
      if (at == std::string::npos) return "?";
      const std::size_t start = at + key.size();
      return head.substr(start, head.find('"', start) - start);
    };
    std::string path = member("path");
    const std::size_t cut = path.find('/', std::string_view("/v1/").size());
    if (path.starts_with("/v1/") && cut != std::string::npos) path.resize(cut);
    return member("method") + " " + path;
  }

  static std::string route_of(const std::string& head, const std::string& answer) {
    const std::size_t start = head.find(' ');
    const std::size_t end = head.find_first_of(" ?", start + 1);
    if (start == std::string::npos || end == std::string::npos) return "(unread)";
    std::string route = head.substr(start + 1, end - start - 1);
    if (route == "/api/relay/poll") {
      const bool empty = answer.find("\"packet\":null") != std::string::npos ||
                         answer.find("\"packet\": null") != std::string::npos;
      route += empty ? " (empty)" : " (packet)";
    }
    if (route == "/api/relay/request") route = "relay " + packet_kind(head);
    return route;
  }

  Record record_;
  Framing requests_{[](const std::string& head) { return declared_length(head, 0); }};
  Framing answers_{[this](const std::string& head) { return answer_length(head); }};
  std::deque<Exchange> exchanges_;
  std::string unfollowed_;
};

// A loopback forwarder to the service that follows the HTTP/1.1 framing of both directions of
// each kept connection, to count and time every request the computers make; the bytes pass
// unchanged as they arrive.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t target) : target_(target) {
    listener_ = listen_on_loopback(port_);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~CountingForwarder() { drain(); }
  // Takes no more connections and waits for those open to end. Harmless when repeated.
  void drain() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return open_ == 0; });
  }
  std::uint16_t port() const { return port_; }
  // Requests are counted under the operation current when their answer ends.
  void set_phase(Phase phase) { phase_ = phase; }
  RouteTable routes(Phase phase) const {
    std::lock_guard lock(mutex_);
    return routes_[phase];
  }
  // Connections whose counting stopped, by the reason.
  std::map<std::string, long> unfollowed() const {
    std::lock_guard lock(mutex_);
    return unfollowed_;
  }

 private:
  void accept_loop() {
    while (auto pair = accept_with_partner(listener_, target_, stopping_)) {
      {
        std::lock_guard lock(mutex_);
        open_ += 1;
      }
      std::thread([this, client = pair->first, service = pair->second] { carry(client, service); }).detach();
    }
  }

  // A request is followed before it is passed on and an answer after, so that each request's
  // time runs from its first byte in to its answer's last byte out.
  void carry(int client, int service) {
    std::vector<char> buffer(256 * 1024);
    FollowedConnection connection([this](const std::string& route, const RouteFigures& figures) {
      record(route, figures);
    });
    bool client_open = true, service_open = true;
    while (service_open) {
      pollfd polled[2] = {{service, POLLIN, 0}, {client, static_cast<short>(client_open ? POLLIN : 0), 0}};
      if (::poll(polled, 2, 1000) < 0) break;
      if (client_open && polled[1].revents) {
        ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          client_open = false;
          ::shutdown(service, SHUT_WR);
        } else {
          connection.from_client(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          if (!send_all(service, buffer.data(), static_cast<std::size_t>(got))) break;
        }
      }
      if (polled[0].revents) {
        ssize_t got = ::recv(service, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          service_open = false;
          connection.service_closed();
        } else {
          if (!send_all(client, buffer.data(), static_cast<std::size_t>(got))) break;
          connection.from_service(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
      }
    }
    ::close(client);
    ::close(service);
    ended(connection.unfollowed());
  }

  void record(const std::string& route, const RouteFigures& figures) {
    std::lock_guard lock(mutex_);
    RouteFigures& sum = routes_[phase_.load()][route];
    sum.requests += figures.requests;
    sum.seconds += figures.seconds;
    sum.request_bytes += figures.request_bytes;
    sum.answer_bytes += figures.answer_bytes;
  }

  void ended(const std::string& unfollowed) {
    std::lock_guard lock(mutex_);
    if (!unfollowed.empty()) unfollowed_[unfollowed] += 1;
    open_ -= 1;
    ended_.notify_all();
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> phase_{SETUP};
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int open_ = 0;
  RouteTable routes_[PHASES];
  std::map<std::string, long> unfollowed_;
};

// ---- the managed computers ----

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// One `zelvo managed` process, driven through its control API as the panel drives it.
class ManagedComputer {
 public:
  ManagedComputer(const fs::path& profile, const std::string& service) : profile_(profile) {
    fs::create_directories(profile.parent_path());
    const fs::path out = profile.string() + ".out";
    const fs::path err = profile.string() + ".err";
    start({ZELVO_BINARY, "managed", "--data", profile.string(), "--port", "0", "--service", service}, out, err);
    port_ = running_port(out, err);
    token_ = parse_json(unprotect(read_file(profile / "secrets.bin")))["control_token"];
  }
  ~ManagedComputer() { stop(); }
  ManagedComputer(const ManagedComputer&) = delete;
  ManagedComputer& operator=(const ManagedComputer&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& profile() const { return profile_; }

  Json api(const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    HttpClientOptions options;
    options.timeout = 60s;
    const HttpClient client(options);
    HttpExchange exchange;
    exchange.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    exchange.headers = {{"Authorization", "Bearer " + token_}};
    const std::string text = body ? write_json(*body, JsonForm::compact) : "";
    if (body) {
      exchange.method = "POST";
      exchange.headers.push_back({"Content-Type", "application/json"});
      exchange.body = BytesView(text);
    }
    const HttpReply reply = client.send(exchange);
    Json answer = parse_json(reply.body);
    if (reply.status != 200) throw StateError(path + " answered " + std::to_string(reply.status) + ": " + reply.body);
    return answer;
  }
  Json status() const { return api("/api/status"); }

  // Polls the status until the condition holds.
  Json wait_for(const std::function<bool(const Json&)>& condition, std::chrono::seconds limit,
                const std::string& what) const {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      Json current = status();
      if (condition(current)) return current;
      if (Clock::now() > give_up) throw StateError(what + " not reached; status: " + current.dump());
      std::this_thread::sleep_for(5ms);
    }
  }

  // Submits the job and returns its record once it has ended.
  Json job(const std::string& operation, const Json& data = Json::object()) const {
    api("/api/" + operation, data);
    return wait_for([](const Json& s) { return s["job"]["status"] != "running"; }, JOB_LIMIT, operation)["job"];
  }

  // Ctrl+C; stop() then waits for the exit.
  void interrupt() const {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }
  void stop() {
    if (pid_ < 0) return;
    interrupt();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  void start(std::vector<std::string> line, const fs::path& out, const fs::path& err) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv;
    for (std::string& argument : line) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) throw StateError("cannot start zelvo managed");
  }

  // The control port from the line the process prints once it runs.
  std::uint16_t running_port(const fs::path& out, const fs::path& err) {
    const auto give_up = Clock::now() + START_LIMIT;
    for (;;) {
      const std::string printed = file_text(out);
      const std::size_t at = printed.find(RUNNING_PREFIX);
      if (at != std::string::npos && printed.find('\n', at) != std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(printed.substr(at + std::strlen(RUNNING_PREFIX))));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw StateError("zelvo managed exited: " + file_text(err));
      }
      if (Clock::now() > give_up) throw StateError("zelvo managed did not start: " + file_text(err));
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path profile_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Copies placed on the computers' managed storage, all accounts together.
long placed_objects(const std::vector<std::unique_ptr<ManagedComputer>>& computers) {
  long count = 0;
  for (const auto& computer : computers) {
    const fs::path storage = computer->profile() / "managed-storage";
    if (!fs::exists(storage)) continue;
    for (const auto& account : fs::directory_iterator(storage)) {
      if (!fs::exists(account.path() / "objects")) continue;
      for (const auto& object : fs::directory_iterator(account.path() / "objects")) {
        count += object.is_regular_file() ? 1 : 0;
      }
    }
  }
  return count;
}

struct RelayedCycle {
  Times times;
  double service_cpu[PHASES] = {};
  double owner_cpu[PHASES] = {};
  double peers_cpu[PHASES] = {};
  double setup_seconds = 0;  // start, enrolment and the peers' first answers
  long placed = 0;           // object copies on the peers after the backup
  RouteTable routes[PHASES];
  std::map<std::string, long> unfollowed;  // connections the forwarder stopped counting, by reason
};

// The owner keeps refreshing until it knows its four peers and every one has answered it
// through the relay (a target counts as absent until its workers have polled).
void wait_until_peers_answer(const ManagedComputer& owner) {
  owner.wait_for(
      [&](const Json& status) {
        if (status["peer_count"] == COMPUTERS - 1 && status["job"]["status"] != "running") {
          const Json& peers = status["peers"];
          if (std::all_of(peers.begin(), peers.end(), [](const Json& p) { return p["state"] == "online"; })) {
            return true;
          }
        }
        if (status["job"]["status"] != "running") owner.api("/api/refresh", Json::object());
        return false;
      },
      START_LIMIT, "every peer online");
}

void expect_completed(const Json& job, const std::string& operation) {
  if (job["status"] != "completed") throw StateError(operation + " did not complete: " + job.dump());
}

RelayedCycle relayed_cycle(const fs::path& dataset, const fs::path& folder, bool counted) {
  RelayedCycle cycle;
  const auto setup_started = Clock::now();
  const std::string database = "sqlite:" + (folder / "service.sqlite3").string();
  fs::create_directories(folder);
  ServeProcess service(database, folder / "service-logs");
  const std::vector<std::string> codes = enrolment_codes(database, "bench@example.org", COMPUTERS);
  std::unique_ptr<CountingForwarder> forwarder;
  std::string origin = service.url();
  if (counted) {
    forwarder = std::make_unique<CountingForwarder>(port_of(service.url()));
    origin = "http://127.0.0.1:" + std::to_string(forwarder->port());
  }
  std::vector<std::unique_ptr<ManagedComputer>> computers;
  for (int n = 1; n <= COMPUTERS; ++n) {
    computers.push_back(std::make_unique<ManagedComputer>(folder / ("computer-" + std::to_string(n)), origin));
    computers.back()->api("/api/enrol",
                          Json{{"code", codes[n - 1]}, {"name", "Computer " + std::to_string(n)}});
  }
  for (const auto& computer : computers) {
    computer->wait_for([](const Json& s) { return s["membership"]["status"] == "active"; }, START_LIMIT,
                       "membership active");
  }
  const ManagedComputer& owner = *computers.front();
  wait_until_peers_answer(owner);
  owner.api("/api/settings", Json{{"folders", Json::array({dataset.string()})}});
  owner.api("/api/confirm-recovery", Json::object());
  cycle.setup_seconds = seconds_since(setup_started);

  std::string snapshot;
  const fs::path restored = folder / "restored";
  auto timed = [&](Phase phase, const std::string& operation, const Json& data) {
    if (forwarder) forwarder->set_phase(phase);
    const double service_before = cpu_seconds(service.pid());
    const double owner_before = cpu_seconds(owner.pid());
    double peers_before = 0;
    for (std::size_t i = 1; i < computers.size(); ++i) peers_before += cpu_seconds(computers[i]->pid());
    const auto started = Clock::now();
    const Json job = owner.job(operation, data);
    cycle.times.seconds[phase] = seconds_since(started);
    expect_completed(job, operation);
    cycle.service_cpu[phase] = cpu_seconds(service.pid()) - service_before;
    cycle.owner_cpu[phase] = cpu_seconds(owner.pid()) - owner_before;
    double peers_after = 0;
    for (std::size_t i = 1; i < computers.size(); ++i) peers_after += cpu_seconds(computers[i]->pid());
    cycle.peers_cpu[phase] = peers_after - peers_before;
    if (forwarder) forwarder->set_phase(SETUP);
    return job;
  };
  snapshot = timed(BACKUP, "backup", Json::object())["result"]["snapshot"];
  cycle.placed = placed_objects(computers);
  timed(RESTORE, "restore", Json{{"snapshot", snapshot}, {"destination", restored.string()}});
  timed(VERIFY, "verify", Json{{"snapshot", snapshot}});
  if (tree(restored / ("1-" + dataset.filename().string())) != tree(dataset)) {
    throw StateError("the relayed restore differs from the set");
  }
  // Each waits for its relay workers' polls to end: all are told at once.
  for (auto& computer : computers) computer->interrupt();
  for (auto& computer : computers) computer->stop();
  service.stop();
  if (forwarder) {
    forwarder->drain();  // the processes are gone, so every connection ends
    for (int phase = 0; phase < PHASES; ++phase) cycle.routes[phase] = forwarder->routes(static_cast<Phase>(phase));
    cycle.unfollowed = forwarder->unfollowed();
  }
  return cycle;
}

// ---- the per-packet steps in this process ----

struct StepCosts {
  double proof_ms = 0;          // signing a request proof over a chunk's body (its digest included)
  double encode_ms = 0;         // Base64 of a chunk
  double decode_ms = 0;         // and back
  double json_write_ms = 0;     // a packet with a chunk's Base64 body, written
  double json_parse_ms = 0;     // and parsed
};

double milliseconds_each(int times, const std::function<void()>& step) {
  const auto started = Clock::now();
  for (int i = 0; i < times; ++i) step();
  return seconds_since(started) * 1000.0 / times;
}

StepCosts measure_step_costs() {
  constexpr int TIMES = 50;
  const Bytes chunk = random_bytes(static_cast<std::size_t>(CHUNK_SIZE));
  const SigningKeyPair key = new_signing_key();
  const Membership membership("http://127.0.0.1:1", random_hex(16), random_hex(32), key.private_key, true);
  const std::string target = random_hex(32);
  StepCosts costs;
  costs.proof_ms = milliseconds_each(TIMES, [&] {
    const Json proof = membership.proof(target, "PUT", "/v1/objects/" + target, chunk);
    if (proof_header_value(proof).empty()) throw StateError("empty proof");
  });
  std::string encoded;
  costs.encode_ms = milliseconds_each(TIMES, [&] { encoded = base64_encode(chunk); });
  costs.decode_ms = milliseconds_each(TIMES, [&] {
    if (base64_decode(encoded).size() != chunk.size()) throw StateError("Base64 lost bytes");
  });
  const Json packet{{"target", target}, {"method", "PUT"}, {"path", "/v1/objects/" + target}, {"body", encoded}};
  std::string written;
  costs.json_write_ms = milliseconds_each(TIMES, [&] { written = write_json(packet, JsonForm::compact); });
  costs.json_parse_ms = milliseconds_each(TIMES, [&] {
    if (parse_json(written)["body"].get_ref<const std::string&>().size() != encoded.size()) {
      throw StateError("JSON lost bytes");
    }
  });
  return costs;
}

// ---- the report ----

// Relayed peer requests of one operation, as the counting forwarder saw them.
long relayed_requests(const RouteTable& routes) {
  long count = 0;
  for (const auto& [route, figures] : routes) {
    if (route.starts_with("relay ")) count += figures.requests;
  }
  return count;
}

void print_times(const std::vector<Times>& direct, const std::vector<RelayedCycle>& relayed,
                 const RelayedCycle& counted, int rounds) {
  std::printf("\nManaged: 16 MiB in %d small and %d larger files; relayed = five `zelvo managed` processes\n"
              "(one owner, four peers) through the real zelvo-service relay on loopback, jobs timed through\n"
              "the owner's control API; direct = a Vault over five plain peers on loopback; median of %d rounds\n\n",
              SMALL_FILES, LARGE_FILES, rounds);
  std::printf("| %-9s | %9s | %9s | %6s | %-7s | %8s | %8s | %10s | %10s |\n", "operation", "direct s", "relayed s",
              "ratio", "goal 3x", "direct", "relayed", "direct ms", "relayed ms");
  std::printf("|-----------|-----------|-----------|--------|---------|----------|----------|------------|------------|\n");
  for (int phase = BACKUP; phase <= VERIFY; ++phase) {
    std::vector<double> d, r;
    for (const Times& t : direct) d.push_back(t.seconds[phase]);
    for (const RelayedCycle& c : relayed) r.push_back(c.times.seconds[phase]);
    const double ratio = median(r) / median(d);
    const long direct_requests = direct.front().requests[phase];
    const long relayed_count = relayed_requests(counted.routes[phase]);
    std::printf("| %-9s | %9.2f | %9.2f | %6.2f | %-7s | %8ld | %8ld | %10.3f | %10.3f |\n", PHASE_NAMES[phase],
                median(d), median(r), ratio, ratio <= GOAL_RATIO ? "met" : "NOT met", direct_requests, relayed_count,
                median(d) * 1000.0 / static_cast<double>(std::max(1L, direct_requests)),
                median(r) * 1000.0 / static_cast<double>(std::max(1L, relayed_count)));
  }
  std::printf("\ndirect, relayed: peer requests of the operation (relayed: of the counted round); ms: the\n"
              "operation's time per peer request; ratio = relayed / direct, goal at most %.2f\n", GOAL_RATIO);
  std::vector<double> setups;
  for (const RelayedCycle& c : relayed) setups.push_back(c.setup_seconds);
  std::printf("\nrelayed setup (service, five processes, enrolment, peers online): %.2f s, not counted above\n",
              median(setups));
}

void print_cpu(const std::vector<RelayedCycle>& relayed) {
  std::printf("\nCPU seconds during each relayed job (median): service, owner, the four peers together\n\n");
  std::printf("| %-9s | %9s | %9s | %9s |\n", "operation", "service", "owner", "peers");
  std::printf("|-----------|-----------|-----------|-----------|\n");
  for (int phase = BACKUP; phase <= VERIFY; ++phase) {
    std::vector<double> s, o, p;
    for (const RelayedCycle& c : relayed) {
      s.push_back(c.service_cpu[phase]);
      o.push_back(c.owner_cpu[phase]);
      p.push_back(c.peers_cpu[phase]);
    }
    std::printf("| %-9s | %9.2f | %9.2f | %9.2f |\n", PHASE_NAMES[phase], median(s), median(o), median(p));
  }
}

void print_routes(const RelayedCycle& counted) {
  std::printf("\nRequests to the service in one counted relayed round (through a counting forwarder;\n"
              "its times: backup %.2f s, restore %.2f s, verify %.2f s)\n\n",
              counted.times.seconds[BACKUP], counted.times.seconds[RESTORE], counted.times.seconds[VERIFY]);
  std::printf("| %-9s | %-28s | %8s | %9s | %10s | %10s |\n", "operation", "route", "requests", "mean ms",
              "sent MiB", "answer MiB");
  std::printf("|-----------|------------------------------|----------|-----------|------------|------------|\n");
  for (int phase = BACKUP; phase <= VERIFY; ++phase) {
    for (const auto& [route, figures] : counted.routes[phase]) {
      std::printf("| %-9s | %-28s | %8ld | %9.2f | %10.2f | %10.2f |\n", PHASE_NAMES[phase], route.c_str(),
                  figures.requests, figures.seconds * 1000.0 / static_cast<double>(figures.requests),
                  static_cast<double>(figures.request_bytes) / MiB, static_cast<double>(figures.answer_bytes) / MiB);
    }
  }
  const RouteTable& backup = counted.routes[BACKUP];
  long all = 0, relayed = 0;
  for (const auto& [route, figures] : backup) {
    if (route != "/api/relay/poll (empty)") all += figures.requests;
    if (route.starts_with("relay ")) relayed += figures.requests;
  }
  auto count = [&](const std::string& route) {
    const auto found = backup.find(route);
    return found == backup.end() ? 0L : found->second.requests;
  };
  const double placed = static_cast<double>(std::max(1L, counted.placed));
  std::printf("\nbackup placed %ld object copies; per placed copy: %.2f relayed requests, %.2f authorise calls,\n"
              "%.2f service requests in all (empty polls left out: %ld of them)\n",
              counted.placed, static_cast<double>(relayed) / placed,
              static_cast<double>(count("/api/network/authorise")) / placed, static_cast<double>(all) / placed,
              count("/api/relay/poll (empty)"));
  for (const auto& [reason, connections] : counted.unfollowed) {
    std::printf("NOT COUNTED: the forwarder stopped counting on %ld connections after %s\n", connections,
                reason.c_str());
  }
}

void print_step_costs(const StepCosts& costs) {
  std::printf("\nPer-packet steps for one 1 MiB chunk, in this process (ms): proof %.3f, Base64 encode %.3f,\n"
              "decode %.3f, packet JSON write %.3f, parse %.3f\n",
              costs.proof_ms, costs.encode_ms, costs.decode_ms, costs.json_write_ms, costs.json_parse_ms);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_buffers_for_reuse();
  std::optional<BenchArguments> arguments = parse_bench_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: zelvo_managed_bench [--rounds N] WORK_DIR\n");
    return 2;
  }
  try {
    const fs::path work = arguments->work / "managed";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path dataset = work / "dataset";
    make_dataset(dataset);

    std::vector<Times> direct;
    std::vector<RelayedCycle> relayed;
    for (int round = 0; round < arguments->rounds; ++round) {
      const fs::path folder = work / ("round-" + std::to_string(round));
      direct.push_back(direct_cycle(dataset, folder / "direct"));
      relayed.push_back(relayed_cycle(dataset, folder / "relayed", false));
      fs::remove_all(folder);
    }
    const RelayedCycle counted = relayed_cycle(dataset, work / "counted", true);
    const StepCosts costs = measure_step_costs();

    print_times(direct, relayed, counted, arguments->rounds);
    print_cpu(relayed);
    print_routes(counted);
    print_step_costs(costs);
    std::printf("\ncores: %u\n", std::thread::hardware_concurrency());
    fs::remove_all(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zelvo_managed_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
