// The relay: the in-memory engine on its own for the rules of waiting and handing out, then
// its three routes served from a real SQLite file on loopback, and the real zelvo-service
// binary answering its waiters when it is signalled.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/child_process.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/http_client.h"
#include "common/json.h"
#include "service/local_relay.h"
#include "service/service_support.h"
#include "support/raw_http.h"

namespace zelvo::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Longer than any test runs: a wait that ends by it has failed the test already.
constexpr milliseconds FOREVER = std::chrono::hours(1);
// Only keeps a broken relay from hanging the suite; every wait ends by an event long before.
constexpr milliseconds SAFETY = std::chrono::seconds(60);

const std::string NOT_JSON = "The request body is not JSON";
const std::string BODY_REFUSAL = "'body' must be Base64 text";
const std::string BUSY = "The relay is busy; try again later";

const Json PROOF = {{"device_id", "0123456789abcdef0123456789abcdef"},
                    {"timestamp", 1767225600},
                    {"nonce", std::string(48, '0')},
                    {"signature", std::string(86, 'A') + "=="}};

RelayExchange exchange_to(const std::string& target, const std::string& body) {
  return RelayExchange{"sender", target, "PUT", "/v1/objects/ab/" + body, PROOF, body};
}

// ---- The engine -------------------------------------------------------------------------

TEST(LocalRelayEngine, HandsEveryExchangeToOnePollAndItsAnswerToItsRequester) {
  LocalRelay relay(RelayTiming{});
  constexpr int POLLERS = 4;
  constexpr int REQUESTERS = 16;
  constexpr int EACH = 8;
  std::mutex mutex;
  std::multiset<std::string> handed;
  std::vector<std::thread> pollers;
  for (int i = 0; i < POLLERS; ++i) {
    pollers.emplace_back([&] {
      while (auto packet = relay.poll("target", FOREVER)) {
        const std::string id = (*packet)["id"];
        {
          std::lock_guard lock(mutex);
          handed.insert(id);
        }
        // Echoes the body, so each requester can tell its own answer from the others'.
        EXPECT_TRUE(relay.respond("target", id, RelayAnswer{201, (*packet)["body"]}));
      }
    });
  }
  ASSERT_TRUE(relay.wait_for_held_polls("target", 1, SAFETY));
  std::vector<std::thread> requesters;
  for (int r = 0; r < REQUESTERS; ++r) {
    requesters.emplace_back([&, r] {
      for (int n = 0; n < EACH; ++n) {
        const std::string body = "b" + std::to_string(r) + "-" + std::to_string(n);
        auto outcome = relay.request(exchange_to("target", body), Clock::now() + SAFETY);
        ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome)) << body;
        EXPECT_EQ(std::get<RelayAnswer>(outcome).status, 201);
        EXPECT_EQ(std::get<RelayAnswer>(outcome).body, body);
      }
    });
  }
  for (auto& thread : requesters) thread.join();
  relay.close();
  for (auto& thread : pollers) thread.join();
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(REQUESTERS * EACH));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
  for (const auto& id : handed) EXPECT_GE(id.size(), 16u);
}

TEST(LocalRelayEngine, HandsAPacketAsItsRequesterPostedIt) {
  LocalRelay relay(RelayTiming{});
  auto polled = std::async(std::launch::async, [&] { return relay.poll("target", FOREVER); });
  ASSERT_TRUE(relay.wait_for_held_polls("target", 1, SAFETY));
  auto requested = std::async(std::launch::async, [&] {
    return relay.request(exchange_to("target", "QUJD"), Clock::now() + SAFETY);
  });
  const std::optional<Json> packet = polled.get();
  ASSERT_TRUE(packet);
  const std::string id = (*packet)["id"];
  EXPECT_EQ(*packet, (Json{{"id", id}, {"method", "PUT"}, {"path", "/v1/objects/ab/QUJD"}, {"proof", PROOF},
                           {"body", "QUJD"}}));
  EXPECT_FALSE(relay.respond("sender", id, RelayAnswer{200, ""}));  // only the target answers
  EXPECT_TRUE(relay.respond("target", id, RelayAnswer{200, "e30="}));
  EXPECT_FALSE(relay.respond("target", id, RelayAnswer{500, ""}));  // and only once
  auto outcome = requested.get();
  ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
  EXPECT_EQ(std::get<RelayAnswer>(outcome).status, 200);
  EXPECT_EQ(std::get<RelayAnswer>(outcome).body, "e30=");
}

