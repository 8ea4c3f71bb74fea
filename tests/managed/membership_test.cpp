// The membership client and its request proofs: the exact proof message, proofs that verify,
// the origin and key rules, call() against a stand-in service for the answers the real one
// never gives, and proofs made by one device and authorised by another through the real
// zelvo-service, over HTTP and over HTTPS with a test CA as the system's roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/peer_proof.h"
#include "managed/managed_support.h"
#include "managed/membership.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

const std::string EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string ZERO_NONCE(48, '0');
constexpr std::int64_t T = 1767225600;

struct Failure {
  std::string kind;
  std::string message;
};

Failure failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return {error.kind(), error.what()};
  }
  return {"no error", ""};
}

bool is_lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when signature is the Ed25519 signature of message by the key given in Base64.
bool verifies(const std::string& public_key, const std::string& message, const std::string& signature_base64) {
  try {
    Ed25519PublicKey(base64_decode(public_key)).verify(message, base64_decode(signature_base64));
    return true;
  } catch (const AuthenticationFailure&) {
    return false;
  }
}

std::string message_of(const Json& proof, const std::string& target, const std::string& method,
                       const std::string& path, BytesView body) {
  return proof_message(proof["device_id"], target, method, path, sha256_hex(body),
                       proof["timestamp"].get<std::int64_t>(), proof["nonce"]);
}

// ---- The proof message -----------------------------------------------------------------------

TEST(ProofMessageTest, IsTheExactAsciiTextThatSignerAndVerifierShare) {
  struct Case {
    std::string sender;
    std::string target;
    std::string written;  // the whole message
  };
  const std::string tail = ",\"GET\",\"/v1/status\",\"" + EMPTY_DIGEST + "\",1767225600,\"" + ZERO_NONCE + "\"]";
  const std::vector<Case> cases = {
      {"a", "b", "[\"zelvo-peer-v1\",\"a\",\"b\"" + tail},
      {"caf\xC3\xA9", "b", "[\"zelvo-peer-v1\",\"caf\\u00e9\",\"b\"" + tail},
      {"tab\there", "b", "[\"zelvo-peer-v1\",\"tab\\there\",\"b\"" + tail},
      {"q\"b\\s/", "\b\f\n\r", "[\"zelvo-peer-v1\",\"q\\\"b\\\\s/\",\"\\b\\f\\n\\r\"" + tail},
      {std::string("nul\0\x1F\x7F", 6), "\xE2\x82\xAC\xF0\x9F\x98\x80",
       "[\"zelvo-peer-v1\",\"nul\\u0000\\u001f\\u007f\",\"\\u20ac\\ud83d\\ude00\"" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string message = proof_message(c.sender, c.target, "GET", "/v1/status", EMPTY_DIGEST, T, ZERO_NONCE);
    EXPECT_EQ(message, c.written);
    EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](char ch) { return ch > 0x1F && ch < 0x7F; }));
  }
  const std::string shortest = proof_message("a", "b", "GET", "/v1/status", EMPTY_DIGEST, T, ZERO_NONCE);
  EXPECT_EQ(shortest.size(), 173u);
  EXPECT_TRUE(shortest.starts_with("[\"zelvo-peer-v1\""));
  EXPECT_EQ(shortest.find(' '), std::string::npos);
  EXPECT_EQ(failure_of([] { proof_message("bad\xC3", "b", "GET", "/", EMPTY_DIGEST, T, ZERO_NONCE); }).kind,
            "InvalidInput");
}

// ---- Keys and proofs -------------------------------------------------------------------------

TEST(SigningKeyTest, NewPairsAreFreshAndSignProofsThatTheirPublicHalfVerifies) {
  const SigningKeyPair first = new_signing_key();
  const SigningKeyPair second = new_signing_key();
  for (const SigningKeyPair& pair : {first, second}) {
    EXPECT_EQ(pair.private_key.size(), 44u);
    EXPECT_EQ(pair.public_key.size(), 44u);
    EXPECT_EQ(base64_decode(pair.private_key).size(), 32u);
    EXPECT_EQ(base64_decode(pair.public_key).size(), 32u);
  }
  EXPECT_NE(first.private_key, second.private_key);
  EXPECT_NE(first.public_key, second.public_key);

  const Membership membership("https://zelvo.example", "dev-a", "cred", first.private_key);
  const Json proof = membership.proof("dev-b", "GET", "/v1/status");
  const std::string message = message_of(proof, "dev-b", "GET", "/v1/status", "");
  EXPECT_TRUE(verifies(first.public_key, message, proof["signature"]));
  EXPECT_FALSE(verifies(second.public_key, message, proof["signature"]));
}

