// The membership service's device API, served from a real SQLite file on loopback and called
// over real sockets by devices whose keys and proofs the test makes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "service/proof.h"
#include "service/routes.h"
#include "service/service_support.h"
#include "support/raw_http.h"

namespace zelvo::testing {
namespace {

// Sixty-four lower-case hex digits, the form a proof's digest must have: the same length in upper
// case is refused as malformed further down. The authorisation tests also swap it into a signed
// proof as a well-formed digest that doesn't match the signature.
const std::string EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// One text answers an unknown, expired, spent, missing or non-text code, and also a code whose
// account is blocked or unapproved, so the reply doesn't tell these apart. The tests compare it
// word for word.
const std::string INVALID_CODE = "This enrolment code is not valid or has expired";
const std::string INVALID_NAME = "Enter a computer name of 1 to 100 characters";
const std::string INVALID_KEY = "Invalid device public key";

// The length test matters because all_of is true for empty text. Upper-case digits fail, so an id
// has a single spelling and can be compared and sorted as plain text.
bool is_lower_hex_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Header names are compared without regard to case, as HTTP requires, and the four-iterator form
// of equal makes names of different length unequal. The first match wins. A missing header comes
// back as a visible marker, so a failed expectation shows that it was absent rather than empty.
std::string header_of(const RawReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return "<absent>";
}

// Builds the request by hand so that tests can send bodies and content types that a JSON client
// wouldn't produce. Content-Length counts the bytes of the body, and Connection: close asks the
// server to end the connection after its reply.
std::string raw_post(const std::string& target, const std::string& body,
                     const std::string& content_type = "application/json") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// ---- The proof message ------------------------------------------------------------------

ReceivedProof proof_of(const std::string& sender, const std::string& target, const std::string& path) {
  ReceivedProof proof;
  proof.sender = sender;
  proof.target = target;
  proof.method = "GET";
  proof.path = path;
  proof.digest = EMPTY_DIGEST;
  proof.timestamp = 1767225600;
  proof.nonce = std::string(48, '0');
  return proof;
}

TEST(ProofMessage, TheShortExampleIs173AsciiBytesWithoutSpaces) {
  const std::string message = proof_message(proof_of("a", "b", "/v1/status"));
  // The sum is 2 brackets, 7 commas, 15 for the quoted tag, 3 each for a and b, 5 for GET, 12 for
  // the path, 66 for the digest, 10 for the bare timestamp and 50 for the nonce, which makes 173.
  // A space after a comma or quotes round the timestamp would change it.
  EXPECT_EQ(message.size(), 173u);
  EXPECT_TRUE(message.starts_with("[\"zelvo-peer-v1\",\"a\",\"b\",\"GET\",\"/v1/status\",")) << message;
  EXPECT_EQ(message.find(' '), std::string::npos);
  // The service's message must equal the one built independently by the test support, byte for
  // byte. A signature covers these bytes, so any difference in spelling between the two sides
  // would make good proofs fail.
  EXPECT_EQ(message, handmade_proof_message("a", "b", "GET", "/v1/status", EMPTY_DIGEST, 1767225600,
                                            std::string(48, '0')));
}

TEST(ProofMessage, EscapesTextAsTheSignerDoes) {
  struct Case {
    std::string sender;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "\"caf\\u00e9\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\slash/", "\"quote\\\"back\\\\slash/\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("nul\0one\x01", 8), "\"nul\\u0000one\\u0001\""},
      {"del\x7F", "\"del\\u007f\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
  };
  for (const auto& test : cases) {
    const std::string message = proof_message(proof_of(test.sender, "b", "/v1/status"));
    EXPECT_NE(message.find("\"zelvo-peer-v1\"," + test.written + ",\"b\","), std::string::npos) << message;
    EXPECT_EQ(message, handmade_proof_message(test.sender, "b", "GET", "/v1/status", EMPTY_DIGEST, 1767225600,
                                              std::string(48, '0')));
    // Holds the message to printable ASCII. The pair of bounds also rejects bytes from 0x80 up,
    // whether char is signed, which makes them negative, or unsigned, which puts them above 0x7F.
    EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](char c) { return c > 0x1F && c < 0x7F; }));
  }
}