TEST(LocalRelayEngine, WithdrawsAnExchangeItsRequesterGaveUpOn) {
  LocalRelay relay(RelayTiming{});
  EXPECT_EQ(std::get<RelayFailure>(relay.request(exchange_to("target", "QUJD"), Clock::now() + SAFETY)),
            RelayFailure::target_absent);
  EXPECT_FALSE(relay.poll("target", milliseconds(0)));  // the target is present from now on

  // Given up on while queued: no later poll gets it.
  EXPECT_EQ(std::get<RelayFailure>(relay.request(exchange_to("target", "QUJD"), Clock::now())),
            RelayFailure::no_answer);
  EXPECT_FALSE(relay.poll("target", milliseconds(0)));

  // Given up on once handed out: its answer is refused.
  auto polled = std::async(std::launch::async, [&] { return relay.poll("target", FOREVER); });
  ASSERT_TRUE(relay.wait_for_held_polls("target", 1, SAFETY));
  auto requested = std::async(std::launch::async, [&] {
    return relay.request(exchange_to("target", "QUJD"), Clock::now() + std::chrono::seconds(2));
  });
  const std::optional<Json> packet = polled.get();
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::get<RelayFailure>(requested.get()), RelayFailure::no_answer);
  EXPECT_FALSE(relay.respond("target", (*packet)["id"], RelayAnswer{200, ""}));
}

TEST(LocalRelayEngine, CloseEndsEveryWaitAndEveryLaterCall) {
  LocalRelay relay(RelayTiming{});
  auto first_poll = std::async(std::launch::async, [&] { return relay.poll("target", FOREVER); });
  ASSERT_TRUE(relay.wait_for_held_polls("target", 1, SAFETY));
  auto requested = std::async(std::launch::async, [&] {
    return relay.request(exchange_to("target", "QUJD"), Clock::now() + FOREVER);
  });
  const std::optional<Json> packet = first_poll.get();
  ASSERT_TRUE(packet);  // so the requester is waiting for its answer
  auto held_poll = std::async(std::launch::async, [&] { return relay.poll("target", FOREVER); });
  ASSERT_TRUE(relay.wait_for_held_polls("target", 1, SAFETY));

  relay.close();
  EXPECT_EQ(std::get<RelayFailure>(requested.get()), RelayFailure::closing);
  EXPECT_FALSE(held_poll.get());
  EXPECT_FALSE(relay.respond("target", (*packet)["id"], RelayAnswer{200, ""}));
  EXPECT_EQ(std::get<RelayFailure>(relay.request(exchange_to("target", "QUJD"), Clock::now() + FOREVER)),
            RelayFailure::closing);
  EXPECT_FALSE(relay.poll("target", FOREVER));
}

// ---- The routes -------------------------------------------------------------------------

std::string request_text(const std::string& target, const std::string& body, const std::string& method = "PUT",
                         const std::string& path = "/v1/objects/ab/0123") {
  return write_json(Json{{"target", target}, {"method", method}, {"path", path}, {"proof", PROOF}, {"body", body}},
                    JsonForm::compact);
}

std::string respond_text(const std::string& id, int status, const std::string& body) {
  return write_json(Json{{"id", id}, {"status", status}, {"body", body}}, JsonForm::compact);
}

// Text grown to exactly size bytes by white space after it.
std::string padded(std::string text, std::size_t size) {
  EXPECT_LE(text.size(), size);
  text.append(size - std::min(size, text.size()), ' ');
  return text;
}

// The Base64 of as many random bytes as fit in room characters.
std::string base64_filling(std::size_t room) { return base64_encode(random_bytes(room / 4 * 3)); }