TEST(SigningKeyTest, PrivateKeyMustBeStrictBase64OfThirtyTwoBytes) {
  // Base64 "+/8..." in the standard alphabet: its URL-safe spelling must be refused.
  Bytes raw(32, '\x11');
  raw[0] = '\xFB';
  raw[1] = '\xFF';
  const std::string standard = base64_encode(raw);
  ASSERT_TRUE(standard.starts_with("+/"));
  std::string url_safe = standard;
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');

  const std::vector<std::string> refused = {
      "",
      "not base64 at all!",
      standard.substr(0, 43),                // padding left out
      standard + "\n",
      " " + standard,
      standard.substr(0, 42) + "A==",        // padding where the length needs one "="
      url_safe,
      base64_encode(raw.substr(0, 31)),
      base64_encode(raw + "x"),
      base64_encode(raw + raw),              // seed and public half together
  };
  for (const std::string& key : refused) {
    SCOPED_TRACE(key);
    EXPECT_EQ(failure_of([&] { Membership("https://zelvo.example", "a", "c", key); }).kind, "InvalidInput");
  }
  EXPECT_EQ(failure_of([&] { Membership("https://zelvo.example", "a", "c", standard); }).kind, "no error");
  // The origin is checked first.
  const Failure both = failure_of([] { Membership("http://zelvo.example", "a", "c", "bad"); });
  EXPECT_EQ(both.message, "Membership service requires a trusted HTTPS origin");
}

TEST(MembershipProofTest, RecordBindsTargetMethodPathAndBodyWithAFreshNonce) {
  const SigningKeyPair key = new_signing_key();
  const Membership membership("https://zelvo.example/", "dev-a", "cred", key.private_key);
  const std::string body = "the exact bytes of the object";
  const std::string path = "/v1/objects/" + std::string(64, 'c');
  const Json proof = membership.proof("dev-b", "PUT", path, body);

  std::vector<std::string> names;
  for (const auto& [name, value] : proof.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"device_id", "timestamp", "nonce", "signature"}));
  EXPECT_EQ(proof["device_id"], "dev-a");
  EXPECT_TRUE(proof["timestamp"].is_number_integer());
  EXPECT_TRUE(is_lower_hex(proof["nonce"], 48)) << proof["nonce"];
  EXPECT_EQ(proof["signature"].get<std::string>().size(), 88u);

  EXPECT_TRUE(verifies(key.public_key, message_of(proof, "dev-b", "PUT", path, body), proof["signature"]));
  struct Altered {
    const char* what;
    std::string target, method, path, body;
  };
  const std::vector<Altered> altered = {
      {"target", "dev-c", "PUT", path, body},
      {"method", "dev-b", "GET", path, body},
      {"path", "dev-b", "PUT", "/v1/objects/" + std::string(64, 'd'), body},
      {"body", "dev-b", "PUT", path, body + "!"},
  };
  for (const Altered& a : altered) {
    SCOPED_TRACE(a.what);
    EXPECT_FALSE(verifies(key.public_key, message_of(proof, a.target, a.method, a.path, a.body), proof["signature"]));
  }

  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) nonces.insert(membership.proof("dev-b", "GET", "/v1/status")["nonce"]);
  EXPECT_EQ(nonces.size(), 20u);

  // The header carries the record's compact JSON, members in the record's order.
  const std::string header = proof_header_value(proof);
  EXPECT_EQ(base64_decode(header),
            "{\"device_id\":\"dev-a\",\"timestamp\":" + std::to_string(proof["timestamp"].get<std::int64_t>()) +
                ",\"nonce\":\"" + proof["nonce"].get<std::string>() + "\",\"signature\":\"" +
                proof["signature"].get<std::string>() + "\"}");
}