// ---- Enrolment --------------------------------------------------------------------------

class ServiceApi : public ::testing::Test {
 protected:
  // Gives a complete, acceptable body when the code is good, so a test can spoil one member and
  // know that the refusal comes from it. Only the public half of the key is sent.
  Json enrolment(const std::string& code, const DeviceKey& key, const std::string& name = "Study PC") {
    return Json{{"code", code}, {"name", name}, {"public_key", key.public_key_base64()}, {"version", "0.3.3"}};
  }

  // GoogleTest constructs the fixture anew for each test, so accounts, codes and the clock set in
  // one test don't reach another, and the same e-mail addresses can be used again.
  ServiceFixture service;
};

TEST_F(ServiceApi, EnrolsADeviceOnceWithACode) {
  const std::string account = service.make_account("ann@example.org");
  const std::string code = service.make_code(account);
  const DeviceKey key;
  // The spaces and the tab around the name are there to be trimmed; the stored name is checked
  // below without them.
  const ServiceReply first = service.post("/api/device/enrol", enrolment(code, key, "  Study PC \t"));
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["account_id"], account);
  const std::string device_id = first.body["device_id"];
  EXPECT_TRUE(is_lower_hex_id(device_id)) << device_id;
  const std::string credential = first.body["credential"];
  // Forty-three characters of the URL-safe alphabet is what 32 bytes come to in Base64 without
  // padding: 32 * 8 = 256 bits, at 6 bits a character, rounded up.
  EXPECT_EQ(credential.size(), 43u);
  EXPECT_EQ(credential.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // The store finds a device by the SHA-256 of its credential, in hex. The lookup with the plain
  // credential at the end of this group must find nothing, which shows that the hash is what is
  // kept.
  const auto stored = service.store().device_by_credential(sha256_hex(credential));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id, device_id);
  EXPECT_EQ(stored->name, "Study PC");
  EXPECT_EQ(stored->public_key, key.public_key_base64());
  EXPECT_EQ(stored->version, "0.3.3");
  EXPECT_FALSE(service.store().device_by_credential(credential).has_value());

  // A new key is used for the second attempt, so the refusal can only be due to the spent code and
  // not to a key that is already enrolled. The device count then shows that no second row was left
  // behind.
  const ServiceReply again = service.post("/api/device/enrol", enrolment(code, DeviceKey()));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["detail"], INVALID_CODE);
  EXPECT_EQ(service.store().devices(account).size(), 1u);
}

TEST_F(ServiceApi, RefusesCodesThatDoNotQualify) {
  const std::string approved = service.make_account("ann@example.org");
  const std::string blocked = service.make_account("bob@example.org");
  service.store().set_account_blocked(blocked, true);
  const std::string unapproved = service.make_account("cy@example.org", false);
  struct Case {
    const char* what;
    std::string code;
    std::string account;
  };
  // The codes for the blocked and the unapproved account are made after the account was put in
  // that state, and making them succeeds. The account's standing is therefore judged when the code
  // is redeemed. The -1 gives a code that has already run out.
  const std::vector<Case> cases = {
      {"unknown", "no-such-code", approved},
      {"expired", service.make_code(approved, -1), approved},
      {"blocked account", service.make_code(blocked), blocked},
      {"unapproved account", service.make_code(unapproved), unapproved},
  };
  for (const auto& test : cases) {
    const ServiceReply reply = service.post("/api/device/enrol", enrolment(test.code, DeviceKey()));
    EXPECT_EQ(reply.status, 400) << test.what;
    EXPECT_EQ(reply.body["detail"], INVALID_CODE) << test.what;
    // Looks in the account the code belonged to, so a device that was stored in spite of the 400
    // would be noticed.
    EXPECT_TRUE(service.store().devices(test.account).empty()) << test.what;
  }
}

