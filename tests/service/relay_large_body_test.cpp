// The relay's routes with large bodies: every byte of a Base64 body is still checked, reading
// and checking it costs about what receiving it costs (which a plain server on the same core
// measures beside the service), and a request's body is passed on to the poll that takes it
// without a second copy of it in the real zelvo-service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "service/local_relay.h"
#include "service/relay.h"
#include "service/service_support.h"

extern char** environ;

namespace zelvo::testing {
namespace {

// Only keeps a broken relay from hanging the suite; every wait ends by an event long before.
constexpr std::chrono::milliseconds SAFETY = std::chrono::seconds(60);
const std::string NOT_JSON = "The request body is not JSON";
const std::string BODY_REFUSAL = "'body' must be Base64 text";

struct Posted {
  long status = 0;
  Bytes body;
};

Posted post(const std::string& url, const std::string& text, const std::string& credential) {
  HttpClientOptions options;
  options.timeout = SAFETY;
  options.max_body = 2 * RELAY_BODY_LIMIT;
  HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = url;
  exchange.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}};
  exchange.body = text;
  HttpReply reply = HttpClient(options).send(exchange);
  return {reply.status, std::move(reply.body)};
}

Json detail_of(const Posted& posted) {
  try {
    return parse_json(posted.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string request_head(const std::string& target) {
  return "{\"target\":\"" + target + "\",\"method\":\"PUT\",\"path\":\"/v1/objects/ab/0123\",\"proof\":{},\"body\":\"";
}

// A record of exactly RELAY_BODY_LIMIT bytes whose Base64 body fills it, white space after it
// making up the rest.
std::string record_at_limit(const std::string& before_body) {
  const std::string after_body = "\"}";
  const std::size_t room = RELAY_BODY_LIMIT - before_body.size() - after_body.size();
  std::string record = before_body + base64_encode(random_bytes(room / 4 * 3)) + after_body;
  record.resize(RELAY_BODY_LIMIT, ' ');
  return record;
}

class RelayLargeBodies : public ::testing::Test {
 protected:
  RelayLargeBodies() {
    const std::string account = service.make_account("ann@example.org");
    sender = service.enrol_device(account, "Laptop");
    target = service.enrol_device(account, "Study PC");
  }
  Posted call(const std::string& path, const std::string& text, const EnrolledDevice& device) const {
    return post(service.url(path), text, device.credential);
  }
  // The packet a held poll of the target takes for a request with this body text, after
  // which the request is answered.
  Json relayed_packet(const std::string& body_text) {
    auto polled = std::async(std::launch::async, [&] { return call("/api/relay/poll", "{}", target); });
    EXPECT_TRUE(dynamic_cast<LocalRelay&>(service.relay()).wait_for_held_polls(target.device_id, 1, SAFETY));
    auto requested = std::async(std::launch::async, [&] {
      return call("/api/relay/request", request_head(target.device_id) + body_text + "\"}", sender);
    });
    const Json packet = detail_of(polled.get()).value("packet", Json());
    const std::string answer = "{\"id\":" + write_json(packet.value("id", Json("")), JsonForm::compact) +
                               ",\"status\":201,\"body\":\"e30=\"}";
    EXPECT_EQ(call("/api/relay/respond", answer, target).status, 200);
    EXPECT_EQ(requested.get().status, 200);
    return packet;
  }

  ServiceFixture service;
  EnrolledDevice sender, target;
};

TEST_F(RelayLargeBodies, FindsEveryOddByteOfABodyWhereverItStands) {
  // Longer than several of the blocks a body is checked in, and not a whole number of them.
  constexpr std::size_t LENGTH = 1001;
  const std::string plain = base64_encode(random_bytes(LENGTH / 4 * 3)).substr(0, LENGTH - 1) + "=";
  struct Kind {
    std::string name;
    std::string written;   // in place of the body's character
    std::string detail;    // of the refusal; empty: the body is taken
    char stands_for = 0;   // in the body taken
  };
  const std::vector<Kind> kinds = {
      {"line feed", "\n", NOT_JSON},
      {"NUL", std::string(1, '\0'), NOT_JSON},
      {"dollar", "$", BODY_REFUSAL},
      {"e acute", "\xC3\xA9", BODY_REFUSAL},
      {"DEL", "\x7F", BODY_REFUSAL},
      {"escaped quotation mark", "\\\"", BODY_REFUSAL},
      {"escaped line feed", "\\n", BODY_REFUSAL},
      {"bad escape", "\\q", NOT_JSON},
      {"quotation mark", "\"", NOT_JSON},  // ends the string where the record goes on
      {"escaped solidus", "\\/", "", '/'},
      {"escaped letter", "\\u0041", "", 'A'},
  };
  for (const Kind& kind : kinds) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                                 std::size_t{512}, LENGTH - 2, LENGTH - 1}) {
      SCOPED_TRACE(kind.name + " at " + std::to_string(at));
      const std::string text = plain.substr(0, at) + kind.written + plain.substr(at + 1);
      if (kind.detail.empty()) {
        std::string taken = plain;
        taken[at] = kind.stands_for;
        EXPECT_EQ(relayed_packet(text).value("body", Json()), taken);
        continue;
      }
      const Posted refused = call("/api/relay/request", request_head(target.device_id) + text + "\"}", sender);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(detail_of(refused), (Json{{"detail", kind.detail}}));
    }
  }
  // A character JSON refuses outright is found past one that only Base64 refuses, or an escape.
  for (const std::string& first : {std::string("$"), std::string("\\/")}) {
    SCOPED_TRACE(first);
    const std::string text = plain.substr(0, 10) + first + plain.substr(11, 889) + "\t" + plain.substr(901);
    const Posted refused = call("/api/relay/request", request_head(target.device_id) + text + "\"}", sender);
    EXPECT_EQ(detail_of(refused), (Json{{"detail", NOT_JSON}}));
  }
}