// A JSON record of exactly size bytes whose body fills it; make(body) writes the record.
std::string record_of_size(std::size_t size, const std::function<std::string(const std::string&)>& make,
                           std::string* body = nullptr) {
  const std::string filling = base64_filling(size - make("").size());
  if (body) *body = filling;
  return padded(make(filling), size);
}

ServiceFixtureOptions relay_waits(milliseconds answer_wait, milliseconds poll_hold,
                                  milliseconds presence_window = RELAY_PRESENCE_WINDOW) {
  ServiceFixtureOptions options;
  options.relay_timing = RelayTiming{answer_wait, presence_window, poll_hold};
  return options;
}

// Neither a requester nor a poll gives up while a test runs, unless the test says so.
ServiceFixtureOptions patient() { return relay_waits(SAFETY, SAFETY); }

class RelayRoutes : public ::testing::Test {
 protected:
  explicit RelayRoutes(ServiceFixtureOptions options = patient()) : service(options) {
    const std::string account = service.make_account("ann@example.org");
    sender = service.enrol_device(account, "Laptop");
    target = service.enrol_device(account, "Study PC");
    stranger = service.enrol_device(service.make_account("bob@example.org"), "Cellar PC");
  }

  LocalRelay& relay() { return dynamic_cast<LocalRelay&>(service.relay()); }

  ServiceReply call(const std::string& path, const std::string& text, const EnrolledDevice& device) const {
    return service.relay_post(path, text, device.credential);
  }
  std::future<ServiceReply> poll_later(const EnrolledDevice& device) {
    return std::async(std::launch::async, [this, &device] { return call("/api/relay/poll", "{}", device); });
  }
  // A poll of the target that is being held, then a request from the sender that it takes.
  std::pair<ServiceReply, std::future<ServiceReply>> relay_to_target(const std::string& text) {
    auto polled = poll_later(target);
    EXPECT_TRUE(relay().wait_for_held_polls(target.device_id, 1, SAFETY));
    auto requested = std::async(std::launch::async, [this, text] { return call("/api/relay/request", text, sender); });
    return {polled.get(), std::move(requested)};
  }
  static std::string id_of(const ServiceReply& poll) {
    const Json* id = poll.body.is_object() && poll.body["packet"].is_object() ? &poll.body["packet"]["id"] : nullptr;
    return id && id->is_string() ? id->get<std::string>() : "";
  }

  ServiceFixture service;
  EnrolledDevice sender, target, stranger;
};