TEST_F(ServiceApi, RefusesMalformedMembersWithoutTakingTheCode) {
  const std::string account = service.make_account("ann@example.org");
  // The same code serves all the cases and the successful enrolment at the end. If one refusal had
  // consumed it, that last request would fail.
  const std::string code = service.make_code(account);
  const DeviceKey key;
  const std::string raw_key = base64_decode(key.public_key_base64());
  struct Case {
    const char* member;
    Json value;  // null: the member is left out
    std::string detail;
  };
  // The key must decode to exactly 32 bytes, so 31 and 33 are tried. Its 44-character Base64 form
  // must also be exact: a trailing newline is refused, and so are the first 43 characters, which
  // lack the padding. Names of white space alone count as empty, and a control character inside a
  // name isn't accepted.
  const std::vector<Case> cases = {
      {"public_key", nullptr, INVALID_KEY},
      {"public_key", 42, INVALID_KEY},
      {"public_key", "not base64!", INVALID_KEY},
      {"public_key", base64_encode(raw_key.substr(0, 31)), INVALID_KEY},
      {"public_key", base64_encode(raw_key + "x"), INVALID_KEY},
      {"public_key", key.public_key_base64() + "\n", INVALID_KEY},
      {"public_key", key.public_key_base64().substr(0, 43), INVALID_KEY},
      {"name", nullptr, INVALID_NAME},
      {"name", "", INVALID_NAME},
      {"name", " \t\r\n ", INVALID_NAME},
      {"name", std::string(101, 'n'), INVALID_NAME},
      {"name", "bell\x07", INVALID_NAME},
      {"name", Json::array({"Study PC"}), INVALID_NAME},
      {"version", nullptr, "Invalid program version"},
      {"version", std::string(33, '1'), "Invalid program version"},
      {"version", 3, "Invalid program version"},
      {"code", nullptr, INVALID_CODE},
      {"code", 12345, INVALID_CODE},
  };
  for (const auto& test : cases) {
    Json body = enrolment(code, key);
    // Null marks a member to be removed, so these cases test absence. A member that is present
    // with the value null isn't tried here.
    if (test.value.is_null()) {
      body.erase(test.member);
    } else {
      body[test.member] = test.value;
    }
    const ServiceReply reply = service.post("/api/device/enrol", body);
    EXPECT_EQ(reply.status, 400) << test.member << " " << test.value.dump();
    EXPECT_EQ(reply.body["detail"], test.detail) << test.member << " " << test.value.dump();
  }
  EXPECT_TRUE(service.store().devices(account).empty());

  // Names count characters, not bytes, and are kept without their surrounding white space.
  std::string accented;
  // Each of the 100 letters takes two bytes, so the name is 200 bytes long, and 102 characters
  // with the spaces around it. It is accepted only if trimming comes before the count and the
  // count is of characters.
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  const ServiceReply accepted = service.post("/api/device/enrol", enrolment(code, key, " " + accented + " "));
  ASSERT_EQ(accepted.status, 200) << accepted.text;
  EXPECT_EQ(service.store().find_device(accepted.body["device_id"])->name, accented);
}

TEST_F(ServiceApi, OfTwoEnrolmentsWithOneCodeExactlyOneSucceeds) {
  const std::string account = service.make_account("ann@example.org");
  for (int round = 0; round < 5; ++round) {
    const std::string code = service.make_code(account);
    // The latch holds both threads until each has built its body. Making a key takes time, and
    // without the wait one request could be finished before the other started, so the race for the
    // code wouldn't be tested.
    std::latch start(2);
    std::vector<long> statuses(2);
    std::vector<std::thread> enrolling;
    for (std::size_t i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable changes while the threads run.
      // Each thread writes its own element of statuses, so no lock is needed, and the results are
      // read only after both joins.
      enrolling.emplace_back([&, i] {
        const Json body = enrolment(code, DeviceKey());
        start.arrive_and_wait();
        statuses[i] = service.post("/api/device/enrol", body).status;
      });
    }
    for (auto& thread : enrolling) thread.join();
    // Either thread may win, so the statuses are sorted before the comparison. Two successes or
    // two refusals both fail it.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<long>{200, 400})) << "round " << round;
  }
  // One device for each of the five rounds, which also catches a loser that was answered with 400
  // but stored all the same.
  EXPECT_EQ(service.store().devices(account).size(), 5u);
}