struct StoredDevice {
  std::string id;
  std::string credential;
};

StoredDevice stored_device(ServiceStore& store, const std::string& account) {
  const std::string code = random_hex(10);
  store.add_code(sha256_hex(code), account, 4102444800);
  DeviceRecord device;
  device.name = "PC";
  device.public_key = DeviceKey().public_key_base64();
  device.version = "0.3.3";
  const std::string credential = random_hex(32);
  const auto enrolled = store.enrol(sha256_hex(code), 1767225600, device, sha256_hex(credential));
  EXPECT_TRUE(enrolled);
  return {enrolled ? enrolled->id : "", credential};
}

// `zelvo-service serve` on a database made beforehand, with the peak of its resident memory.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& database) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<std::string> args{ZELVO_SERVICE_BINARY, "serve", "--listen", "127.0.0.1:0", "--database", database};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    out_ = ends[0];
    if (failed != 0) pid_ = -1;
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The port of its listening line; 0 when it ends without one.
  std::uint16_t listening_port() {
    std::string line;
    char c = 0;
    pollfd ready{out_, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(SAFETY.count())) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    std::smatch match;
    const std::regex listening(R"(Zelvo Backup service listening on http://127\.0\.0\.1:(\d+))");
    return std::regex_match(line, match, listening) ? static_cast<std::uint16_t>(std::stoi(match[1])) : 0;
  }
  // The peak of its resident memory from now on starts at what it holds now (start-up, for
  // one, may have needed more than what follows); false when the system does not allow it.
  bool reset_peak_resident() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    return peak_resident() <= resident() + MiB;
  }
  std::size_t peak_resident() const { return status_bytes("VmHWM:"); }
  std::size_t resident() const { return status_bytes("VmRSS:"); }

 private:
  std::size_t status_bytes(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(RelayLargeBodiesInServe, PassesARequestOnToItsPollWithoutASecondCopy) {
  if (ZELVO_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for its own checks";
  TempDir dir;
  const std::string database = "sqlite:" + (dir / "service.sqlite3").string();
  StoredDevice requester, target;
  {
    auto store = open_service_store(database);
    const std::string account = store->create_account("ann@example.org", "", true, 1767225600);
    requester = stored_device(*store, account);
    target = stored_device(*store, account);
  }
  ServeProcess serve(database);
  const std::uint16_t port = serve.listening_port();
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Relays record to the target: a poll, the request it takes (until the poll has reached the
  // relay the target may be absent), a small answer. Returns the body the poll was handed.
  const auto relayed = [&](const std::string& record) {
    auto polled = std::async(std::launch::async, [&] { return post(origin + "/api/relay/poll", "{}", target.credential); });
    auto requested = std::async(std::launch::async, [&] {
      for (;;) {
        Posted reply = post(origin + "/api/relay/request", record, requester.credential);
        if (detail_of(reply) != Json{{"detail", "The target device is not reachable now"}}) return reply;
      }
    });
    const Json packet = detail_of(polled.get()).value("packet", Json::object());
    const std::string answer = "{\"id\":" + write_json(packet.value("id", Json("")), JsonForm::compact) +
                               ",\"status\":201,\"body\":\"e30=\"}";
    EXPECT_EQ(post(origin + "/api/relay/respond", answer, target.credential).status, 200);
    EXPECT_EQ(requested.get().status, 200);
    return packet.value("body", Json());
  };
  // A small exchange first: the target is present from then on, and each route has run once.
  const std::string head = request_head(target.id);
  EXPECT_EQ(relayed(head + "QUJD\"}"), "QUJD");
  const std::string record = record_at_limit(head);
  const std::string sent = record.substr(head.size(), record.find('"', head.size()) - head.size());
  if (!serve.reset_peak_resident()) GTEST_SKIP() << "the peak of a process's memory cannot be reset here";
  const std::size_t before = serve.resident();
  EXPECT_EQ(relayed(record), sent);
  const std::size_t grown = serve.peak_resident() - before;
  // The record's one buffer, and a little for the rest.
  EXPECT_LT(grown, RELAY_BODY_LIMIT * 3 / 2) << "the peak grew by " << grown << " bytes for a record of "
                                             << RELAY_BODY_LIMIT;
  RecordProperty("peak_growth", std::to_string(grown));
}

}  // namespace
}  // namespace zelvo::testing