TEST_F(RelayRoutes, CarriesARequestToTheTargetAndItsAnswerBack) {
  struct Case {
    std::string name;
    std::string method;
    Bytes sent;
    int status;
    Bytes answered;
    bool at_limit = false;  // the request and the respond record are RELAY_BODY_LIMIT bytes each
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", 200, "{\"id\":\"peer\",\"used\":0}"},
      {"PUT", "PUT", random_bytes(1000), 201, "{}"},
      {"empty answer", "GET", "", 404, ""},
      {"at the limit", "PUT", "", 200, "", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string sent = base64_encode(test.sent);
    std::string request = request_text(target.device_id, sent, test.method);
    if (test.at_limit) {
      request = record_of_size(
          RELAY_BODY_LIMIT, [&](const std::string& body) { return request_text(target.device_id, body); }, &sent);
    }
    auto [polled, requested] = relay_to_target(request);
    ASSERT_EQ(polled.status, 200) << polled.text.substr(0, 200);
    const std::string id = id_of(polled);
    EXPECT_GE(id.size(), 16u);
    EXPECT_EQ(polled.body, (Json{{"packet",
                                  {{"id", id},
                                   {"method", test.method},
                                   {"path", "/v1/objects/ab/0123"},
                                   {"proof", PROOF},
                                   {"body", sent}}}}));

    std::string answered = base64_encode(test.answered);
    std::string respond = respond_text(id, test.status, answered);
    if (test.at_limit) {
      respond = record_of_size(
          RELAY_BODY_LIMIT, [&](const std::string& body) { return respond_text(id, test.status, body); }, &answered);
    }
    const ServiceReply responded = call("/api/relay/respond", respond, target);
    EXPECT_EQ(responded.status, 200) << responded.text;
    EXPECT_EQ(responded.body, Json::object());
    const ServiceReply reply = requested.get();
    ASSERT_EQ(reply.status, 200) << reply.text.substr(0, 200);
    EXPECT_EQ(reply.body, (Json{{"status", test.status}, {"body", answered}}));
    EXPECT_EQ(base64_decode(reply.body.value("body", "")), base64_decode(answered));
  }
}

TEST_F(RelayRoutes, ReadsBase64CharactersWrittenAsEscapes) {
  const std::string request = "{\"target\":\"" + target.device_id +
                              "\",\"method\":\"PUT\",\"path\":\"/v1/x\",\"proof\":{},\"body\":\"\\/\\/8\\u003d\"}";
  auto [polled, requested] = relay_to_target(request);
  ASSERT_EQ(polled.status, 200) << polled.text;
  EXPECT_EQ(polled.body["packet"]["body"], "//8=");
  const std::string respond = "{\"id\":\"" + id_of(polled) + "\",\"status\":201,\"body\":\"e30\\u003D\"}";
  EXPECT_EQ(call("/api/relay/respond", respond, target).status, 200);
  EXPECT_EQ(requested.get().body, (Json{{"status", 201}, {"body", "e30="}}));
}

TEST_F(RelayRoutes, TakesAnAnswerOnlyFromTheTargetAndOnlyOnce) {
  auto [polled, requested] = relay_to_target(request_text(target.device_id, "QUJD"));
  const std::string id = id_of(polled);
  ASSERT_FALSE(id.empty()) << polled.text;
  const Json no_such = Json{{"detail", "No such relay request"}};
  for (const EnrolledDevice* other : {&stranger, &sender}) {
    const ServiceReply refused = call("/api/relay/respond", respond_text(id, 200, "TUFMTE9SWQ=="), *other);
    EXPECT_EQ(refused.status, 404) << refused.text;
    EXPECT_EQ(refused.body, no_such);
  }
  EXPECT_EQ(call("/api/relay/respond", respond_text(id + "x", 200, ""), target).body, no_such);
  EXPECT_EQ(call("/api/relay/respond", respond_text(id, 201, "e30="), target).status, 200);
  const ServiceReply again = call("/api/relay/respond", respond_text(id, 500, ""), target);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, no_such);
  EXPECT_EQ(requested.get().body, (Json{{"status", 201}, {"body", "e30="}}));
}

TEST_F(RelayRoutes, AnswersATargetThatNeverPolled503AtOnce) {
  for (const std::string& absent : {target.device_id, std::string("no-such-device")}) {
    const ServiceReply reply = call("/api/relay/request", request_text(absent, ""), sender);
    EXPECT_EQ(reply.status, 503) << absent;
    EXPECT_EQ(reply.body, (Json{{"detail", "The target device is not reachable now"}}));
  }
}

class RelayRoutesWithoutPresence : public RelayRoutes {
 protected:
  RelayRoutesWithoutPresence() : RelayRoutes(relay_waits(SAFETY, milliseconds(0), milliseconds(0))) {}
};

TEST_F(RelayRoutesWithoutPresence, AnswersATargetThatPolledBeforeTheWindow503AtOnce) {
  const ServiceReply polled = call("/api/relay/poll", "{}", target);
  EXPECT_EQ(polled.status, 200);
  EXPECT_EQ(polled.body, (Json{{"packet", nullptr}}));
  const ServiceReply reply = call("/api/relay/request", request_text(target.device_id, ""), sender);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, (Json{{"detail", "The target device is not reachable now"}}));
}

class RelayRoutesWithShortWaits : public RelayRoutes {
 protected:
  RelayRoutesWithShortWaits() : RelayRoutes(relay_waits(milliseconds(300), milliseconds(0))) {}
};