// ---- What every request is answered with ------------------------------------------------

TEST_F(ServiceApi, AnswersEveryRequestWithJson) {
  struct Case {
    std::string request;
    int status;
    std::string detail;
  };
  // The text around the padding is 14 bytes, 12 before it and 2 after, so the whole body is
  // exactly 65536 bytes.
  const std::string at_limit = "{\"padding\":\"" + std::string(65536 - 14, 'p') + "\"}";
  // A query string makes a known path unknown, and GET on a known path gives 501 rather than 404.
  // The added space leaves the large body valid JSON but brings it to 65537 bytes, so size alone
  // causes the 413. At exactly 65536 the body is parsed and gets as far as the member checks,
  // where the public key is the first one reported missing.
  const std::vector<Case> cases = {
      {raw_post("/api/device/nothing", "{}"), 404, "Not found"},
      {raw_post("/api/device/peers?x=1", "{}"), 404, "Not found"},
      {"GET /api/device/enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 501, "Use POST"},
      {"NOT A REQUEST\r\n\r\n", 400, "Malformed request"},
      {raw_post("/api/device/enrol", "{}", "text/plain"), 400, "Use a JSON request"},
      {raw_post("/api/device/enrol", "[]"), 400, "Expected a JSON object"},
      {raw_post("/api/device/enrol", "{\"code\":"), 400, "The request body is not JSON"},
      {raw_post("/api/device/enrol", at_limit + " "), 413, "The request body is too large"},
      {raw_post("/api/device/enrol", at_limit), 400, INVALID_KEY},
  };
  ASSERT_EQ(at_limit.size(), 65536u);
  for (const auto& test : cases) {
    const RawReply reply = exchange(service.port(), test.request);
    // Cuts the request at its first carriage return, so a failure message shows the request line
    // and not 64 KiB of padding.
    const std::string line = test.request.substr(0, test.request.find('\r'));
    EXPECT_EQ(reply.status(), test.status) << line;
    EXPECT_EQ(header_of(reply, "Content-Type"), "application/json") << line;
    EXPECT_EQ(header_of(reply, "Cache-Control"), "no-store") << line;
    EXPECT_EQ(header_of(reply, "X-Content-Type-Options"), "nosniff") << line;
    // Compares the whole object, so an error body with members besides detail fails as well.
    EXPECT_EQ(parse_json(reply.body), (Json{{"detail", test.detail}})) << line;
  }
}

// ---- Credentials ------------------------------------------------------------------------

const std::vector<std::string> DEVICE_PATHS = {"/api/device/heartbeat", "/api/device/peers",
                                               "/api/network/authorise"};

TEST_F(ServiceApi, RefusesMissingAndUnknownCredentials) {
  const EnrolledDevice device = service.enrol_device(service.make_account("ann@example.org"));
  // The scheme must be spelt Bearer exactly, and lower case is refused. The hex hash under which
  // the store files the credential doesn't work in its place. An empty optional sends no
  // Authorization header at all.
  const std::vector<std::optional<std::string>> authorizations = {
      std::nullopt,
      "Bearer",
      "Bearer ",
      "Bearer " + device.credential + "x",
      "Bearer " + sha256_hex(device.credential),
      "bearer " + device.credential,
      "Basic " + device.credential,
      device.credential,
  };
  for (const auto& path : DEVICE_PATHS) {
    for (const auto& authorization : authorizations) {
      std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
      if (authorization) headers.push_back({"Authorization", *authorization});
      const ServiceReply reply = service.post_text(path, "{}", headers);
      EXPECT_EQ(reply.status, 401) << path << " " << authorization.value_or("(none)");
      EXPECT_TRUE(reply.body["detail"].is_string()) << reply.text;
    }
    // The counter-check: with the right credential the same path answers 200 even to an empty
    // object. A heartbeat may therefore carry no figures, and a proof without members is refused
    // in the body of a 200 reply.
    EXPECT_EQ(service.post(path, Json::object(), device.credential).status, 200) << path;
  }
}

TEST_F(ServiceApi, RefusesABlockedDeviceOrAccountWith403) {
  const std::string account = service.make_account("ann@example.org");
  const EnrolledDevice device = service.enrol_device(account);
  struct Case {
    const char* what;
    std::function<void(bool)> set;
  };
  // Each setter takes true to shut the device out and false to let it in again. Approval has the
  // opposite sense, hence the negation.
  const std::vector<Case> cases = {
      {"device blocked", [&](bool on) { service.store().set_device_blocked(device.device_id, on); }},
      {"account blocked", [&](bool on) { service.store().set_account_blocked(account, on); }},
      {"account unapproved", [&](bool on) { service.store().set_account_approved(account, !on); }},
  };
  for (const auto& test : cases) {
    test.set(true);
    for (const auto& path : DEVICE_PATHS) {
      const ServiceReply reply = service.post(path, Json::object(), device.credential);
      EXPECT_EQ(reply.status, 403) << test.what << " " << path;
      EXPECT_TRUE(reply.body["detail"].is_string()) << reply.text;
    }
    // Each block is lifted before the next is set, otherwise a later case could pass because of an
    // earlier one. The 200 that follows shows that blocking leaves the credential itself valid.
    test.set(false);
    EXPECT_EQ(service.post("/api/device/peers", Json::object(), device.credential).status, 200) << test.what;
  }
}

// ---- Heartbeats -------------------------------------------------------------------------

TEST_F(ServiceApi, HeartbeatStoresTheFiguresAndTellsTheTime) {
  const EnrolledDevice device = service.enrol_device(service.make_account("ann@example.org"));
  // The allocation is 10 * 1024^3, which doesn't fit in 32 bits, so it must pass through the
  // service and the store as a 64-bit number. The last result is JSON carried as text and must
  // come back as text, not parsed.
  const Json figures = {{"version", "0.3.3"},
                        {"allocated_bytes", 10737418240},
                        {"stored_bytes", 12345},
                        {"backup_bytes", 0},
                        {"backup_status", "backup \xE2\x80\x94 done" + std::string(480, '.')},
                        {"last_job", "backup"},
                        {"last_result", "{\"files\":3}"}};
  Json body = figures;
  body["unexpected"] = "not kept";
  service.now = 1767229200;
  const ServiceReply reply = service.post("/api/device/heartbeat", body, device.credential);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body, (Json{{"active", true}, {"server_time", 1767229200}}));
  // A separate check is needed because the JSON library treats 1767229200.0 and 1767229200 as
  // equal, so the comparison above would accept a floating-point time.
  EXPECT_TRUE(reply.body["server_time"].is_number_integer());

  const auto stored = service.store().find_device(device.device_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->last_heard, 1767229200);
  for (const auto& [name, value] : figures.items()) EXPECT_EQ(stored->last_heartbeat[name], value) << name;
  EXPECT_FALSE(stored->last_heartbeat.contains("unexpected"));
}

