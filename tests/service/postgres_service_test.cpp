// Two real `zelvo-service serve` processes on one real PostgreSQL database, each on a port of
// its own, with the operator's commands beside them: they share accounts, devices, proof nonces
// (also across a restart) and the relay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "common/http_client.h"
#include "common/json.h"
#include "service/service_support.h"
#include "support/postgres_server.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A `zelvo-service serve` in the background, known by the port its first line names.
class Serve {
 public:
  explicit Serve(const std::string& database)
      : child_(ZELVO_SERVICE_BINARY, {"serve", "--listen", "127.0.0.1:0", "--database", database}, out_.write_end,
               err_.write_end) {
    out_.close_write();
    err_.close_write();
    const std::string line = first_line();
    std::smatch match;
    if (std::regex_match(line, match, std::regex(R"(Zelvo Backup service listening on http://127\.0\.0\.1:(\d+))"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    } else {
      ADD_FAILURE() << "not a listening line: '" << line << "', stderr: " << read_until_closed(err_.read_end);
    }
  }

  std::uint16_t port() const { return port_; }
  // Exit status after SIGTERM, and all it wrote to stderr.
  int stop(std::string& errors) {
    child_.signal(SIGTERM);
    const int status = child_.wait().exit_code;
    errors = read_until_closed(err_.read_end);
    return status;
  }

  ServiceReply post(const std::string& path, const Json& body, const std::string& credential = "") const {
    HttpClientOptions options;
    options.timeout = 60s;  // relay requests and polls are held
    options.max_body = 16 * MiB;
    std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
    if (!credential.empty()) headers.push_back({"Authorization", "Bearer " + credential});
    const std::string text = write_json(body, JsonForm::compact);
    const HttpReply reply = HttpClient(options).send(
        {"POST", "http://127.0.0.1:" + std::to_string(port_) + path, headers, BytesView(text)});
    ServiceReply result{reply.status, nullptr, std::string(reply.body.begin(), reply.body.end())};
    try {
      result.body = parse_json(result.text);
    } catch (const std::exception&) {
    }
    return result;
  }

 private:
  // The bound only keeps a hung binary from hanging the suite: the line comes once it listens.
  std::string first_line() {
    std::string line;
    char c = 0;
    pollfd ready{out_.read_end, POLLIN, 0};
    while (::poll(&ready, 1, 60000) == 1 && ::read(out_.read_end, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  Pipe out_, err_;  // before the child, which is given their write ends
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

class PostgresServiceTest : public PostgresTest {
 protected:
  // An operator command on the shared database; its JSON, or a failure.
  Json operator_command(std::vector<std::string> args) const {
    args.insert(args.begin(), ZELVO_SERVICE_BINARY);
    args.push_back("--database");
    args.push_back(database_url_);
    const ProcessResult result = run_process(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.exit_code == 0 ? parse_json(result.out) : Json();
  }

  EnrolledDevice enrol(const Serve& serve, const std::string& name) const {
    EnrolledDevice device;
    device.key = std::make_shared<DeviceKey>();
    const std::string code = operator_command({"code", "create", "--account", "ann@example.org"}).value("code", "");
    const ServiceReply reply = serve.post("/api/device/enrol", Json{{"code", code},
                                                                    {"name", name},
                                                                    {"public_key", device.key->public_key_base64()},
                                                                    {"version", "0.3.3"}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    device.account_id = reply.body.value("account_id", "");
    device.device_id = reply.body.value("device_id", "");
    device.credential = reply.body.value("credential", "");
    return device;
  }

  // The target asks whether the sender's proof holds.
  static Json authorise(const Serve& serve, const EnrolledDevice& target, const Json& proof) {
    const ServiceReply reply = serve.post("/api/network/authorise", proof, target.credential);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return reply.body;
  }

  static Json proof_from(const EnrolledDevice& sender, const EnrolledDevice& target) {
    ProofRequest request;
    request.sender = sender.device_id;
    request.target = target.device_id;
    request.timestamp = unix_now();
    return request.signed_by(*sender.key);
  }
};

TEST_F(PostgresServiceTest, TwoServeProcessesShareAccountsDevicesAndNonces) {
  const std::string ann = operator_command({"account", "create", "--email", "ann@example.org"}).value("account_id", "");
  ASSERT_FALSE(ann.empty());
  Serve first(database_url_);
  Serve second(database_url_);
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);

  // The operator's account is known to both; each enrols a device of it.
  const EnrolledDevice study = enrol(first, "Study PC");
  const EnrolledDevice laptop = enrol(second, "Laptop");
  ASSERT_EQ(study.account_id, ann);
  ASSERT_EQ(laptop.account_id, ann);
  for (const auto& [serve, device] : {std::pair{&second, &study}, std::pair{&first, &laptop}}) {
    EXPECT_EQ(serve->post("/api/device/heartbeat", Json{{"version", "0.3.3"}}, device->credential).status, 200);
  }
  const ServiceReply peers = second.post("/api/device/peers", Json::object(), study.credential);
  ASSERT_EQ(peers.status, 200) << peers.text;
  EXPECT_NE(peers.text.find(laptop.device_id), std::string::npos) << peers.text;

  // A proof authorised through one process is a replay through the other.
  const Json proof = proof_from(study, laptop);
  const Json allowed = authorise(first, laptop, proof);
  EXPECT_EQ(allowed["allowed"], true) << allowed;
  EXPECT_EQ(allowed["account_id"], ann);
  const Json replayed = authorise(second, laptop, proof);
  EXPECT_EQ(replayed["allowed"], false);
  EXPECT_EQ(replayed["reason"], "The proof was used already");

  // A nonce outlives the process that saw it.
  const Json before_restart = proof_from(laptop, study);
  EXPECT_EQ(authorise(second, study, before_restart)["allowed"], true);
  std::string errors;
  EXPECT_EQ(second.stop(errors), 0);
  EXPECT_EQ(errors, "");
  Serve restarted(database_url_);
  ASSERT_NE(restarted.port(), 0);
  EXPECT_EQ(authorise(restarted, study, before_restart)["reason"], "The proof was used already");
  EXPECT_EQ(authorise(restarted, study, proof_from(laptop, study))["allowed"], true);

  const Json listed = operator_command({"device", "list"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["device_id"], study.device_id);
  EXPECT_EQ(listed[1]["device_id"], laptop.device_id);
}

TEST_F(PostgresServiceTest, ARequesterOnOneProcessReachesATargetPollingAnother) {
  operator_command({"account", "create", "--email", "ann@example.org"});
  Serve requesters(database_url_);
  Serve targets(database_url_);
  ASSERT_NE(requesters.port(), 0);
  ASSERT_NE(targets.port(), 0);
  const EnrolledDevice sender = enrol(requesters, "Study PC");
  const EnrolledDevice target = enrol(targets, "Laptop");

  // The target polls the second process and answers what it is handed there.
  std::atomic<bool> given_up{false};
  auto polled = std::async(std::launch::async, [&] {
    while (!given_up) {
      const ServiceReply poll = targets.post("/api/relay/poll", Json::object(), target.credential);
      if (poll.status != 200 || !poll.body.contains("packet")) return poll;
      if (poll.body["packet"].is_null()) continue;  // held, and nothing came
      const Json& packet = poll.body["packet"];
      EXPECT_EQ(packet["method"], "GET");
      EXPECT_EQ(packet["path"], "/v1/objects/0123");
      return targets.post("/api/relay/respond",
                          Json{{"id", packet["id"]}, {"status", 200}, {"body", "c3RvcmVkIGJ5dGVz"}},
                          target.credential);
    }
    return ServiceReply{};
  });
  ProofRequest request;
  request.sender = sender.device_id;
  request.target = target.device_id;
  request.timestamp = unix_now();
  request.method = "GET";
  request.body = "";
  const Json relayed{{"target", target.device_id}, {"method", "GET"},  {"path", "/v1/objects/0123"},
                     {"proof", request.signed_by(*sender.key)},      {"body", ""}};
  // Absent until the target's first poll is in; then the request waits for its answer.
  const auto give_up_at = std::chrono::steady_clock::now() + 60s;
  ServiceReply answer;
  do {
    answer = requesters.post("/api/relay/request", relayed, sender.credential);
  } while (answer.status == 503 && polled.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up_at);
  given_up = answer.status != 200;
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body, (Json{{"status", 200}, {"body", "c3RvcmVkIGJ5dGVz"}}));
  const ServiceReply responded = polled.get();
  EXPECT_EQ(responded.status, 200) << responded.text;
}

}  // namespace
}  // namespace zelvo::testing
