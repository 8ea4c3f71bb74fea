// The relay transport on loopback: a relay worker's turn and the relayed client against a
// stand-in service (on the server core) that gives the answers the real one never gives and
// counts the calls; then both sides through the real zelvo-service's relay.
#include "managed/relay_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/json.h"
#include "managed/managed_support.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// 32 lower-case characters pass as an account scope. The cases with 31 characters or with upper
// case further down are refused as "Invalid account scope".
const std::string ANN(32, 'a');
const std::string SERVING = "serving-device";
const std::string SENDING = "sending-device";
// The relayed client reports this text both when the service cannot be reached and when its answer
// cannot be read, so the tests compare against it in full.
const std::string OFFLINE = "Peer is offline or network access is blocked";

// Takes the body as raw text, so a test can send truncated JSON, an oversized body or a redirect
// with its Location header.
HttpResponse text_reply(int status, std::string body, std::vector<HttpHeader> extra = {}) {
  extra.push_back({"Content-Type", "application/json"});
  return reply(status, std::move(body), std::move(extra));
}

// --- a relay worker's turn, against the stand-in ---

// The device SERVING with a storage of its own; the stand-in hands out `poll_` as the poll's
// answer, authorises as `authorisation_` (for ANN unless changed) and takes every respond.
class RelayStepTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, whatever the order here: the mutexes and the prepared
  // replies exist before service_ can call answer(), and they outlive it on destruction.
  RelayStepTest()
      : service_([this](const ServiceCall& call) { return answer(call); }),
        storage_(folder_ / "managed-storage", 64 * MiB, 0),
        serving_(service_.membership(SERVING)),
        sender_(service_.membership(SENDING)) {}

  // The hold comes before mutex_ is taken. If a held poll kept mutex_, each setter and each answer
  // on another path would block until release_polls().
  HttpResponse answer(const ServiceCall& call) {
    if (call.path == "/api/relay/poll") hold_while_asked();
    std::lock_guard guard(mutex_);
    if (call.path == "/api/relay/poll") return poll_;
    if (call.path == "/api/network/authorise") return authorisation_;
    if (call.path == "/api/relay/respond") return respond_;
    return json_reply(404, Json::object());
  }
  // The handler runs on a thread other than the test's, so the three replies are swapped and read
  // under mutex_. A reply stays in force until it is replaced, so two steps in a row receive the
  // same packet.
  void poll_answers(HttpResponse answer) {
    std::lock_guard guard(mutex_);
    poll_ = std::move(answer);
  }
  void poll_gives(const Json& packet) { poll_answers(json_reply(200, {{"packet", packet}})); }
  void authorise_with(HttpResponse answer) {
    std::lock_guard guard(mutex_);
    authorisation_ = std::move(answer);
  }
  void respond_with(HttpResponse answer) {
    std::lock_guard guard(mutex_);
    respond_ = std::move(answer);
  }

  // The proof is made for exactly this method, path and body, while the id lies outside it. Tests
  // can therefore change the id without touching what was signed, whereas a changed path or body
  // no longer matches its proof.
  Json packet(const std::string& method, const std::string& path, const Bytes& body = {}) const {
    return Json{{"id", "exchange-1"},
                {"method", method},
                {"path", path},
                {"proof", sender_->proof(SERVING, method, path, body)},
                {"body", base64_encode(body)}};
  }
  // Runs one turn on the calling thread without a stop token, so it must not be used while polls
  // are held: nothing would end the wait.
  RelayStep step() { return relay_step(storage_, *serving_); }

  // Polls are held, as the service holds them while nothing waits, until released.
  void hold_polls() {
    std::lock_guard guard(hold_mutex_);
    holding_ = true;
  }
  // polls_held_ is only ever raised, so this also returns at once when the poll arrived before the
  // wait began.
  void wait_for_held_poll() {
    std::unique_lock guard(hold_mutex_);
    hold_changed_.wait(guard, [this] { return polls_held_ > 0; });
  }
  void release_polls() {
    {
      std::lock_guard guard(hold_mutex_);
      holding_ = false;
    }
    hold_changed_.notify_all();
  }
  // One condition variable serves both directions: this notifies the test that a poll is held,
  // then waits on the same variable for the release. The predicates tell the two wake-ups apart,
  // and notify_all makes sure the right waiter is among those woken.
  void hold_while_asked() {
    std::unique_lock guard(hold_mutex_);
    if (!holding_) return;
    polls_held_ += 1;
    hold_changed_.notify_all();
    hold_changed_.wait(guard, [this] { return !holding_; });
  }
  std::size_t calls(const std::string& path) const { return service_.calls(path).size(); }
  // The last answer the worker posted, as its compact JSON text.
  std::string last_response() const {
    const auto responses = service_.calls("/api/relay/respond");
    return responses.empty() ? "" : responses.back().body;
  }
  // The result is compared as text, so the members must be in the order the worker writes them:
  // id, status, body. An empty body stays an empty string in Base64, and "{}" becomes "e30=".
  static std::string response_text(const Json& id, int status, const Bytes& body) {
    return write_json(Json{{"id", id}, {"status", status}, {"body", base64_encode(body)}}, JsonForm::compact);
  }

  TempDir folder_;
  // Guards holding_ and polls_held_. It is separate from mutex_, which guards the three replies,
  // so that holding a poll does not stop other calls from being answered.
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool holding_ = false;
  int polls_held_ = 0;
  std::mutex mutex_;
  // Until a test sets something else, a poll finds no packet, authorisation succeeds for ANN and a
  // respond is accepted.
  HttpResponse poll_ = json_reply(200, {{"packet", nullptr}});
  HttpResponse authorisation_ = json_reply(200, {{"allowed", true}, {"account_id", ANN}});
  HttpResponse respond_ = json_reply(200, Json::object());
  StandInService service_;
  ManagedStorage storage_;
  std::shared_ptr<Membership> serving_;
  std::shared_ptr<Membership> sender_;
};