TEST_F(RelayRoutesWithShortWaits, AnswersASilentTarget504AndNeverHandsItsRequestOn) {
  EXPECT_EQ(call("/api/relay/poll", "{}", target).body, (Json{{"packet", nullptr}}));  // present now
  const ServiceReply reply = call("/api/relay/request", request_text(target.device_id, "QUJD"), sender);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.body, (Json{{"detail", "The target device did not answer in time"}}));
  EXPECT_EQ(call("/api/relay/poll", "{}", target).body, (Json{{"packet", nullptr}}));
}

class RelayRoutesWithShortHold : public RelayRoutes {
 protected:
  RelayRoutesWithShortHold() : RelayRoutes(relay_waits(SAFETY, std::chrono::seconds(4))) {}
};

TEST_F(RelayRoutesWithShortHold, HandsAPacketToOneOfTwoPollsAndTheOtherEndsEmpty) {
  auto first = poll_later(target);
  auto second = poll_later(target);
  ASSERT_TRUE(relay().wait_for_held_polls(target.device_id, 2, SAFETY));
  auto requested = std::async(std::launch::async, [this] {
    return call("/api/relay/request", request_text(target.device_id, "QUJD"), sender);
  });
  const std::vector<ServiceReply> polls = {first.get(), second.get()};
  std::vector<std::string> ids;
  for (const ServiceReply& poll : polls) {
    EXPECT_EQ(poll.status, 200);
    if (!id_of(poll).empty()) ids.push_back(id_of(poll));
  }
  ASSERT_EQ(ids.size(), 1u) << polls[0].text << " / " << polls[1].text;
  const ServiceReply& empty = id_of(polls[0]).empty() ? polls[0] : polls[1];
  EXPECT_EQ(empty.body, (Json{{"packet", nullptr}}));
  EXPECT_EQ(call("/api/relay/respond", respond_text(ids[0], 200, ""), target).status, 200);
  EXPECT_EQ(requested.get().status, 200);
}

TEST_F(RelayRoutes, RefusesMalformedRecordsNamingTheMember) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string t = target.device_id;
  const std::string member_limit = "The members beside 'body' may hold at most 65536 bytes";
  auto record = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string proof = "\"proof\":{}";
  const std::string head = "\"target\":\"" + t + "\",\"method\":\"PUT\",\"path\":\"/v1/x\"," + proof;
  const std::vector<Case> cases = {
      {"/api/relay/request", "", 400, NOT_JSON},
      {"/api/relay/request", "{\"target\":", 400, NOT_JSON},
      {"/api/relay/request", "{\"a\":1,}", 400, NOT_JSON},
      {"/api/relay/request", "{} {}", 400, NOT_JSON},
      {"/api/relay/request", record(head + ",\"body\":\"QU\\q\""), 400, NOT_JSON},
      {"/api/relay/request", record(head + ",\"body\":\"QU\nJD\""), 400, NOT_JSON},
      {"/api/relay/request", record(head + ",\"body\":\"QUJD\",\"x\":tru"), 400, NOT_JSON},
      {"/api/relay/request", "[]", 400, "Expected a JSON object"},
      {"/api/relay/request", record("\"method\":\"PUT\",\"path\":\"/\"," + proof + ",\"body\":\"\""), 400,
       "'target' must be text"},
      {"/api/relay/request", record("\"target\":7,\"method\":\"PUT\",\"path\":\"/\"," + proof + ",\"body\":\"\""), 400,
       "'target' must be text"},
      {"/api/relay/request", record("\"target\":\"" + t + "\",\"method\":\"POST\",\"path\":\"/\"," + proof + ",\"body\":\"\""),
       400, "'method' must be \"GET\" or \"PUT\""},
      {"/api/relay/request", record("\"target\":\"" + t + "\",\"method\":\"PUT\"," + proof + ",\"body\":\"\""), 400,
       "'path' must be text"},
      {"/api/relay/request", record("\"target\":\"" + t + "\",\"method\":\"PUT\",\"path\":\"/\",\"proof\":\"p\",\"body\":\"\""),
       400, "'proof' must be an object"},
      {"/api/relay/request", record(head), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":12"), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":\"QUJ$\""), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":\"QU\\nJD\""), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":\"QU\\u00e9\""), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":\"QUJD\",\"body\":null"), 400, BODY_REFUSAL},
      {"/api/relay/request", record(head + ",\"body\":\"\",\"notes\":\"" + std::string(65536, 'n') + "\""), 400,
       member_limit},
      {"/api/relay/request", record(head + ",\"deep\":" + std::string(200, '[') + std::string(200, ']') + ",\"body\":\"\""),
       400, NOT_JSON},
      {"/api/relay/respond", record("\"status\":200,\"body\":\"\""), 400, "'id' must be text"},
      {"/api/relay/respond", record("\"id\":\"x\",\"body\":\"\""), 400, "'status' must be an integer from 100 to 599"},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":99,\"body\":\"\""), 400,
       "'status' must be an integer from 100 to 599"},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":600,\"body\":\"\""), 400,
       "'status' must be an integer from 100 to 599"},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":\"200\",\"body\":\"\""), 400,
       "'status' must be an integer from 100 to 599"},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":200.5,\"body\":\"\""), 400,
       "'status' must be an integer from 100 to 599"},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":200"), 400, BODY_REFUSAL},
      {"/api/relay/respond", record("\"id\":\"x\",\"status\":200,\"body\":\"\""), 404, "No such relay request"},
      {"/api/relay/poll", "[]", 400, "Expected a JSON object"},
      {"/api/relay/nothing", "{}", 404, "Not found"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path + " " + test.body.substr(0, 120));
    const ServiceReply reply = call(test.path, test.body, test.path == "/api/relay/request" ? sender : target);
    EXPECT_EQ(reply.status, test.status) << reply.text;
    EXPECT_EQ(reply.body, (Json{{"detail", test.detail}}));
  }
}