TEST(MembershipProofTest, TimestampIsTheLocalClockPlusTheOffsetWithTheFractionDropped) {
  struct Case {
    double local;
    double offset;
    std::int64_t timestamp;
  };
  const std::vector<Case> cases = {
      {T + 0.2, -0.5, T - 1},
      {T + 0.2, 0.0, T},
      {T + 0.75, 0.5, T + 1},
      {T + 0.999, 0.0, T},
      {T + 0.5, -0.25, T},
      {T + 0.2, -3600.5, T - 3601},
      {T + 0.0, 7200.0, T + 7200},
  };
  const SigningKeyPair key = new_signing_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.local - T) + " with offset " + std::to_string(c.offset));
    Membership membership("https://zelvo.example", "dev-a", "cred", key.private_key);
    membership.set_clock([&c] { return c.local; });
    membership.set_clock_offset(c.offset);
    EXPECT_EQ(membership.clock_offset(), c.offset);
    const Json proof = membership.proof("dev-b", "GET", "/v1/status");
    EXPECT_EQ(proof["timestamp"], c.timestamp);
    EXPECT_TRUE(verifies(key.public_key, message_of(proof, "dev-b", "GET", "/v1/status", ""), proof["signature"]));
  }
  // Unset, the clock is the system's.
  const Membership real("https://zelvo.example", "dev-a", "cred", key.private_key);
  const auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = unix_seconds();
  const std::int64_t stamped = real.proof("dev-b", "GET", "/v1/status")["timestamp"];
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, unix_seconds());
}

// ---- Origins ---------------------------------------------------------------------------------

TEST(TrustedOriginTest, AcceptsHttpsOriginsAndLoopbackHttpOnlyWhenAllowed) {
  struct Case {
    std::string origin;
    std::string strict;  // kept without allow_local; "" when refused
    std::string local;   // kept with allow_local; "" when refused
  };
  const std::vector<Case> cases = {
      {"https://zelvo.example", "https://zelvo.example", "https://zelvo.example"},
      {"https://zelvo.example/", "https://zelvo.example", "https://zelvo.example"},
      {"HTTPS://Zelvo.Example:8443/", "HTTPS://Zelvo.Example:8443", "HTTPS://Zelvo.Example:8443"},
      {"https://[fd00::5]:9443", "https://[fd00::5]:9443", "https://[fd00::5]:9443"},
      {"https://zelvo.example/api", "", ""},
      {"https://zelvo.example//", "", ""},
      {"https://zelvo.example/a/..", "", ""},
      {"https://zelvo.example?x=1", "", ""},
      {"https://zelvo.example/?", "", ""},
      {"https://zelvo.example#top", "", ""},
      {"https://ann@zelvo.example", "", ""},
      {"https://ann:secret@zelvo.example", "", ""},
      {"https://:secret@zelvo.example", "", ""},
      {"https://", "", ""},
      {"zelvo.example", "", ""},
      {"ftp://zelvo.example", "", ""},
      {"", "", ""},
      {"http://127.0.0.1:8470", "", "http://127.0.0.1:8470"},
      {"HTTP://127.0.0.1:8470/", "", "HTTP://127.0.0.1:8470"},
      {"http://127.0.0.1", "", "http://127.0.0.1"},
      {"http://127.0.0.1:8470/api", "", ""},
      {"http://ann@127.0.0.1:8470", "", ""},
      {"http://localhost:8470", "", ""},
      {"http://127.0.0.2:8470", "", ""},
      {"http://127.1:8470", "", ""},
      {"http://[::1]:8470", "", ""},
      {"http://zelvo.example", "", ""},
  };
  for (const Case& c : cases) {
    for (const bool allow_local : {false, true}) {
      SCOPED_TRACE(c.origin + (allow_local ? " (local allowed)" : ""));
      const std::string& kept = allow_local ? c.local : c.strict;
      const Failure failure = failure_of([&] {
        const std::string result = trusted_origin(c.origin, allow_local);
        EXPECT_EQ(result, kept);
        EXPECT_EQ(Membership(c.origin, "a", "c", new_signing_key().private_key, allow_local).origin(), kept);
      });
      if (kept.empty()) {
        EXPECT_EQ(failure.kind, "InvalidInput");
        EXPECT_EQ(failure.message, "Membership service requires a trusted HTTPS origin");
        EXPECT_EQ(failure_of([&] { Membership(c.origin, "a", "c", new_signing_key().private_key, allow_local); })
                      .message,
                  "Membership service requires a trusted HTTPS origin");
      } else {
        EXPECT_EQ(failure.kind, "no error") << failure.message;
      }
    }
  }
}