// Closing an agent must not wait for the poll the service holds: a stop ends that turn at once,
// as one without a packet or a failure.
TEST_F(RelayStepTest, AStopEndsAPollTheServiceHolds) {
  // This must come before the worker starts. Otherwise the poll could be answered at once with no
  // packet, and wait_for_held_poll() would wait for a poll that never comes.
  hold_polls();
  std::stop_source stop;
  // Each member starts as the opposite of what is expected, so the checks below cannot pass on a
  // result that was never assigned.
  RelayStep held{std::string("not ended"), true, true};
  std::thread worker([&] { held = relay_step(storage_, *serving_, stop.get_token()); });
  // Ensures the stop arrives in the middle of a poll and not before the turn has sent it.
  wait_for_held_poll();
  stop.request_stop();
  // The join comes before the release on purpose: a turn that waited for the service's answer
  // would hang here, so returning at all shows that the stop ended it.
  worker.join();
  // Lets the handler that is still waiting return, so that the service is not torn down with a
  // call in progress.
  release_polls();
  // The streamed text is evaluated only when the expectation fails, which is when error holds a
  // value, so the dereference is valid here and in the similar checks below.
  EXPECT_FALSE(held.error) << *held.error;
  EXPECT_FALSE(held.pause);
  EXPECT_FALSE(held.packet);
}

TEST_F(RelayStepTest, APacketIsAuthorisedServedAndAnsweredOnceUnderItsId) {
  const Bytes object(40, 'o');
  const std::string path = "/v1/objects/" + sha256_hex(object);
  Json put = packet("PUT", path, object);
  // The id is an object here, not text, because the worker has to hand it back unchanged whatever
  // JSON it is.
  put["id"] = Json{{"opaque", 7}};
  poll_gives(put);
  const RelayStep served = step();
  EXPECT_FALSE(served.error) << *served.error;
  EXPECT_FALSE(served.pause);
  EXPECT_TRUE(served.packet);
  // The folder is named after the account in the authorisation answer. The packet itself names no
  // account.
  EXPECT_EQ(read_text(storage_.root() / ANN / "objects" / sha256_hex(object)), object);

  ASSERT_EQ(calls("/api/relay/poll"), 1u);
  EXPECT_EQ(service_.calls("/api/relay/poll")[0].body, "{}");
  const auto asked = service_.calls("/api/network/authorise");
  ASSERT_EQ(asked.size(), 1u);
  // The question carries the SHA-256 of the body and not the body, so the service can check the
  // proof without seeing the stored bytes a second time.
  const Json question = asked[0].json();
  EXPECT_EQ(question["device_id"], SENDING);
  EXPECT_EQ(question["target"], SERVING);
  EXPECT_EQ(question["method"], "PUT");
  EXPECT_EQ(question["path"], path);
  EXPECT_EQ(question["digest"], sha256_hex(object));
  ASSERT_EQ(calls("/api/relay/respond"), 1u);
  EXPECT_EQ(last_response(), R"({"id":{"opaque":7},"status":201,"body":")" + base64_encode("{}") + "\"}");
}