TEST_F(RelayRoutes, RefusesBodiesOverTheLimitAndOtherMethodsAndTypes) {
  const std::string over_request = record_of_size(
      RELAY_BODY_LIMIT + 1, [&](const std::string& body) { return request_text(target.device_id, body); });
  const std::string over_respond =
      record_of_size(RELAY_BODY_LIMIT + 1, [&](const std::string& body) { return respond_text("x", 200, body); });
  for (const auto& [path, text] : {std::pair{"/api/relay/request", over_request},
                                   std::pair{"/api/relay/respond", over_respond}}) {
    const ServiceReply reply = call(path, text, sender);
    EXPECT_EQ(reply.status, 413) << path;
    EXPECT_EQ(reply.body, (Json{{"detail", "The request body is too large"}})) << path;
  }
  for (const std::string path : {"/api/relay/request", "/api/relay/poll", "/api/relay/respond"}) {
    const std::string credential = "Authorization: Bearer " + sender.credential + "\r\n";
    const RawReply got = exchange(
        service.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + credential + "\r\n");
    EXPECT_EQ(got.status(), 501) << path;
    EXPECT_EQ(parse_json(got.body), (Json{{"detail", "Use POST"}})) << path;
    const ServiceReply typed = service.post_text(
        path, "{}", {{"Content-Type", "text/plain"}, {"Authorization", "Bearer " + sender.credential}});
    EXPECT_EQ(typed.status, 400) << path;
    EXPECT_EQ(typed.body, (Json{{"detail", "Use a JSON request"}})) << path;
  }
}

TEST_F(RelayRoutes, RefusesMissingUnknownAndBlockedCallers) {
  const std::string blocked_account = service.make_account("carl@example.org");
  const EnrolledDevice in_blocked_account = service.enrol_device(blocked_account);
  service.store().set_account_blocked(blocked_account, true);
  service.store().set_device_blocked(stranger.device_id, true);
  struct Case {
    std::optional<std::string> authorization;
    long status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 401},
      {"Bearer " + sender.credential + "x", 401},
      {"Bearer " + stranger.credential, 403},
      {"Bearer " + in_blocked_account.credential, 403},
  };
  for (const std::string path : {"/api/relay/request", "/api/relay/poll", "/api/relay/respond"}) {
    for (const Case& test : cases) {
      std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
      if (test.authorization) headers.push_back({"Authorization", *test.authorization});
      const ServiceReply reply = service.post_text(path, "{}", headers);
      EXPECT_EQ(reply.status, test.status) << path << " " << test.authorization.value_or("(none)");
      EXPECT_TRUE(reply.body.is_object() && reply.body["detail"].is_string()) << reply.text;
    }
  }
}