TEST_F(ServiceApi, HeartbeatRefusesFiguresOfTheWrongKindAndStoresNothing) {
  const EnrolledDevice device = service.enrol_device(service.make_account("ann@example.org"));
  // Each body holds a single figure, so nothing else can cause the refusal. Numbers must be whole,
  // not negative and within range, which 1e30 isn't for a 64-bit integer. Leaving a figure out is
  // allowed, but sending it as null is not.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"allocated_bytes", "1024"},          {"allocated_bytes", -1},
      {"stored_bytes", 1.5},                {"backup_bytes", true},
      {"backup_bytes", 1e30},               {"version", 3},
      {"version", std::string(33, 'v')},    {"backup_status", Json::object()},
      {"last_job", nullptr},                {"last_result", std::string(501, 'r')},
  };
  for (const auto& [name, value] : cases) {
    const ServiceReply reply = service.post("/api/device/heartbeat", Json{{name, value}}, device.credential);
    EXPECT_EQ(reply.status, 400) << name << " " << value.dump();
    EXPECT_TRUE(reply.body["detail"].is_string()) << reply.text;
  }
  // Enrolling doesn't count as being heard from, so last_heard is still empty here unless a
  // refused heartbeat had set it.
  EXPECT_FALSE(service.store().find_device(device.device_id)->last_heard.has_value());
}