// The cases run in order against one storage, so later rows depend on what earlier ones stored.
// Moving or adding a row that stores bytes changes the catalogue and the used total in the last
// two rows.
TEST_F(RelayStepTest, ServedPacketsAnswerAsTheDirectServerDoesWithEmptyErrorBodies) {
  const Bytes object(40, 'o');
  const std::string object_path = "/v1/objects/" + sha256_hex(object);
  // A snapshot's name is not the digest of its bytes, unlike an object's. That is why a second
  // write with other bytes under this name can only be refused as a conflict, 409, while a
  // mismatched object is a bad request, 400.
  const std::string snapshot_path = "/v1/snapshots/" + std::string(64, '5');
  // The name matches the digest, so the length alone gets this refused. The 30-byte snapshot below
  // is long enough.
  const Bytes small(27, 's');
  struct Case {
    std::string label;
    Json packet;
    int status;
    Bytes body;
  };
  // The used figure of 112 is the 40-byte object, the 30-byte snapshot and the 42 bytes sent with
  // DELETE. Storing the object again adds nothing, and refused rows count for nothing. The quota
  // is 64 * 1048576 = 67108864. The status and catalogue bodies are compared byte for byte,
  // including the space after each colon and comma in the status.
  const std::vector<Case> cases{
      {"store", packet("PUT", object_path, object), 201, "{}"},
      {"store again", packet("PUT", object_path, object), 201, "{}"},
      {"store a snapshot", packet("PUT", snapshot_path, Bytes(30, 'm')), 201, "{}"},
      {"other bytes under the name", packet("PUT", snapshot_path, Bytes(30, 'n')), 409, ""},
      {"digest differs", packet("PUT", "/v1/objects/" + std::string(64, 'e'), object), 400, ""},
      {"27 bytes", packet("PUT", "/v1/objects/" + sha256_hex(small), small), 400, ""},
      {"three pieces", packet("PUT", "/v1/objects", object), 400, ""},
      {"another version", packet("PUT", "/v2/objects/" + sha256_hex(Bytes(41, 'v')), Bytes(41, 'v')), 400, ""},
      {"another method stores", packet("DELETE", "/v1/objects/" + sha256_hex(Bytes(42, 'd')), Bytes(42, 'd')), 201, "{}"},
      {"read", packet("GET", object_path), 200, object},
      {"read, any first piece", packet("GET", "x/v1/objects/" + sha256_hex(object)), 200, object},
      {"missing object", packet("GET", "/v1/objects/" + std::string(64, 'f')), 404, ""},
      {"upper-case id", packet("GET", "/v1/objects/" + std::string(64, 'F')), 404, ""},
      {"query", packet("GET", "/v1/status?x=1"), 404, ""},
      {"catalogue", packet("GET", "/v1/snapshots"), 200, "[\"" + std::string(64, '5') + "\"]"},
      {"status", packet("GET", "/v1/status"), 200,
       "{\"id\": \"" + peer_identity(SERVING) + "\", \"used\": 112, \"quota\": 67108864}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    poll_gives(c.packet);
    const RelayStep served = step();
    // A 400, 404 or 409 is an ordinary answer to the sender and leaves the turn without an error.
    EXPECT_FALSE(served.error) << *served.error;
    EXPECT_EQ(last_response(), response_text("exchange-1", c.status, c.body));
  }
  // Confirms that the DELETE row really wrote its object: with a body and an object path, that
  // method is handled as a store.
  EXPECT_TRUE(fs::exists(storage_.root() / ANN / "objects" / sha256_hex(Bytes(42, 'd'))));
}

TEST_F(RelayStepTest, AnEmptyPollLeadsStraightToTheNextOne) {
  // Null, false, both zeros, empty text, an empty object, an empty array and a missing member all
  // mean that nothing is waiting. Non-empty values such as true or 5 are treated as packets
  // instead, as a later test shows.
  const std::vector<HttpResponse> empty{
      json_reply(200, {{"packet", nullptr}}),    json_reply(200, {{"packet", false}}),
      json_reply(200, {{"packet", 0}}),          json_reply(200, {{"packet", 0.0}}),
      json_reply(200, {{"packet", ""}}),         json_reply(200, {{"packet", Json::object()}}),
      json_reply(200, {{"packet", Json::array()}}), json_reply(200, Json::object()),
  };
  for (const HttpResponse& answer : empty) {
    SCOPED_TRACE(answer.body);
    poll_answers(answer);
    const RelayStep idle = step();
    EXPECT_FALSE(idle.error);
    // No pause is asked for, because the service does the waiting by holding the poll.
    EXPECT_FALSE(idle.pause);
    EXPECT_FALSE(idle.packet);
  }
  // One poll per turn: the step returns after an empty answer and leaves the next poll to its
  // caller.
  EXPECT_EQ(calls("/api/relay/poll"), empty.size());
  EXPECT_EQ(calls("/api/network/authorise") + calls("/api/relay/respond"), 0u);
}

// The error names the real reason on the worker's side, while the sender receives a bare 403 with
// an empty body. The turn does not pause, since the service was reachable and the packet was dealt
// with.
TEST_F(RelayStepTest, PacketsThatCannotBeServedAreAnswered403AndNamedAsTheLastError) {
  const Bytes object(40, 'o');
  const std::string path = "/v1/objects/" + sha256_hex(object);
  // Changes a packet after it was signed. The proof no longer has to match, because these cases
  // fail on the packet's shape before the service is asked.
  auto with = [&](const std::string& member, const Json& value) {
    Json changed = packet("PUT", path, object);
    changed[member] = value;
    return changed;
  };
  auto without = [&](const std::string& member) {
    Json changed = packet("PUT", path, object);
    changed.erase(member);
    return changed;
  };
  const HttpResponse allowed = json_reply(200, {{"allowed", true}, {"account_id", ANN}});
  struct Case {
    std::string label;
    Json packet;
    HttpResponse authorisation;
    std::string error;  // the whole text, or its start when it ends with ": "
    bool asks_the_service;
  };
  // The rows follow the order of the checks. Size, missing members and wrong types are settled
  // locally, so the service is not asked. After that come the authorisation, where 1 does not
  // count as true, and the shape of the account id. MAX_OBJECT + 1 is the smallest body that is
  // too large.
  const std::vector<Case> cases{
      {"body past the largest object",
       packet("PUT", "/v1/snapshots/" + std::string(64, '1'), Bytes(MAX_OBJECT + 1, 'x')), allowed,
       "InvalidInput: Packet too large", false},
      {"no body", without("body"), allowed, "MissingField: 'body'", false},
      {"body not Base64", with("body", "not base64!"), allowed, "InvalidInput: ", false},
      {"body not text", with("body", 5), allowed, "InvalidInput: ", false},
      {"no proof", without("proof"), allowed, "MissingField: 'proof'", false},
      {"proof as text", with("proof", "signed"), allowed, "InvalidInput: ", false},
      {"proof as an array", with("proof", Json::array({1, 2})), allowed, "InvalidInput: ", false},
      {"no method", without("method"), allowed, "MissingField: 'method'", false},
      {"path not text", with("path", Json::array()), allowed, "InvalidInput: ", false},
      {"refused", packet("PUT", path, object), json_reply(200, {{"allowed", false}}),
       "NotAuthorised: Network request not authorised", true},
      {"allowed as 1", packet("PUT", path, object), json_reply(200, {{"allowed", 1}, {"account_id", ANN}}),
       "NotAuthorised: Network request not authorised", true},
      {"no account", packet("PUT", path, object), json_reply(200, {{"allowed", true}}), "MissingField: 'account_id'", true},
      {"account too short", packet("PUT", path, object),
       json_reply(200, {{"allowed", true}, {"account_id", std::string(31, 'a')}}), "InvalidInput: Invalid account scope",
       true},
      {"account in upper case", packet("PUT", path, object),
       json_reply(200, {{"allowed", true}, {"account_id", std::string(32, 'A')}}), "InvalidInput: Invalid account scope",
       true},
      {"service fails", packet("PUT", path, object), json_reply(500, {{"detail", "down"}}),
       "HttpStatusError: HTTP status 500", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    authorise_with(c.authorisation);
    poll_gives(c.packet);
    // The recorded calls add up over the whole test, so each case compares with the count taken
    // just before its own step.
    const std::size_t asked = calls("/api/network/authorise");
    const RelayStep refused = step();
    ASSERT_TRUE(refused.error);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(refused.error->starts_with(c.error)) << *refused.error;
    } else {
      EXPECT_EQ(*refused.error, c.error);
    }
    EXPECT_FALSE(refused.pause) << "the packet was answered";
    EXPECT_EQ(last_response(), response_text("exchange-1", 403, ""));
    EXPECT_EQ(calls("/api/network/authorise"), asked + (c.asks_the_service ? 1 : 0));
    // Even a packet whose authorisation succeeded leaves no folder behind if its account id is
    // missing or malformed, so the account is checked before its store is opened.
    EXPECT_TRUE(fs::is_empty(storage_.root())) << "nothing touched before admission";
  }
  // Each case posted exactly one answer, so a refusal is neither dropped nor sent twice.
  EXPECT_EQ(calls("/api/relay/respond"), cases.size());
}

TEST_F(RelayStepTest, APacketWithoutAnIdIsNotServedAndPausesTheWorker) {
  // These values are not empty, so they count as packets, but none has an id to address an answer
  // to. The last is a complete signed packet with just its id removed.
  const std::vector<Json> packets{
      Json::array({1}), Json("exchange"), Json(true), Json(5),
      [&] {
        Json anonymous = packet("PUT", "/v1/objects/" + sha256_hex(Bytes(40, 'o')), Bytes(40, 'o'));
        anonymous.erase("id");
        return anonymous;
      }(),
  };
  for (const Json& unanswerable : packets) {
    // Cuts the label short, as the last packet carries a whole proof and body.
    SCOPED_TRACE(write_json(unanswerable, JsonForm::compact).substr(0, 40));
    poll_gives(unanswerable);
    const RelayStep skipped = step();
    // Comparing the optional with text is false when it is empty, so no separate check that an
    // error exists is needed.
    EXPECT_EQ(skipped.error, "MissingField: 'id'");
    // Unlike a refused packet, this one cannot be answered, so the turn asks for a pause as it
    // does after a failed call.
    EXPECT_TRUE(skipped.pause);
    EXPECT_TRUE(skipped.packet);
  }
  EXPECT_EQ(calls("/api/network/authorise") + calls("/api/relay/respond"), 0u);
  EXPECT_TRUE(fs::is_empty(storage_.root()));
}

TEST_F(RelayStepTest, AFailedPollOrRespondPausesTheWorkerWithItsError) {
  struct Case {
    std::string label;
    HttpResponse poll;
    std::string error;  // the start of the text
  };
  // The oversized answer is an empty array padded with spaces: valid JSON of RELAY_ANSWER_LIMIT +
  // 2 bytes, so only its size can get it refused. The redirect row expects the refusal text and
  // not a connection error, which shows that the Location was not followed.
  const std::vector<Case> cases{
      {"error status", json_reply(503, {{"detail", "busy"}}), "HttpStatusError: HTTP status 503"},
      {"not JSON", text_reply(200, "{\"packet\":"), "InvalidInput: "},
      {"redirect", text_reply(302, "", {{"Location", "http://127.0.0.1:1/"}}), "PeerError: Peer redirects are not allowed"},
      {"past the relay limit", text_reply(200, "[" + std::string(RELAY_ANSWER_LIMIT, ' ') + "]"),
       "InvalidInput: Oversized membership response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    poll_answers(c.poll);
    const RelayStep failed = step();
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with(c.error)) << *failed.error;
    EXPECT_TRUE(failed.pause);
    EXPECT_FALSE(failed.packet);
  }

  // Here the poll and the authorisation succeed and only the last call of the turn fails.
  const Bytes object(40, 'r');
  poll_gives(packet("PUT", "/v1/objects/" + sha256_hex(object), object));
  respond_with(json_reply(404, {{"detail", "No such relay request"}}));
  const RelayStep lost = step();
  EXPECT_EQ(lost.error, "HttpStatusError: HTTP status 404");
  EXPECT_TRUE(lost.pause);
  // The store happens before the answer is posted and is not undone when posting fails. A sender
  // that tries again with the same bytes gets 201, as the "store again" case shows.
  EXPECT_TRUE(fs::exists(storage_.root() / ANN / "objects" / sha256_hex(object))) << "served, only the answer was lost";

  // Nothing listens on this port, so the connection itself fails and the error is an IoError, not
  // an HTTP status.
  Membership unreachable("http://127.0.0.1:" + std::to_string(free_loopback_port()), SERVING, "credential",
                         new_signing_key().private_key, true);
  const RelayStep nobody = relay_step(storage_, unreachable);
  ASSERT_TRUE(nobody.error);
  EXPECT_TRUE(nobody.error->starts_with("IoError: ")) << *nobody.error;
  EXPECT_TRUE(nobody.pause);
}

// The first packet creates the account's store under the original quota. The later ones must pick
// up the new quota although that store already exists.
TEST_F(RelayStepTest, EachPacketBringsTheStoragesCurrentLimitsToTheAccountStore) {
  const Bytes first(40, '1');
  poll_gives(packet("PUT", "/v1/objects/" + sha256_hex(first), first));
  step();
  // With 40 bytes used the quota becomes 79, and another 40 bytes would make 80, so the second
  // store is refused with 507.
  storage_.set_quota(storage_.used() + 39);
  const Bytes second(40, '2');
  poll_gives(packet("PUT", "/v1/objects/" + sha256_hex(second), second));
  step();
  EXPECT_EQ(last_response(), response_text("exchange-1", 507, ""));
  // The quota is now 80, which the two objects fill exactly: reaching the limit is allowed,
  // passing it is not. The poll still gives the second packet, so the next step repeats the same
  // store.
  storage_.set_quota(storage_.used() + 40);
  step();
  EXPECT_EQ(last_response(), response_text("exchange-1", 201, "{}"));
  EXPECT_EQ(storage_.account(ANN)->quota(), storage_.quota());
}

// --- the relayed client, against the stand-in ---

class RelayedClientTest : public ::testing::Test {
 protected:
  // The handler gives the same answer on every path, so a test sets just one reply and checks the
  // path through the recorded calls.
  RelayedClientTest()
      : service_([this](const ServiceCall&) {
          std::lock_guard guard(mutex_);
          return answer_;
        }),
        client_("target-device", service_.membership(SENDING)) {}

  void relay_answers(HttpResponse answer) {
    std::lock_guard guard(mutex_);
    answer_ = std::move(answer);
  }

  std::mutex mutex_;
  // Two statuses are in play: the outer one is the service's HTTP status, the inner one is what
  // the target answered. The body is the target's, in Base64.
  HttpResponse answer_ = json_reply(200, {{"status", 200}, {"body", base64_encode("answer bytes")}});
  StandInService service_;
  RelayedClient client_;
};

TEST_F(RelayedClientTest, SendsOneRelayRequestRecordPerRequest) {
  // Passing bytes makes the request a PUT, and leaving them out makes it a GET.
  EXPECT_EQ(client_.request("/v1/snapshots/x", BytesView("stored bytes")), "answer bytes");
  EXPECT_EQ(client_.request("/v1/status"), "answer bytes");
  const auto sent = service_.calls("/api/relay/request");
  ASSERT_EQ(sent.size(), 2u);
  const Json put = sent[0].json();
  std::vector<std::string> members;
  for (const auto& [name, value] : put.items()) members.push_back(name);
  // The comparison covers the order as well as the names, so an added, missing or reordered member
  // fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"target", "method", "path", "proof", "body"}));
  EXPECT_EQ(put["target"], "target-device");
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/v1/snapshots/x");
  EXPECT_EQ(put["body"], base64_encode("stored bytes"));
  EXPECT_EQ(put["proof"]["device_id"], SENDING);
  EXPECT_EQ(put["proof"].size(), 4u);
  const Json get = sent[1].json();
  EXPECT_EQ(get["method"], "GET");
  // A request without bytes still has a body member, holding empty text. The worker refuses a
  // packet that lacks the member.
  EXPECT_EQ(get["body"], "");
  EXPECT_NE(get["proof"]["nonce"], put["proof"]["nonce"]) << "a fresh proof for every request";
}

// Relayed requests are calls of the sender's membership and travel on its kept connection.
TEST_F(RelayedClientTest, RelayedRequestsShareTheMembershipsKeptConnection) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_.request("/v1/status"), "answer bytes");
  EXPECT_EQ(service_.calls("/api/relay/request").size(), 3u);
  EXPECT_EQ(client_.connection_counters().requests, 3u);
  // Three requests over one connection: opening a new connection for each would give 3 here.
  EXPECT_EQ(client_.connection_counters().connections, 1u);
}