constexpr std::size_t KIB = 1024;

class RelayRoutesWithSmallBounds : public RelayRoutes {
 protected:
  // Requests leave one share (200 KiB) of the total for answers: they may hold 600 KiB.
  static ServiceFixtureOptions small_bounds() {
    ServiceFixtureOptions options = patient();
    options.relay_pending = RelayPendingBounds{200 * KIB, 800 * KIB};
    return options;
  }
  RelayRoutesWithSmallBounds() : RelayRoutes(small_bounds()) {}

  static std::string request_of(std::size_t size, const std::string& to) {
    return record_of_size(size, [&](const std::string& body) { return request_text(to, body); });
  }
  // A request of 100 KiB to the device that is being held: the poll that took it has its id.
  std::pair<std::string, std::future<ServiceReply>> held_request(const EnrolledDevice& to) {
    auto polled = poll_later(to);
    EXPECT_TRUE(relay().wait_for_held_polls(to.device_id, 1, SAFETY));
    const std::string text = request_of(100 * KIB, to.device_id);
    auto requested = std::async(std::launch::async, [this, text] { return call("/api/relay/request", text, sender); });
    return {id_of(polled.get()), std::move(requested)};
  }
  // A call whose head promises length bytes of which only the first part comes: only an
  // answer that did not wait for the rest can arrive.
  RawReply partly_sent(const std::string& path, std::size_t length, const std::string& part,
                       const EnrolledDevice& caller) {
    RawConnection connection(service.port());
    connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Authorization: Bearer " + caller.credential + "\r\nContent-Length: " + std::to_string(length) +
                    "\r\n\r\n" + part);
    return connection.reply();
  }
  static void expect_busy(const RawReply& reply) {
    EXPECT_EQ(reply.status(), 503);
    EXPECT_EQ(reply.answered() ? parse_json(reply.body) : Json(), (Json{{"detail", BUSY}}));
  }
};

TEST_F(RelayRoutesWithSmallBounds, AnswersBusyBeyondTheBoundsAndStillTakesAnswers) {
  const EnrolledDevice other = service.enrol_device(target.account_id, "Attic PC");
  const std::vector<const EnrolledDevice*> targets = {&target, &other, &stranger};
  std::vector<std::pair<std::string, std::future<ServiceReply>>> held;
  for (int i = 0; i < 2; ++i) held.push_back(held_request(target));  // the target's share is full
  const std::string beyond_share = request_of(100 * KIB, target.device_id);
  expect_busy(partly_sent("/api/relay/request", beyond_share.size(), beyond_share.substr(0, 64 * KIB), sender));

  for (int i = 0; i < 4; ++i) held.push_back(held_request(*targets[1 + i / 2]));  // requests fill their part
  expect_busy(partly_sent("/api/relay/request", 1000, "", sender));
  expect_busy(partly_sent("/api/relay/respond", 200 * KIB + 1, "", target));

  // The answers still come in, and what they end is given back.
  for (std::size_t i = 0; i < held.size(); ++i) {
    const EnrolledDevice& responder = *targets[i / 2];
    const std::string answer = record_of_size(
        150 * KIB, [&](const std::string& body) { return respond_text(held[i].first, 200, body); });
    EXPECT_EQ(call("/api/relay/respond", answer, responder).status, 200) << i;
    EXPECT_EQ(held[i].second.get().status, 200) << i;
  }
  const ServiceReply after = call("/api/relay/request", request_of(200 * KIB, "no-such-device"), sender);
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, (Json{{"detail", "The target device is not reachable now"}}));
}

// ---- The real binary --------------------------------------------------------------------