// ---- call() and authorise() against a stand-in -----------------------------------------------

// A JSON object whose text is exactly size bytes long.
std::string json_of_size(std::size_t size) { return "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}"; }

class MembershipCallTest : public ::testing::Test {
 protected:
  std::unique_ptr<Membership> membership_at(const std::string& origin, const std::string& device = "dev-b") {
    return std::make_unique<Membership>(origin, device, "cred-1", key_.private_key, true);
  }
  Json new_proof() const {
    return Membership("https://zelvo.example", "dev-a", "cred-a", new_signing_key().private_key)
        .proof("dev-b", "GET", "/v1/status");
  }

  SigningKeyPair key_ = new_signing_key();
  StandInService service_{[](const ServiceCall&) { return json_reply(200, Json{{"ok", true}}); }};
};

TEST_F(MembershipCallTest, PostsCompactAsciiJsonWithTheCredentialAndReturnsTheAnswer) {
  service_.answer_with([](const ServiceCall&) {
    return reply(200, "{\"active\": true, \"server_time\": 1767225600, \"name\": \"caf\\u00e9\"}");
  });
  const Json payload{{"name", "caf\xC3\xA9\tnote/\xF0\x9F\x98\x80"},
                     {"n", 1},
                     {"nested", {{"a", Json::array({true, nullptr, 2.5})}}}};
  const Json answered = membership_at(service_.origin() + "/")->call("/api/device/heartbeat", payload);
  EXPECT_EQ(answered, (Json{{"active", true}, {"server_time", 1767225600}, {"name", "caf\xC3\xA9"}}));

  const std::vector<ServiceCall> seen = service_.calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/device/heartbeat");
  EXPECT_EQ(seen[0].authorization, "Bearer cred-1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"name\":\"caf\\u00e9\\tnote/\\ud83d\\ude00\",\"n\":1,\"nested\":{\"a\":[true,null,2.5]}}");
}

// Each call has a client of its own for its timeout and limit; they all send through the
// membership's one pool, so the service sees one kept connection.
TEST_F(MembershipCallTest, CallsOfOneMembershipShareItsKeptConnectionWhateverTheirLimits) {
  service_.answer_with(
      [](const ServiceCall&) { return json_reply(200, Json{{"allowed", true}, {"account_id", "acc"}}); });
  const auto membership = membership_at(service_.origin());
  membership->call("/api/device/heartbeat", Json::object());
  membership->call("/api/relay/poll", Json::object(), MEMBERSHIP_TIMEOUT, RELAY_ANSWER_LIMIT);
  membership->call("/api/relay/respond", Json::object(), std::chrono::seconds(3), 1000);
  EXPECT_EQ(membership->authorise(new_proof(), "GET", "/v1/status"), "acc");
  EXPECT_EQ(service_.calls().size(), 4u);
  EXPECT_EQ(membership->connection_counters().requests, 4u);
  EXPECT_EQ(membership->connection_counters().connections, 1u);
}

TEST_F(MembershipCallTest, AnswersPastTheLimitAreRefused) {
  struct Case {
    std::size_t answer_bytes;
    std::optional<std::size_t> limit;  // the default when unset
    bool parsed;
  };
  const std::vector<Case> cases = {
      {65536, std::nullopt, true},  {65537, std::nullopt, false}, {200000, std::nullopt, false},
      {1000, 1000, true},           {1001, 1000, false},          {65537, 70000, true},
  };
  const auto membership = membership_at(service_.origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer_bytes) + " bytes, limit " + std::to_string(c.limit.value_or(0)));
    const std::string text = json_of_size(c.answer_bytes);
    ASSERT_EQ(text.size(), c.answer_bytes);
    service_.answer_with([text](const ServiceCall&) { return reply(200, text); });
    Json answered;
    const Failure failure = failure_of([&] {
      answered = c.limit ? membership->call("/api/relay/poll", Json::object(), MEMBERSHIP_TIMEOUT, *c.limit)
                         : membership->call("/api/relay/poll", Json::object());
    });
    if (c.parsed) {
      EXPECT_EQ(failure.kind, "no error") << failure.message;
      EXPECT_EQ(answered["pad"].get<std::string>().size(), c.answer_bytes - 10);
    } else {
      EXPECT_EQ(failure.kind, "InvalidInput");
      EXPECT_EQ(failure.message, "Oversized membership response");
    }
  }
}