// ---- Peers ------------------------------------------------------------------------------

std::vector<std::string> peer_ids(const ServiceReply& reply) {
  std::vector<std::string> ids;
  for (const auto& peer : reply.body.at("peers")) ids.push_back(peer.at("device_id"));
  return ids;
}

TEST_F(ServiceApi, PeersAreTheFreshUnblockedOtherDevicesInIdOrder) {
  const std::string home = service.make_account("ann@example.org");
  const std::string friends = service.make_account("bob@example.org");
  const std::string shut = service.make_account("cy@example.org");
  const std::int64_t start = service.now;
  // The clock is moved so that the heartbeats fall on both sides of the limit: one second too old
  // here, and exactly PEER_FRESHNESS_SECONDS old for the next device, which still counts as fresh.
  service.now = start - PEER_FRESHNESS_SECONDS - 1;
  const EnrolledDevice stale = service.enrol_device(friends, "stale");
  service.heartbeat(stale);
  service.now = start - PEER_FRESHNESS_SECONDS;
  const EnrolledDevice oldest_fresh = service.enrol_device(friends, "oldest fresh");
  service.heartbeat(oldest_fresh);
  service.now = start;
  const EnrolledDevice caller = service.enrol_device(home, "caller");
  const EnrolledDevice sibling = service.enrol_device(home, "sibling");
  const EnrolledDevice friend_pc = service.enrol_device(friends, "friend");
  const EnrolledDevice blocked = service.enrol_device(friends, "blocked");
  const EnrolledDevice in_shut_account = service.enrol_device(shut, "shut");
  const EnrolledDevice silent = service.enrol_device(friends, "never heard");
  // The caller and the devices about to be blocked are heard from as well. Their absence from the
  // reply is then due to being the caller or being blocked, not to silence. The device left out of
  // this list has no heartbeat at all.
  for (const auto* device : {&caller, &sibling, &friend_pc, &blocked, &in_shut_account}) service.heartbeat(*device);
  service.store().set_device_blocked(blocked.device_id, true);
  service.store().set_account_blocked(shut, true);

  const ServiceReply reply = service.post("/api/device/peers", Json::object(), caller.credential);
  ASSERT_EQ(reply.status, 200) << reply.text;
  // Devices of the caller's own account and of another account are both expected, because peers
  // aren't limited to one account.
  std::vector<std::string> expected = {oldest_fresh.device_id, sibling.device_id, friend_pc.device_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(peer_ids(reply), expected);
  // An entry holds the device id and nothing more; a name or an account id added to it would fail
  // here.
  EXPECT_EQ(reply.body["peers"][0].size(), 1u);
}

TEST_F(ServiceApi, PeersAreAtMostThirtyTwo) {
  const std::string account = service.make_account("ann@example.org");
  std::vector<std::string> others;
  EnrolledDevice caller = service.enrol_device(account, "caller");
  // Two devices more than the limit, all fresh, so the reply has to be cut. The expected list is
  // sorted before it is shortened, which means the lowest ids are kept and not the first enrolled.
  // The caller itself sends no heartbeat and is still answered.
  for (std::size_t i = 0; i < MOST_PEERS + 2; ++i) {
    const EnrolledDevice device = service.enrol_device(account, "pc " + std::to_string(i));
    service.heartbeat(device);
    others.push_back(device.device_id);
  }
  std::sort(others.begin(), others.end());
  others.resize(MOST_PEERS);
  const ServiceReply reply = service.post("/api/device/peers", Json::object(), caller.credential);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(peer_ids(reply), others);
}

// ---- Authorisation of signed peer requests ----------------------------------------------

class ServiceAuthorise : public ServiceApi {
 protected:
  // Sender and target belong to different accounts, so an allowed proof shows that requests across
  // accounts pass and that the account_id in the answer is the sender's.
  void SetUp() override {
    sender_account = service.make_account("sender@example.org");
    sender = service.enrol_device(sender_account, "sender");
    target = service.enrol_device(service.make_account("target@example.org"), "target");
  }

  // The time is taken from the service's clock and shifted by the given seconds. Tests in which
  // several proofs must share a nonce pass one in; the others leave it empty and read it back from
  // the signed body if they need it.
  ProofRequest request(std::int64_t timestamp_shift = 0, const std::string& nonce = "") const {
    ProofRequest proof;
    proof.sender = sender.device_id;
    proof.target = target.device_id;
    proof.timestamp = service.now + timestamp_shift;
    proof.nonce = nonce;
    return proof;
  }

  // A refused proof is still answered with status 200, and the verdict is in the body. Other
  // statuses concern the caller's own credential. The caller is by default the target, since the
  // device that receives a signed request is the one that asks about it.
  Json authorise(const Json& body, const EnrolledDevice& caller) {
    const ServiceReply reply = service.post("/api/network/authorise", body, caller.credential);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return reply.body;
  }
  Json authorise(const Json& body) { return authorise(body, target); }

  static Json refusal(const std::string& reason) { return Json{{"allowed", false}, {"reason", reason}}; }

  std::string sender_account;
  EnrolledDevice sender;
  EnrolledDevice target;
};

TEST_F(ServiceAuthorise, AllowsAFreshProofForTheSendersAccount) {
  const Json allowed = {{"allowed", true}, {"account_id", sender_account}};
  EXPECT_EQ(authorise(request().signed_by(*sender.key)), allowed);
  // Both ends of the window are included; one second further either way is refused in the next
  // test.
  EXPECT_EQ(authorise(request(-PROOF_WINDOW_SECONDS).signed_by(*sender.key)), allowed);
  EXPECT_EQ(authorise(request(PROOF_WINDOW_SECONDS).signed_by(*sender.key)), allowed);
  ProofRequest get = request();
  get.method = "GET";
  // The accented letter, the tab and the quotes are escaped in the signed message, so the proof
  // verifies only if signer and service escape them alike.
  get.path = "/v1/status?caf\xC3\xA9\t\"x\"";
  get.body = "";
  EXPECT_EQ(authorise(get.signed_by(*sender.key)), allowed);
}

TEST_F(ServiceAuthorise, RefusesEveryFaultyProofAndKeepsItsNonce) {
  // All the faulty proofs carry this one nonce, so the good proof sent at the end would be refused
  // as used already if any of them had recorded it.
  const std::string nonce = random_hex(24);
  const Json good = request(0, nonce).signed_by(*sender.key);
  const DeviceKey stranger;
  // Ends with an open quote that the cases close after the member's name, giving for example:
  // Malformed proof member 'nonce'.
  const std::string malformed = "Malformed proof member '";
  struct Case {
    std::string what;
    Json body;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"signed by another key", request(0, nonce).signed_by(stranger), "The signature does not verify"},
      {"stale", request(-PROOF_WINDOW_SECONDS - 1, nonce).signed_by(*sender.key),
       "The proof's time is outside the accepted window"},
      {"future", request(PROOF_WINDOW_SECONDS + 1, nonce).signed_by(*sender.key),
       "The proof's time is outside the accepted window"},
  };
  // Alters a member after signing and leaves the signature alone, so the signature no longer fits
  // the changed text. Where another reason is expected, that check must come before the
  // verification: this holds for malformed members, a wrong target and an unknown sender.
  const auto changed = [&](const std::string& what, const std::string& member, const Json& value,
                           const std::string& reason) {
    Json body = good;
    body[member] = value;
    cases.push_back({what, body, reason});
  };
  changed("other path", "path", "/v1/objects/9999", "The signature does not verify");
  changed("other method", "method", "GET", "The signature does not verify");
  changed("other digest", "digest", EMPTY_DIGEST, "The signature does not verify");
  // One second later is still inside the time window, so the refusal comes from the signature and
  // not from the clock.
  changed("other timestamp", "timestamp", good["timestamp"].get<std::int64_t>() + 1, "The signature does not verify");
  changed("other target", "target", sender.device_id, "The proof is addressed to another device");
  changed("unknown sender", "device_id", std::string(32, 'f'), "Unknown sending device");
  changed("timestamp as text", "timestamp", std::to_string(service.now.load()), malformed + "timestamp'");
  changed("timestamp with a fraction", "timestamp", service.now + 0.5, malformed + "timestamp'");
  changed("nonce in upper case", "nonce", std::string(48, 'A'), malformed + "nonce'");
  changed("nonce too short", "nonce", nonce.substr(1), malformed + "nonce'");
  changed("method POST", "method", "POST", malformed + "method'");
  changed("digest in upper case", "digest", std::string(64, 'E'), malformed + "digest'");
  changed("signature not Base64", "signature", "%%%%", malformed + "signature'");
  // Still valid Base64, but one byte short of a full signature, so the decoded length is tested
  // apart from the encoding.
  changed("signature of 63 bytes",  "signature",
          base64_encode(base64_decode(good["signature"].get<std::string>()).substr(0, 63)), malformed + "signature'");
  changed("target a number", "target", 7, malformed + "target'");
  changed("path null", "path", nullptr, malformed + "path'");
  changed("sender an array", "device_id", Json::array({sender.device_id}), malformed + "device_id'");
  // Removes one member at a time from a good proof. Each of the eight is required, and the reason
  // names the one that is missing.
  for (const char* member : {"device_id", "timestamp", "nonce", "signature", "target", "method", "path", "digest"}) {
    Json body = good;
    body.erase(member);
    cases.push_back({std::string("without ") + member, body, malformed + member + "'"});
  }
  for (const auto& test : cases) EXPECT_EQ(authorise(test.body), refusal(test.reason)) << test.what;

  // A proof handed to a device it was not made for: the caller must be the target.
  EXPECT_EQ(authorise(good, sender), refusal("The proof is addressed to another device"));
  // None of the refusals used up the nonce.
  EXPECT_EQ(authorise(good), (Json{{"allowed", true}, {"account_id", sender_account}}));
}