// `zelvo-service serve` in the background on a database made beforehand.
class ServeProcess {
 public:
  ServeProcess(const std::string& database, const fs::path& cwd)
      : child_(ZELVO_SERVICE_BINARY, {"serve", "--listen", "127.0.0.1:0", "--database", database}, out_.write_end,
               err_.write_end, cwd.string()) {
    out_.close_write();
    err_.close_write();
  }

  // The port of its listening line; 0 when it ends without one.
  std::uint16_t listening_port() {
    std::string line;
    char c = 0;
    pollfd ready{out_.read_end, POLLIN, 0};
    while (::poll(&ready, 1, 60000) == 1 && read(out_.read_end, &c, 1) == 1 && c != '\n') line += c;
    std::smatch match;
    const std::regex listening(R"(Zelvo Backup service listening on http://127\.0\.0\.1:(\d+))");
    return std::regex_match(line, match, listening) ? static_cast<std::uint16_t>(std::stoi(match[1])) : 0;
  }
  int signal_and_wait(int signal) {
    child_.signal(signal);
    return child_.wait().exit_code;
  }
  std::string rest_of_stderr() { return read_until_closed(err_.read_end); }

 private:
  Pipe out_, err_;  // before the child, which is given their write ends
  ChildProcess child_;
};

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

std::string raw_relay_call(const std::string& path, const std::string& body, const StoredDevice& device) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         device.credential + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ServiceReply relay_call(std::uint16_t port, const std::string& path, const std::string& body,
                        const StoredDevice& device) {
  HttpClientOptions options;
  options.timeout = SAFETY;
  const std::vector<HttpHeader> headers{{"Content-Type", "application/json"},
                                        {"Authorization", "Bearer " + device.credential}};
  const HttpReply reply =
      HttpClient(options).send({"POST", "http://127.0.0.1:" + std::to_string(port) + path, headers, BytesView(body)});
  return {reply.status, parse_json(reply.body), reply.body};
}

TEST(RelayShutdown, ServeAnswersItsWaitersWhenSignalledAndExitsZero) {
  TempDir dir;
  const std::string database = "sqlite:" + (dir / "service.sqlite3").string();
  StoredDevice requester, polled, idle;
  {
    auto store = open_service_store(database);
    const std::string account = store->create_account("ann@example.org", "", true, 1767225600);
    requester = stored_device(*store, account);
    polled = stored_device(*store, account);
    idle = stored_device(*store, account);
  }
  ServeProcess serve(database, dir.path());
  const std::uint16_t port = serve.listening_port();
  ASSERT_NE(port, 0) << serve.rest_of_stderr();

  // Connected first, so the server has taken this connection by the time it has served the
  // later ones below: its poll is held, or meets the closed relay, either way answered.
  RawConnection held_poll(port);
  ASSERT_TRUE(held_poll.connected());
  held_poll.send(raw_relay_call("/api/relay/poll", "{}", idle));

  auto taken = std::async(std::launch::async, [&] { return relay_call(port, "/api/relay/poll", "{}", polled); });
  auto waiting = std::async(std::launch::async, [&] {
    // The target is present once its poll has reached the relay.
    for (;;) {
      ServiceReply reply = relay_call(port, "/api/relay/request", request_text(polled.id, "QUJD"), requester);
      if (reply.body != Json{{"detail", "The target device is not reachable now"}}) return reply;
    }
  });
  const ServiceReply packet = taken.get();
  ASSERT_EQ(packet.status, 200) << packet.text;
  ASSERT_TRUE(packet.body["packet"].is_object()) << packet.text;  // so the requester is waiting

  EXPECT_EQ(serve.signal_and_wait(SIGTERM), 0);
  const ServiceReply stopped = waiting.get();
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, (Json{{"detail", "The service is stopping"}}));
  const RawReply emptied = held_poll.reply();
  EXPECT_EQ(emptied.status(), 200);
  EXPECT_EQ(parse_json(emptied.body), (Json{{"packet", nullptr}}));
  EXPECT_EQ(serve.rest_of_stderr(), "");
}

}  // namespace
}  // namespace zelvo::testing