TEST_F(MembershipCallTest, RefusedAndUnusableAnswersFailByKind) {
  struct Case {
    const char* what;
    HttpResponse response;
    std::string kind;
    std::string message;  // "" where only the kind is fixed
  };
  const std::vector<Case> cases = {
      {"302", reply(302, "", {{"Location", "http://127.0.0.1:9/api/device/heartbeat"}}), "PeerError",
       "Peer redirects are not allowed"},
      {"307", reply(307, "{}", {{"Location", "/elsewhere"}}), "PeerError", "Peer redirects are not allowed"},
      {"308", reply(308, "{}", {{"Location", "https://zelvo.example/"}}), "PeerError",
       "Peer redirects are not allowed"},
      {"403", reply(403, "{\"detail\": \"This device is blocked\"}"), "HttpStatusError", "HTTP status 403"},
      {"500", reply(500, "oops"), "HttpStatusError", "HTTP status 500"},
      {"not JSON", reply(200, "<html>hello</html>"), "InvalidInput", ""},
      {"empty", reply(200, ""), "InvalidInput", ""},
      {"cut short", reply(200, "{\"active\": tr"), "InvalidInput", ""},
      {"not UTF-8", reply(200, "{\"name\": \"\xC3\"}"), "InvalidInput", ""},
  };
  const auto membership = membership_at(service_.origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.answer_with([&c](const ServiceCall&) { return c.response; });
    const Failure failure = failure_of([&] { membership->call("/api/device/peers", Json::object()); });
    EXPECT_EQ(failure.kind, c.kind) << failure.message;
    if (!c.message.empty()) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
  // The status error carries the status and the body.
  service_.answer_with([](const ServiceCall&) { return reply(403, "{\"detail\": \"blocked\"}"); });
  try {
    membership->call("/api/device/heartbeat", Json::object());
    ADD_FAILURE() << "a 403 answer was taken";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.body(), "{\"detail\": \"blocked\"}");
  }
}