// Failures fall into two groups. If the target's status can be read but is not an accepted one,
// the message names it. If the service fails or its answer makes no sense, the peer counts as
// offline. Redirects and oversized bodies have messages of their own.
TEST_F(RelayedClientTest, EveryRelayFailureIsAFailedPeer) {
  struct Case {
    std::string label;
    HttpResponse answer;
    std::string message;
  };
  // The inner status must be the number 200 or 201: text "200", 200.5 and true are rejections that
  // show the value received, and so is 204. The body of MAX_OBJECT + 1 bytes is reported as
  // oversized and not as offline, so RELAY_ANSWER_LIMIT must leave room for its Base64 form.
  const std::vector<Case> cases{
      {"404", json_reply(200, {{"status", 404}, {"body", ""}}), "Peer rejected request: 404"},
      {"403", json_reply(200, {{"status", 403}, {"body", ""}}), "Peer rejected request: 403"},
      {"204", json_reply(200, {{"status", 204}, {"body", ""}}), "Peer rejected request: 204"},
      {"status as text", json_reply(200, {{"status", "200"}, {"body", ""}}), "Peer rejected request: 200"},
      {"status with a fraction", json_reply(200, {{"status", 200.5}, {"body", ""}}), "Peer rejected request: 200.5"},
      {"status as true", json_reply(200, {{"status", true}, {"body", ""}}), "Peer rejected request: true"},
      {"body past the largest object",
       json_reply(200, {{"status", 200}, {"body", base64_encode(Bytes(MAX_OBJECT + 1, 'x'))}}), "Oversized peer packet"},
      {"redirect", text_reply(307, "", {{"Location", "http://127.0.0.1:1/"}}), "Peer redirects are not allowed"},
      {"no status", json_reply(200, {{"body", ""}}), OFFLINE},
      {"no body", json_reply(200, {{"status", 200}}), OFFLINE},
      {"body not Base64", json_reply(200, {{"status", 200}, {"body", "a"}}), OFFLINE},
      {"answer not an object", json_reply(200, Json::array({200, ""})), OFFLINE},
      {"answer not JSON", text_reply(200, "{\"status\":"), OFFLINE},
      {"service error", json_reply(503, {{"detail", "The target device is not reachable now"}}), OFFLINE},
      {"answer past the relay limit", text_reply(200, std::string(RELAY_ANSWER_LIMIT + 1, ' ')), OFFLINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    relay_answers(c.answer);
    EXPECT_EQ(message_of<PeerError>([&] { client_.request("/v1/status"); }), c.message);
  }
  // The largest allowed body, one byte less than the refused one above, gets through, and 201 is
  // accepted as well as 200.
  relay_answers(json_reply(200, {{"status", 201}, {"body", base64_encode(Bytes(MAX_OBJECT, 'x'))}}));
  EXPECT_EQ(client_.request("/v1/status").size(), static_cast<std::size_t>(MAX_OBJECT));

  relay_answers(json_reply(200, {{"status", 404}, {"body", ""}}));
  // message_of gives just the text, so the exception is caught by hand to read the status it
  // carries. Without ADD_FAILURE a request that threw nothing would pass unnoticed.
  try {
    client_.request("/v1/status");
    ADD_FAILURE() << "a 404 is a rejection";
  } catch (const PeerError& error) {
    EXPECT_EQ(error.answered_status(), 404) << "the target answered";
  }
  // The worker names the IoError in this situation, while the client turns it into the same text
  // as for any offline peer.
  RelayedClient unreachable("target-device",
                            std::make_shared<Membership>("http://127.0.0.1:" + std::to_string(free_loopback_port()),
                                                         SENDING, "credential", new_signing_key().private_key, true));
  EXPECT_EQ(message_of<PeerError>([&] { unreachable.status(); }), OFFLINE);
}

TEST_F(RelayedClientTest, EachTargetHasADescriptorAndAnEndpointLabelOfItsOwn) {
  EXPECT_EQ(write_json(client_.describe(), JsonForm::compact), R"({"device_id":"target-device","protocol":"relay-v1"})");
  EXPECT_EQ(client_.id(), peer_identity("target-device"));
  EXPECT_EQ(client_.url(), service_.origin() + "/relay/target-device");
  auto membership = service_.membership(SENDING);
  auto first = std::make_shared<RelayedClient>("first-device", membership);
  auto second = std::make_shared<RelayedClient>("second-device", membership);
  // Both clients use one membership and so one service origin. The target at the end of the label
  // is what sets them apart.
  EXPECT_NE(first->url(), second->url());
  EXPECT_NO_THROW((Vault(Bytes(32, 'k'), {first, second}, 0)));
  // This is a different object for a target already listed, so the vault must recognise the
  // duplicate by what the client reports and not by its pointer.
  EXPECT_THROW((Vault(Bytes(32, 'k'), {first, std::make_shared<RelayedClient>("first-device", membership)}, 0)),
               InvalidInput);
  EXPECT_EQ(service_.calls("/api/relay/request").size(), 0u) << "the label is never requested";
}

// --- both sides through the real membership service ---

// A relay worker on a thread of its own: turn after turn until stopped, pausing as told.
class RelayWorker {
 public:
  // thread_ is the last member declared, so the mutex, the condition variables and the flag are
  // ready before run() uses them. The storage and the membership are held by reference and must
  // outlive the worker.
  RelayWorker(ManagedStorage& storage, const Membership& membership)
      : thread_([this, &storage, &membership] { run(storage, membership); }) {}
  ~RelayWorker() { stop(); }

  // Ends a pause at once, but not a turn in progress: run() passes no stop token, so the join
  // waits until the current poll returns. A second call, such as the destructor's after an
  // explicit stop, finds the thread already joined and does nothing more.
  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> errors() const {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  // Waits until a turn has failed; the bound only keeps a broken worker from hanging the suite.
  // Until the last recorded error starts with prefix.
  bool wait_for_error(const std::string& prefix) const {
    std::unique_lock lock(mutex_);
    // Looks at the latest error alone, so an HTTP status error recorded first does not end the
    // wait. Returns false if 60 seconds pass without a match.
    return recorded_.wait_for(lock, 60s, [&] { return !errors_.empty() && errors_.back().starts_with(prefix); });
  }

 private:
  void run(ManagedStorage& storage, const Membership& membership) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The turn runs without the lock, because a poll may be held for long and errors() and
      // stop() must not wait for it.
      lock.unlock();
      const RelayStep step = relay_step(storage, membership);
      lock.lock();
      if (step.error) {
        errors_.push_back(*step.error);
        recorded_.notify_all();
      }
      // The wait gives up the lock while it pauses. The predicate makes a stop end it early and
      // ignores spurious wake-ups.
      if (step.pause) stopped_.wait_for(lock, RELAY_FAILURE_PAUSE, [this] { return stopping_; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  // Mutable, like the mutex, because the const method wait_for_error() waits on it.
  mutable std::condition_variable recorded_;
  bool stopping_ = false;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// The service hands requests only to a target that has polled: this waits until the worker's
// first poll is in, which the first request that gets through shows.
Json status_once_reachable(RelayedClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    try {
      return client.status();
    } catch (const PeerError& error) {
      // The comparison is by content, since OFFLINE is a std::string. Only that message is tried
      // again: any other rejection is rethrown at once, and so is OFFLINE after 60 seconds.
      if (error.what() != OFFLINE || std::chrono::steady_clock::now() > deadline) throw;
    }
  }
}

TEST(RelayTransportServiceTest, ARelayedClientPutsAndGetsThroughTheServicesRelay) {
  // The order of declaration matters: locals are destroyed in reverse, so the worker is joined
  // while the storage, its membership and the service still exist.
  ServiceProcess service;
  const std::string account = service.create_account("ann@example.org");
  // Both devices are enrolled under one account, and its id names the folder in which the study
  // device stores what the laptop sends.
  const auto laptop = service.enrol("ann@example.org", "Laptop");
  const auto study = service.enrol("ann@example.org", "Study PC");
  TempDir folder;
  ManagedStorage storage(folder / "managed-storage", 64 * MiB, 0);
  RelayWorker worker(storage, *study);
  RelayedClient client(study->device_id(), laptop);

  // This must be the first request. Without the retry, one sent before the worker's first poll
  // would fail as offline.
  const Json status = status_once_reachable(client);
  EXPECT_EQ(status["id"], peer_identity(study->device_id()));
  EXPECT_EQ(status["used"], 0);
  const Bytes chunk(300000, 'c');
  const std::string snapshot(64, '9');
  client.put("objects", sha256_hex(chunk), chunk);
  client.put("snapshots", snapshot, Bytes(100, 'm'));
  EXPECT_EQ(client.get("objects", sha256_hex(chunk)), chunk);
  EXPECT_EQ(client.snapshots(), std::vector<std::string>{snapshot});
  // The 300000-byte object and the 100-byte snapshot together.
  EXPECT_EQ(client.status()["used"], 300100);
  EXPECT_EQ(read_text(folder / "managed-storage" / account / "objects" / sha256_hex(chunk)), chunk);

  // The target answered and simply lacks the object, which differs from the next case, where no
  // worker polls for the device and the request ends as offline.
  EXPECT_EQ(message_of<PeerError>([&] { client.get("objects", std::string(64, 'f')); }), "Peer rejected request: 404");
  RelayedClient absent(std::string(32, '0'), laptop);
  EXPECT_EQ(message_of<PeerError>([&] { absent.status(); }), OFFLINE);
  // The 404 above is a served packet, so it must not appear among the worker's errors.
  EXPECT_EQ(worker.errors(), std::vector<std::string>{});

  service.stop();
  EXPECT_EQ(message_of<PeerError>([&] { client.status(); }), OFFLINE);
  // A poll that reaches the service while it closes may be answered with an error status
  // first; once it is gone, every poll fails to connect.
  EXPECT_TRUE(worker.wait_for_error("IoError: ")) << "the worker's polls fail once the service is gone";
  // Joins the worker here, while it is failing to connect and pausing between turns. The
  // destructor then has nothing left to do.
  worker.stop();
}

}  // namespace
}  // namespace zelvo::testing