TEST_F(ServiceAuthorise, RefusesABlockedSenderOrItsAccount) {
  const std::vector<std::pair<std::string, std::function<void(bool)>>> blocks = {
      {"The sending device is blocked",
       [&](bool on) { service.store().set_device_blocked(sender.device_id, on); }},
      {"The sending device's account is blocked",
       [&](bool on) { service.store().set_account_blocked(sender_account, on); }},
      {"The sending device's account is blocked",
       [&](bool on) { service.store().set_account_approved(sender_account, !on); }},
  };
  for (const auto& [reason, set] : blocks) {
    // The proof is signed before the block and sent again once it is lifted. Being allowed then
    // shows that the refusal left its nonce unused. Each round needs a new proof, because that
    // second sending spends it.
    const Json body = request().signed_by(*sender.key);
    set(true);
    EXPECT_EQ(authorise(body), refusal(reason));
    set(false);
    EXPECT_EQ(authorise(body)["allowed"], true) << reason;
  }
}

TEST_F(ServiceAuthorise, RefusesAReplayedNonceAlsoAfterARestart) {
  const Json body = request().signed_by(*sender.key);
  EXPECT_EQ(authorise(body)["allowed"], true);
  EXPECT_EQ(authorise(body), refusal("The proof was used already"));
  // Used nonces must outlive the process. If they were held in memory alone, the proof would still
  // be inside its time window after the restart and would be allowed again.
  service.restart();
  EXPECT_EQ(authorise(body), refusal("The proof was used already"));
  // The pair is what is remembered: the same nonce from another sender is new.
  ProofRequest other = request(0, body["nonce"].get<std::string>());
  // Sender and target change places, so the proof is signed with the other device's key and the
  // former sender is now the one that asks.
  other.sender = target.device_id;
  other.target = sender.device_id;
  EXPECT_EQ(authorise(other.signed_by(*target.key), sender)["allowed"], true);
}

}  // namespace
}  // namespace zelvo::testing