TEST_F(MembershipCallTest, NoConnectionOrNoAnswerInTimeIsAnIoError) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  EXPECT_EQ(failure_of([&] { membership_at(closed)->call("/api/device/peers", Json::object()); }).kind, "IoError");

  // Connections queue but nothing answers: the call's own timeout ends it, long before the default.
  LoopbackListener silent;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { membership_at(silent.url())->call("/api/device/peers", Json::object(), 300ms); }).kind,
            "IoError");
  EXPECT_LT(std::chrono::steady_clock::now() - started, MEMBERSHIP_TIMEOUT);

  // HTTPS to a plain HTTP server fails in the handshake.
  const std::string plain_port = service_.origin().substr(service_.origin().rfind(':'));
  EXPECT_EQ(failure_of([&] { membership_at("https://127.0.0.1" + plain_port)->call("/x", Json::object()); }).kind,
            "IoError");
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(MembershipCallTest, ProxiesOfTheEnvironmentAreNeverUsed) {
  LoopbackListener dead_proxy;  // a tunnel or request through it never gets an answer
  ScopedEnv env({{"http_proxy", dead_proxy.url()}, {"HTTP_PROXY", dead_proxy.url()},
                 {"https_proxy", dead_proxy.url()}, {"HTTPS_PROXY", dead_proxy.url()},
                 {"all_proxy", dead_proxy.url()}, {"ALL_PROXY", dead_proxy.url()},
                 {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  EXPECT_EQ(membership_at(service_.origin())->call("/api/device/peers", Json::object(), 2s), (Json{{"ok", true}}));
  EXPECT_EQ(service_.calls().size(), 1u);
}

TEST_F(MembershipCallTest, AuthoriseGrantsOnlyWhenAllowedIsTrueItself) {
  const std::string account(32, 'a');
  struct Case {
    Json answer;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"allowed", true}, {"account_id", account}}, "no error", ""},
      {Json{{"account_id", account}, {"allowed", true}, {"reason", "fine"}}, "no error", ""},
      {Json{{"allowed", false}, {"account_id", account}}, "NotAuthorised", "Network request not authorised"},
      {Json{{"allowed", 1}, {"account_id", account}}, "NotAuthorised", "Network request not authorised"},
      {Json{{"allowed", "true"}, {"account_id", account}}, "NotAuthorised", "Network request not authorised"},
      {Json{{"allowed", Json::array({true})}, {"account_id", account}}, "NotAuthorised",
       "Network request not authorised"},
      {Json{{"allowed", nullptr}, {"account_id", account}}, "NotAuthorised", "Network request not authorised"},
      {Json{{"account_id", account}}, "NotAuthorised", "Network request not authorised"},
      {Json::array({true, account}), "NotAuthorised", "Network request not authorised"},
      {Json(true), "NotAuthorised", "Network request not authorised"},
      {Json{{"allowed", true}}, "MissingField", "'account_id'"},
      {Json{{"allowed", true}, {"account_id", 7}}, "InvalidInput", "Invalid account scope"},
  };
  const auto membership = membership_at(service_.origin());
  const Json proof = new_proof();
  for (const Case& c : cases) {
    SCOPED_TRACE(write_json(c.answer, JsonForm::compact));
    service_.answer_with([&c](const ServiceCall&) { return json_reply(200, c.answer); });
    std::string granted;
    const Failure failure = failure_of([&] { granted = membership->authorise(proof, "GET", "/v1/status"); });
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.message, c.message);
    if (c.kind == "no error") {
      EXPECT_EQ(granted, account);
    }
  }
}

TEST_F(MembershipCallTest, AuthoriseSendsTheProofWithThisDevicesTargetAndTheBodysDigest) {
  const std::string account(32, 'b');
  service_.answer_with(
      [&](const ServiceCall&) { return json_reply(200, Json{{"allowed", true}, {"account_id", account}}); });
  const Json received{{"device_id", "dev-a"},  {"timestamp", T},         {"nonce", ZERO_NONCE},
                      {"signature", "c2ln"},   {"target", "dev-elsewhere"}, {"digest", EMPTY_DIGEST},
                      {"extra", Json::array({1, "two"})}};
  const std::string body = "object bytes as they arrived";
  const std::string path = "/v1/objects/" + std::string(64, 'e');
  EXPECT_EQ(membership_at(service_.origin(), "dev-b")->authorise(received, "PUT", path, body), account);

  const std::vector<ServiceCall> seen = service_.calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/network/authorise");
  EXPECT_EQ(seen[0].authorization, "Bearer cred-1");
  const Json sent = parse_json(seen[0].body);
  EXPECT_EQ(seen[0].body, write_json(sent, JsonForm::compact));
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"device_id", "timestamp", "nonce", "signature", "extra", "target",
                                             "method", "path", "digest"}));
  EXPECT_EQ(sent["device_id"], "dev-a");
  EXPECT_EQ(sent["timestamp"], T);
  EXPECT_EQ(sent["nonce"], ZERO_NONCE);
  EXPECT_EQ(sent["signature"], "c2ln");
  EXPECT_EQ(sent["extra"], received["extra"]);
  EXPECT_EQ(sent["target"], "dev-b");
  EXPECT_EQ(sent["method"], "PUT");
  EXPECT_EQ(sent["path"], path);
  EXPECT_EQ(sent["digest"], sha256_hex(body));

  // What is not a record is refused without asking.
  for (const Json& not_a_record : {Json(nullptr), Json("proof"), Json::array({received})}) {
    EXPECT_EQ(failure_of([&] { membership_at(service_.origin())->authorise(not_a_record, "GET", "/v1/status"); })
                  .message,
              "Network request not authorised");
  }
  EXPECT_EQ(service_.calls().size(), 1u);
}

// ---- Against the real membership service -----------------------------------------------------

class MembershipServiceTest : public ::testing::Test {
 protected:
  // Starts the service, over TLS when tls is given, and makes an account with the operator command.
  void start(const std::optional<TlsFiles>& tls = std::nullopt) {
    service_ = std::make_unique<ServiceProcess>(ServiceProcessOptions{.tls = tls});
    origin_ = service_->origin();
    account_ = service_->create_account("ann@example.org");
  }

  // A device enrolled over HTTP with a code from the operator command, as the managed agent does.
  Enrolment enrol(const std::string& name, const std::string& ca_pem = "") const {
    return service_->enrolment("ann@example.org", name, ca_pem);
  }

  // The proof as the receiving side gets it: out of its header.
  static Json through_header(const Json& proof) { return parse_json(base64_decode(proof_header_value(proof))); }

  static Json heartbeat_figures() {
    return Json{{"version", "0.3.3"}, {"allocated_bytes", 5000}, {"stored_bytes", 0}, {"backup_bytes", 0},
                {"backup_status", "idle"}, {"last_job", ""}, {"last_result", ""}};
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
  std::string origin_;
  std::string account_;
};

TEST_F(MembershipServiceTest, AProofMadeHereIsAuthorisedThereOnceAndForWhatWasSignedOnly) {
  start();
  const Enrolment sender_enrolment = enrol("Study PC");
  const Enrolment target_enrolment = enrol("Laptop");
  ASSERT_EQ(sender_enrolment.account_id, account_);
  const auto sender = sender_enrolment.membership(origin_ + "/");
  const auto target = target_enrolment.membership(origin_);

  const std::string path = "/v1/objects/" + sha256_hex("chunk");
  const std::string body = "chunk";
  const Json proof = through_header(sender->proof(target->device_id(), "PUT", path, body));
  EXPECT_EQ(target->authorise(proof, "PUT", path, body), account_);
  // The service remembers the nonce: the same proof again is refused.
  EXPECT_EQ(failure_of([&] { target->authorise(proof, "PUT", path, body); }).message,
            "Network request not authorised");

  const Json status_proof = through_header(sender->proof(target->device_id(), "GET", "/v1/status"));
  EXPECT_EQ(target->authorise(status_proof, "GET", "/v1/status"), account_);

  struct Refused {
    const char* what;
    const Membership* receiver;
    std::string method, path, body;
  };
  const std::vector<Refused> refused = {
      {"another body", target.get(), "PUT", path, "chunk!"},
      {"another path", target.get(), "PUT", "/v1/objects/" + sha256_hex("other"), "chunk"},
      {"another method", target.get(), "GET", path, ""},
      {"another receiver", sender.get(), "PUT", path, "chunk"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const Json fresh = through_header(sender->proof(target->device_id(), "PUT", path, body));
    EXPECT_EQ(failure_of([&] { r.receiver->authorise(fresh, r.method, r.path, r.body); }).kind, "NotAuthorised");
  }

  // A local clock far off is refused, and the clock offset a heartbeat would set corrects it.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Membership behind(origin_, sender_enrolment.device_id, sender_enrolment.credential,
                    sender_enrolment.key.private_key, true);
  behind.set_clock([now] { return now - 7200.0; });
  EXPECT_EQ(failure_of([&] { target->authorise(through_header(behind.proof(target->device_id(), "GET", "/v1/status")),
                                               "GET", "/v1/status"); })
                .kind,
            "NotAuthorised");
  behind.set_clock_offset(7200.0);
  EXPECT_EQ(target->authorise(through_header(behind.proof(target->device_id(), "GET", "/v1/status")), "GET",
                              "/v1/status"),
            account_);
}

TEST_F(MembershipServiceTest, CallsCarryTheDevicesCredential) {
  start();
  const Enrolment first = enrol("Study PC");
  const Enrolment second = enrol("Laptop");
  const auto study = first.membership(origin_);
  const auto laptop = second.membership(origin_);

  const Json beat = study->call("/api/device/heartbeat", heartbeat_figures());
  EXPECT_EQ(beat["active"], true);
  EXPECT_TRUE(beat["server_time"].is_number_integer());
  laptop->call("/api/device/heartbeat", heartbeat_figures());
  const Json peers = study->call("/api/device/peers", Json::object());
  ASSERT_TRUE(peers["peers"].is_array());
  ASSERT_EQ(peers["peers"].size(), 1u);
  EXPECT_EQ(peers["peers"][0]["device_id"], second.device_id);

  Membership stranger(origin_, first.device_id, "not-the-credential", first.key.private_key, true);
  try {
    stranger.call("/api/device/heartbeat", heartbeat_figures());
    ADD_FAILURE() << "a wrong credential was accepted";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_TRUE(parse_json(error.body()).contains("detail")) << error.body();
  }
}

TEST_F(MembershipServiceTest, OneMembershipServesManyThreadsAtOnce) {
  start();
  const auto sender = enrol("Study PC").membership(origin_);
  const auto target = enrol("Laptop").membership(origin_);
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 6;
  std::mutex mutex;
  std::vector<std::string> nonces;
  std::vector<std::string> failures;
  std::atomic<bool> done{false};
  // Heartbeats set the offset while proofs read it.
  std::thread offsets([&] {
    for (int i = 0; !done.load(); ++i) {
      sender->set_clock_offset(i % 2 ? 0.25 : -0.25);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        const std::string body = "thread " + std::to_string(t) + " round " + std::to_string(round);
        const std::string path = "/v1/objects/" + sha256_hex(body);
        try {
          const Json proof = sender->proof(target->device_id(), "PUT", path, body);
          const std::string account = target->authorise(proof, "PUT", path, body);
          sender->call("/api/device/heartbeat", heartbeat_figures());
          std::lock_guard lock(mutex);
          nonces.push_back(proof["nonce"]);
          if (account != account_) failures.push_back("account " + account);
        } catch (const Error& error) {
          std::lock_guard lock(mutex);
          failures.push_back(std::string(error.kind()) + ": " + error.what());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done = true;
  offsets.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(THREADS * ROUNDS));
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), nonces.size());
}

TEST_F(MembershipServiceTest, HttpsTrustsTheServiceThroughTheSystemRoots) {
  const TlsIdentity identity = make_tls_identity();
  const TlsFiles files = write_tls_identity(identity, dir_.path());
  start(files);
  ASSERT_TRUE(origin_.starts_with("https://"));
  const Enrolment sender_enrolment = enrol("Study PC", identity.cert_pem);
  const Enrolment target_enrolment = enrol("Laptop", identity.cert_pem);
  fs::create_directory(dir_ / "no-certificates");
  const std::string empty_bundle = (dir_ / "empty.pem").string();
  write_text(empty_bundle, "");
  const std::string path = "/v1/objects/" + sha256_hex("chunk");
  {
    ScopedEnv trusted({{"SSL_CERT_FILE", files.cert.string()}, {"SSL_CERT_DIR", (dir_ / "no-certificates").string()}});
    // An HTTPS origin needs no allow_local.
    const Membership sender(origin_, sender_enrolment.device_id, sender_enrolment.credential,
                            sender_enrolment.key.private_key);
    const Membership target(origin_, target_enrolment.device_id, target_enrolment.credential,
                            target_enrolment.key.private_key);
    EXPECT_EQ(sender.call("/api/device/heartbeat", heartbeat_figures())["active"], true);
    EXPECT_EQ(target.authorise(sender.proof(target.device_id(), "PUT", path, "chunk"), "PUT", path, "chunk"), account_);

    // The certificate names 127.0.0.1, not localhost: the name is checked.
    const std::string by_name = "https://localhost" + origin_.substr(origin_.rfind(':'));
    const Membership misnamed(by_name, sender_enrolment.device_id, sender_enrolment.credential,
                              sender_enrolment.key.private_key);
    EXPECT_EQ(failure_of([&] { misnamed.call("/api/device/heartbeat", heartbeat_figures()); }).kind, "IoError");
  }
  {
    ScopedEnv untrusted({{"SSL_CERT_FILE", empty_bundle}, {"SSL_CERT_DIR", (dir_ / "no-certificates").string()}});
    const Membership sender(origin_, sender_enrolment.device_id, sender_enrolment.credential,
                            sender_enrolment.key.private_key);
    EXPECT_EQ(failure_of([&] { sender.call("/api/device/heartbeat", heartbeat_figures()); }).kind, "IoError");
  }
}

}  // namespace
}  // namespace zelvo::testing
