// The direct managed transport on loopback: the managed server over real sockets (and TLS),
// the managed client, and both together with the real zelvo-service authorising. A stand-in
// service on the server core gives the answers the real one never gives and counts the calls.
#include "managed/managed_transport.h"

#include <gtest/gtest.h>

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
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

// Two well-formed account scopes: 32 lower-case hexadecimal characters, the only shape the storage
// accepts as a folder name.
const std::string ANN(32, 'a');
const std::string BOB = "0123456789abcdef0123456789abcdef";
const std::string SERVING = "serving-device";
const std::string SENDING = "sending-device";
const std::string DENIAL = R"({"error":"Managed network access denied"})";

// Adds no Content-Length of its own, so a test can leave the length out or state a wrong one.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  return text + "\r\n" + body;
}

// Compares the whole header list, so a further header, a missing one or another order fails, not
// just a wrong value.
void expect_managed_headers(const RawReply& reply) {
  EXPECT_EQ(reply.status_line.substr(0, 9), "HTTP/1.0 ");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Length", std::to_string(reply.body.size())},
      {"Cache-Control", "no-store"},
      {"Content-Type", "application/octet-stream"},
  };
  EXPECT_EQ(reply.headers, expected);
}

// A managed server of the device SERVING over a storage of its own, with the stand-in
// service answering authorisations with `authorisation` (allowed, for ANN, unless changed).
class ManagedServerTest : public ::testing::Test {
 protected:
  ManagedServerTest()
      : service_([this](const ServiceCall& call) { return answer(call); }),
        storage_(std::make_shared<ManagedStorage>(folder_ / "managed-storage", 64 * MiB, 0)),
        sender_(service_.membership(SENDING)),
        server_(make_managed_server(storage_, service_.membership(SERVING))),
        serving_([this] { server_->serve(); }) {}
  ~ManagedServerTest() override {
    server_->close();
    serving_.join();
  }

  HttpResponse answer(const ServiceCall& call) {
    std::lock_guard guard(mutex_);
    if (call.path != "/api/network/authorise") return json_reply(404, Json::object());
    return authorisation_ ? authorisation_(call) : json_reply(200, {{"allowed", true}, {"account_id", account_}});
  }
  void authorise_as(const std::string& account) {
    std::lock_guard guard(mutex_);
    account_ = account;
  }
  // Stays in force until replaced and takes precedence over the account set by authorise_as.
  void authorise_with(std::function<HttpResponse(const ServiceCall&)> answer) {
    std::lock_guard guard(mutex_);
    authorisation_ = std::move(answer);
  }
  std::size_t authorise_calls() const { return service_.calls("/api/network/authorise").size(); }

  // The proof covers the serving device, the method, the target and the body, so these must be the
  // very values the request is sent with.
  std::string proof_header(const std::string& method, const std::string& target, BytesView body = {}) const {
    return std::string(PROOF_HEADER) + ": " + proof_header_value(sender_->proof(SERVING, method, target, body));
  }
  RawReply get(const std::string& target) {
    return exchange(server_->port(), request_text("GET", target, {proof_header("GET", target)}));
  }
  // Signs and measures the same bytes it sends, so a refusal of this request comes from the
  // target, the store or the authorisation, not from its framing.
  RawReply put(const std::string& target, const Bytes& body) {
    return exchange(server_->port(), request_text("PUT", target,
                                                  {proof_header("PUT", target, body),
                                                   "Content-Length: " + std::to_string(body.size())},
                                                  body));
  }
  std::string object_path(const Bytes& payload) const { return "/v1/objects/" + sha256_hex(payload); }

  // Members are built in this order and destroyed in reverse. The lock, account and callback come
  // before service_, whose thread reads them, and serving_ comes last because it uses server_ as
  // soon as it starts.
  TempDir folder_;
  std::mutex mutex_;
  std::string account_ = ANN;
  std::function<HttpResponse(const ServiceCall&)> authorisation_;
  StandInService service_;
  std::shared_ptr<ManagedStorage> storage_;
  std::shared_ptr<Membership> sender_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(ManagedServerTest, EveryAnswerCarriesTheSameThreeHeadersOverHttp10) {
  const RawReply status = get("/v1/status");
  EXPECT_EQ(status.status(), 200);
  expect_managed_headers(status);
  // Compared as text, so the member order and the spaces after colons and commas are fixed too.
  // The quota is the fixture's 64 MiB, 64 * 1048576 = 67108864.
  EXPECT_EQ(status.body, "{\"id\": \"" + peer_identity(SERVING) + "\", \"used\": 0, \"quota\": 67108864}");

  const RawReply denied = exchange(server_->port(), request_text("GET", "/v1/status", {}));
  EXPECT_EQ(denied.status(), 403);
  expect_managed_headers(denied);
  EXPECT_EQ(denied.body, DENIAL);

  // The DELETE carries a proof made for exactly that method and target, so only the method can be
  // the reason for the 501. The unchanged count shows it is turned away before admission.
  const std::size_t asked = authorise_calls();
  const RawReply other_method = exchange(server_->port(), request_text("DELETE", "/v1/status", {proof_header("DELETE", "/v1/status")}));
  EXPECT_EQ(other_method.status(), 501);
  expect_managed_headers(other_method);
  EXPECT_EQ(other_method.body, "");
  EXPECT_EQ(authorise_calls(), asked) << "no admission for another method";
}

TEST_F(ManagedServerTest, ProofHeadersThatAreNoProofRecordAreDeniedWithoutAskingTheService) {
  const Json proof = sender_->proof(SERVING, "GET", "/v1/status");
  // A record of the four members whose header is exactly `length` characters long.
  auto padded_record = [&](std::size_t length) {
    // Base64 writes three bytes as four characters, so a header of 1500 characters needs 1500 / 4
    // * 3 = 1125 bytes of JSON. The bare record already holds the 14 characters of
    // "sending-device", so the new id gets the missing bytes plus those 14. The length asked for
    // must be a multiple of four.
    Json record = proof;
    const std::size_t bare = write_json(record, JsonForm::compact).size();
    record["device_id"] = std::string(length / 4 * 3 - bare + proof["device_id"].get<std::string>().size(), 'd');
    return proof_header_value(record);
  };
  // Three ways to miss the exact member set: one too many, one too few, and the right number with
  // a wrong name, which a check of the count alone would let through.
  Json fifth = proof;
  fifth["target"] = SERVING;
  Json three = proof;
  three.erase("nonce");
  Json renamed = three;
  renamed["nonces"] = proof["nonce"];
  struct Case {
    std::string label;
    std::optional<std::string> header;
  };
  // The limit is 1500 characters: 1501 is one past it, and 1504 is the next length that whole
  // Base64 groups can have. The space is put into an otherwise valid header, so a decoder that
  // skips blanks would accept it. The JSON cases decode properly and fail on their content.
  const std::vector<Case> cases{
      {"no header", std::nullopt},
      {"empty", ""},
      {"1504 characters", padded_record(1504)},
      {"1501 characters", padded_record(1500) + "A"},
      {"not Base64", "not*base64"},
      {"Base64 with a space inside", proof_header_value(proof).insert(40, " ")},
      {"not JSON", base64_encode("{\"device_id\":")},
      {"an array", base64_encode("[1,2,3,4]")},
      {"a fifth member", proof_header_value(fifth)},
      {"three members", proof_header_value(three)},
      {"a member renamed", proof_header_value(renamed)},
  };
  // The length cases mean something only if the helper hits the limit exactly, so this is checked
  // before they run.
  ASSERT_EQ(padded_record(1500).size(), 1500u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> headers;
    if (c.header) headers.push_back(std::string(PROOF_HEADER) + ": " + *c.header);
    const RawReply reply = exchange(server_->port(), request_text("GET", "/v1/status", headers));
    EXPECT_EQ(reply.status(), 403);
    EXPECT_EQ(reply.body, DENIAL);
  }
  // One count after the loop covers all the cases, since none of them may have reached the
  // service.
  EXPECT_EQ(authorise_calls(), 0u);

  // The longest header that is read goes to the service as it came.
  const RawReply longest = exchange(server_->port(), request_text("GET", "/v1/status",
                                                                  {std::string(PROOF_HEADER) + ": " + padded_record(1500)}));
  EXPECT_EQ(longest.status(), 200);
  ASSERT_EQ(authorise_calls(), 1u);
  // The ids are compared by length after decoding, so a header cut short on its way would show
  // here.
  EXPECT_EQ(service_.calls("/api/network/authorise")[0].json()["device_id"].get<std::string>().size(),
            parse_json(base64_decode(padded_record(1500)))["device_id"].get<std::string>().size());
}

TEST_F(ManagedServerTest, RefusedOrFailedAuthorisationIsDeniedAndTouchesNoFolder) {
  struct Case {
    std::string label;
    int status;
    Json body;
  };
  // Only the JSON value true admits, so 1 and "true" are refused although they look alike. The
  // account ids miss the required form by one character either way, by case, or by being a path of
  // the right length, 3 + 29 = 32.
  const std::vector<Case> cases{
      {"allowed false", 200, {{"allowed", false}, {"account_id", ANN}}},
      {"allowed as 1", 200, {{"allowed", 1}, {"account_id", ANN}}},
      {"allowed as text", 200, {{"allowed", "true"}, {"account_id", ANN}}},
      {"no account id", 200, {{"allowed", true}}},
      {"31-character account", 200, {{"allowed", true}, {"account_id", std::string(31, 'a')}}},
      {"33-character account", 200, {{"allowed", true}, {"account_id", std::string(33, 'a')}}},
      {"upper-case account", 200, {{"allowed", true}, {"account_id", std::string(31, 'a') + "A"}}},
      {"account as a path", 200, {{"allowed", true}, {"account_id", "../" + std::string(29, 'a')}}},
      {"service error", 500, {{"detail", "broken"}}},
      {"not an object", 200, Json::array({true})},
  };
  const Bytes payload(40, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The callback refers to the current case and is replaced at the start of each round, before
    // the next request is sent.
    authorise_with([&](const ServiceCall&) { return json_reply(c.status, c.body); });
    const std::size_t asked = authorise_calls();
    // Both requests are sent while this list is built, before the loop body first runs, so the
    // count to compare with is taken above it.
    for (const RawReply& reply : {get("/v1/status"), put(object_path(payload), payload)}) {
      EXPECT_EQ(reply.status(), 403);
      EXPECT_EQ(reply.body, DENIAL);
      expect_managed_headers(reply);
    }
    // One call for each request: an earlier denial is not remembered and reused.
    EXPECT_EQ(authorise_calls(), asked + 2);
    // Even the account's own folder is missing, so nothing opened a store before the answer was
    // judged.
    EXPECT_TRUE(fs::is_empty(storage_->root()));
  }
}

TEST_F(ManagedServerTest, TheServiceIsAskedAboutTheRequestExactlyAsItArrived) {
  // The helper signs the target with its query, and the 404 in place of a 403 tells that admission
  // came before routing.
  const RawReply query = get("/v1/status?x=1");
  EXPECT_EQ(query.status(), 404) << "authorised with the query, then no such route";
  EXPECT_EQ(query.body, "");
  const Bytes payload(40, 'q');
  EXPECT_EQ(put(object_path(payload), payload).status(), 201);

  // The requests were sent one after the other, so the first call belongs to the GET and the
  // second to the PUT.
  const auto calls = service_.calls("/api/network/authorise");
  ASSERT_EQ(calls.size(), 2u);
  const Json asked_get = calls[0].json();
  EXPECT_EQ(asked_get["target"], SERVING);
  EXPECT_EQ(asked_get["method"], "GET");
  EXPECT_EQ(asked_get["path"], "/v1/status?x=1");
  // A request without a body still has a digest, that of zero bytes.
  EXPECT_EQ(asked_get["digest"], sha256_hex(""));
  EXPECT_EQ(asked_get["device_id"], SENDING);
  // These differ from run to run, so only their presence is checked.
  for (const char* member : {"timestamp", "nonce", "signature"}) EXPECT_TRUE(asked_get.contains(member)) << member;
  EXPECT_EQ(calls[1].json()["method"], "PUT");
  EXPECT_EQ(calls[1].json()["path"], object_path(payload));
  EXPECT_EQ(calls[1].json()["digest"], sha256_hex(payload));
}

TEST_F(ManagedServerTest, PutsThatFailTheirFramingAre400WithoutACall) {
  const Bytes payload(40, 'f');
  const std::string target = object_path(payload);
  // One well-formed proof serves all the cases, even those with another target. That works because
  // the framing is judged before the service is asked, which the zero count at the end confirms.
  const std::string proof = proof_header("PUT", target, payload);
  struct Case {
    std::string label;
    std::string request;
    bool close_early = false;
  };
  // The chunk size 28 is hexadecimal for the 40 payload bytes, so that chunked body is itself well
  // formed. The empty Transfer-Encoding comes with a correct length, so the mere presence of the
  // header refuses it. 27 bytes is one below the smallest accepted body, and the oversized case
  // sends no body because its stated length is enough. Pieces count the empty one before the first
  // slash: "/v1/objects/ID" has four.
  const std::vector<Case> cases{
      {"Transfer-Encoding", request_text("PUT", target, {proof, "Transfer-Encoding: chunked"}, "28\r\n" + payload + "\r\n0\r\n\r\n")},
      {"empty Transfer-Encoding", request_text("PUT", target, {proof, "Transfer-Encoding:", "Content-Length: 40"}, payload)},
      {"length not a number", request_text("PUT", target, {proof, "Content-Length: forty"}, payload)},
      {"negative length", request_text("PUT", target, {proof, "Content-Length: -40"}, payload)},
      {"no length", request_text("PUT", target, {proof})},
      {"27 bytes", request_text("PUT", "/v1/objects/" + sha256_hex(Bytes(27, 's')), {proof, "Content-Length: 27"}, Bytes(27, 's'))},
      {"over the largest object", request_text("PUT", target, {proof, "Content-Length: " + std::to_string(MAX_OBJECT + 1)})},
      {"short body", request_text("PUT", target, {proof, "Content-Length: 40"}, payload.substr(0, 20)), true},
      {"three pieces", request_text("PUT", "/v1/objects", {proof, "Content-Length: 40"}, payload)},
      {"five pieces", request_text("PUT", target + "/x", {proof, "Content-Length: 40"}, payload)},
      {"another version", request_text("PUT", "/v2/objects/" + sha256_hex(payload), {proof, "Content-Length: 40"}, payload)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(server_->port());
    connection.send(c.request);
    // The server has been promised 40 bytes and got 20. Ending the sending side lets it see that
    // no more will come, while the reply can still be read.
    if (c.close_early) connection.finish_sending();
    const RawReply reply = connection.reply();
    EXPECT_EQ(reply.status(), 400);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(authorise_calls(), 0u);
  EXPECT_TRUE(fs::is_empty(storage_->root()));
}

TEST_F(ManagedServerTest, PutsAreAnsweredByWhatTheAccountStoreDoes) {
  const Bytes payload(40, 'o');
  // A snapshot's name need not be the digest of its bytes, unlike an object's, so this one can be
  // offered twice with different contents.
  const std::string snapshot = "/v1/snapshots/" + std::string(64, '5');
  struct Case {
    std::string label;
    std::string target;
    Bytes body;
    int status;
    std::string answer;
  };
  // The order matters, as all cases share one store: the second repeats the first, and the
  // conflict needs the snapshot stored just before it. "digest differs" uses a well-formed id, so
  // only the comparison with the payload can refuse it.
  const std::vector<Case> cases{
      {"new object", object_path(payload), payload, 201, "{}"},
      {"the same again", object_path(payload), payload, 201, "{}"},
      {"new snapshot", snapshot, Bytes(30, 's'), 201, "{}"},
      {"other bytes under the name", snapshot, Bytes(30, 't'), 409, ""},
      {"digest differs", "/v1/objects/" + std::string(64, 'e'), payload, 400, ""},
      {"invalid kind", "/v1/object/" + sha256_hex(payload), payload, 400, ""},
      {"upper-case id", "/v1/snapshots/" + std::string(64, 'E'), payload, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RawReply reply = put(c.target, c.body);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.body, c.answer);
    expect_managed_headers(reply);
  }
  EXPECT_EQ(read_text(storage_->root() / ANN / "objects" / sha256_hex(payload)), payload);
  // The refused second upload left the first bytes in place.
  EXPECT_EQ(read_text(storage_->root() / ANN / "snapshots" / std::string(64, '5')), Bytes(30, 's'));

  // The store holds 40 + 30 = 70 bytes, so the quota becomes 97 and a 28-byte object would make
  // 98, one too many. The limit is set on the account's store, which is the same object the server
  // writes through.
  storage_->account(ANN)->set_quota(storage_->used() + 27);
  const Bytes more(28, 'm');
  EXPECT_EQ(put(object_path(more), more).status(), 507);
}

TEST_F(ManagedServerTest, OneQuotaOverTwoAccountsRefusesEitherWith507) {
  // Set before either account is opened, because a store takes over the storage's limits when it
  // is created.
  storage_->set_quota(120);
  storage_->account(ANN)->put("snapshots", std::string(64, 'a'), Bytes(60, 'a'));
  storage_->account(BOB)->put("snapshots", std::string(64, 'b'), Bytes(50, 'b'));
  // 60 + 50 + 28 = 138 is over 120, though either account alone would have room, at 88 and 78
  // bytes. Only a total over both accounts refuses these.
  const Bytes small(28, 'n');
  for (const std::string& account : {ANN, BOB}) {
    SCOPED_TRACE(account);
    authorise_as(account);
    const RawReply reply = put(object_path(small), small);
    EXPECT_EQ(reply.status(), 507);
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(ManagedServerTest, StatusIsTheSameForEveryAccountWhileObjectsStayInTheirOwn) {
  const Bytes anns(40, 'a');
  EXPECT_EQ(put(object_path(anns), anns).status(), 201);
  storage_->account(BOB)->put("snapshots", std::string(64, 'b'), Bytes(50, 'b'));
  const std::string status = get("/v1/status").body;
  // 40 bytes of one account and 50 of the other: the status reports the whole storage, not the
  // share of the account asking.
  EXPECT_EQ(status, "{\"id\": \"" + peer_identity(SERVING) + "\", \"used\": 90, \"quota\": 67108864}");
  EXPECT_EQ(get("/v1/snapshots").body, "[]");
  EXPECT_EQ(get(object_path(anns)).body, anns);

  // Only the service's answer changes. The same device with the same kind of proof is now led to
  // the other account's folder.
  authorise_as(BOB);
  EXPECT_EQ(get("/v1/status").body, status);
  EXPECT_EQ(get("/v1/snapshots").body, "[\"" + std::string(64, 'b') + "\"]");
  // The request is admitted and then finds nothing in its own account, so the answer is the one
  // for any unknown object and does not tell that it exists elsewhere.
  const RawReply elsewhere = get(object_path(anns));
  EXPECT_EQ(elsewhere.status(), 404) << "another account's object";
  EXPECT_EQ(elsewhere.body, "");
  // An upper-case id, another version and trailing slashes. A GET answers a malformed target with
  // 404, where a PUT gives 400.
  for (const std::string& target : std::vector<std::string>{"/v1/objects/" + std::string(64, 'B'),
                                                             "/v2/snapshots/" + std::string(64, 'b'),
                                                             "/v1/snapshots/" + std::string(64, 'b') + "/", "/v1/status/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status(), 404);
  }
  EXPECT_EQ(get("/v1/snapshots/" + std::string(64, 'b')).body, Bytes(50, 'b'));
}

TEST(ManagedServerOptionsTest, PlainListenersOnlyOnLoopbackAndTlsOnlyWithBothFiles) {
  TempDir folder;
  const TlsFiles files = write_tls_identity(make_tls_identity(), folder.path());
  auto storage = std::make_shared<ManagedStorage>(folder / "managed-storage", MiB, 0);
  StandInService service([](const ServiceCall&) { return json_reply(200, {{"allowed", true}, {"account_id", ANN}}); });
  auto membership = service.membership(SERVING);
  struct Case {
    ManagedServerOptions options;
    std::string message;
  };
  const std::vector<Case> cases{
      {{.host = "0.0.0.0"}, "Managed network storage requires HTTPS"},
      {{.host = "localhost"}, "Managed network storage requires HTTPS"},
      {{.host = "0.0.0.0", .certfile = files.cert}, "Managed network storage requires HTTPS"},
      {{.certfile = files.cert}, "Both certificate and key are required"},
      {{.keyfile = files.key}, "Both certificate and key are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " for " + c.options.host);
    EXPECT_EQ(message_of<InvalidInput>([&] { make_managed_server(storage, membership, c.options); }), c.message);
  }

  // With both files the loopback server speaks TLS, and a managed client trusting it gets through.
  auto server = make_managed_server(storage, membership, {.certfile = files.cert, .keyfile = files.key});
  std::thread serving([&] { server->serve(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port());
  ManagedClient client(url, SERVING, service.membership(SENDING), read_text(files.cert));
  const Bytes payload(64, 't');
  EXPECT_NO_THROW(client.put("objects", sha256_hex(payload), payload));
  EXPECT_EQ(client.status()["id"], peer_identity(SERVING));
  // Trusts a certificate of another identity, so the TLS connection fails. The client reports this
  // with the same text as a denial.
  ManagedClient untrusting(url, SERVING, service.membership(SENDING), make_tls_identity().cert_pem);
  EXPECT_EQ(message_of<PeerError>([&] { untrusting.status(); }), "Managed peer access denied or unavailable");
  server->close();
  serving.join();
}

// A peer of the test's own that answers every request as told and keeps what it was sent.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(HttpResponse response) : response_(std::move(response)) {
    // Built in the body, after response_ is set, since the handler reads it. The thread starts
    // only once the server exists.
    server_ = std::make_unique<HttpServer>(HttpServerOptions{}, [this](HttpRequest& request) {
      // The body is taken off the connection even though it is not kept; otherwise its bytes would
      // be read as the start of the next request on a reused connection.
      request.read_body(std::stoul(request.header("Content-Length").value_or("0")));
      std::lock_guard guard(mutex_);
      proof_ = request.header(PROOF_HEADER);
      authorization_ = request.header("Authorization");
      content_type_ = request.header("Content-Type");
      return response_;
    });
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~AnsweringPeer() {
    server_->close();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Guards the three fields below, which the server's thread overwrites on each request; a test
  // takes it before reading them.
  std::mutex mutex_;
  std::optional<std::string> proof_, authorization_, content_type_;

 private:
  HttpResponse response_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST(ManagedClientTest, DescribesItselfAndKeepsTheClientsAddressRules) {
  // Answers 404 to everything, as signing a proof needs only the membership's own key and no word
  // from the service.
  StandInService service([](const ServiceCall&) { return json_reply(404, Json::object()); });
  auto membership = service.membership(SENDING);
  const ManagedClient plain("http://127.0.0.1:8471", "target-device", membership);
  EXPECT_EQ(plain.id(), peer_identity("target-device"));
  EXPECT_EQ(plain.token(), "");
  // Without a certificate the member is written as null rather than left out. Compact text also
  // fixes the member order.
  EXPECT_EQ(write_json(plain.describe(), JsonForm::compact),
            R"({"url":"http://127.0.0.1:8471","device_id":"target-device","ca_pem":null,"protocol":"managed-v1"})");
  const std::string pem = make_tls_identity().cert_pem;
  const ManagedClient secure("https://127.0.0.1:8471", "target-device", membership, pem);
  EXPECT_EQ(secure.describe()["ca_pem"], pem);

  const std::string refusal = "Peers require http://127.0.0.1:PORT or HTTPS with an explicit trusted certificate";
  // The accepted form is exact: a trailing slash, a host name, a missing port and a user part are
  // each refused, and so is HTTPS when no certificate is given.
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:8471/", "http://localhost:8471", "http://127.0.0.1",
                                                          "https://127.0.0.1:8471", "http://user@127.0.0.1:8471"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(message_of<InvalidInput>([&] { ManagedClient(url, "target-device", membership); }), refusal);
  }
  // The opposite mismatch has a message of its own: a certificate with nothing to apply it to.
  EXPECT_EQ(message_of<InvalidInput>([&] { ManagedClient("http://127.0.0.1:8471", "target-device", membership, pem); }),
            "TLS trust cannot be used with HTTP");
}

TEST(ManagedClientTest, SignsEachRequestInsteadOfSendingAToken) {
  StandInService service([](const ServiceCall&) { return json_reply(404, Json::object()); });
  AnsweringPeer peer(reply(200, "stored"));
  ManagedClient client(peer.url(), "target-device", service.membership(SENDING));
  EXPECT_EQ(client.request("/v1/snapshots/x", BytesView("body bytes")), "stored");
  std::lock_guard guard(peer.mutex_);
  // The header must be absent altogether; an empty one would fail here as well.
  EXPECT_FALSE(peer.authorization_);
  EXPECT_EQ(peer.content_type_, "application/octet-stream");
  ASSERT_TRUE(peer.proof_);
  const Json proof = parse_json(base64_decode(*peer.proof_));
  EXPECT_EQ(proof["device_id"], SENDING);
  EXPECT_EQ(proof["signature"].get<std::string>().size(), 88u);
  // No more than the four members, since the server denies a record with a fifth.
  EXPECT_EQ(proof.size(), 4u);
}

// The signed requests go through the client's one pool and reuse its kept connection.
TEST(ManagedClientTest, SignedRequestsReuseTheClientsKeptConnection) {
  StandInService service([](const ServiceCall&) { return json_reply(404, Json::object()); });
  AnsweringPeer peer(reply(200, "stored"));
  ManagedClient client(peer.url(), "target-device", service.membership(SENDING));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("/v1/snapshots/x", BytesView("body bytes")), "stored");
  // Three requests over one connection: a client that opened a new one for each would count three
  // of both.
  EXPECT_EQ(client.connection_counters().requests, 3u);
  EXPECT_EQ(client.connection_counters().connections, 1u);
}

TEST(ManagedClientTest, EveryRefusalOrFailureIsAFailedPeer) {
  StandInService service([](const ServiceCall&) { return json_reply(404, Json::object()); });
  const std::string denied = "Managed peer access denied or unavailable";
  struct Case {
    std::string label;
    HttpResponse answer;
    std::string message;
  };
  // Each answer must surface as a PeerError, so callers handle one type. Refusals share a single
  // message, while a redirect and an oversized body are named. The redirect points to a port where
  // nothing is expected, and its message shows that it was not followed.
  const std::vector<Case> cases{
      {"403", reply(403, DENIAL), denied},
      {"404", reply(404), denied},
      {"500", reply(500), denied},
      {"redirect", reply(302, {}, {{"Location", "http://127.0.0.1:1/v1/status"}}), "Peer redirects are not allowed"},
      {"oversized", reply(200, Bytes(MAX_OBJECT + 1, 'x')), "Oversized peer response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AnsweringPeer peer(c.answer);
    ManagedClient client(peer.url(), "target-device", service.membership(SENDING));
    EXPECT_EQ(message_of<PeerError>([&] { client.request("/v1/snapshots"); }), c.message);
  }
  // The limit itself is allowed; the case above was one byte longer.
  AnsweringPeer largest(reply(200, Bytes(MAX_OBJECT, 'x')));
  EXPECT_EQ(ManagedClient(largest.url(), "t", service.membership(SENDING)).request("/v1/x").size(),
            static_cast<std::size_t>(MAX_OBJECT));
  // A free port has no listener, so the connection fails, and this reads the same as a refusal by
  // a live peer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  ManagedClient nobody(closed, "target-device", service.membership(SENDING));
  EXPECT_EQ(message_of<PeerError>([&] { nobody.status(); }), denied);
}

// --- with the real membership service ---

TEST(ManagedTransportServiceTest, AClientPutsAndGetsThroughTheDirectServerAsTheServiceAuthorises) {
  ServiceProcess service;
  const std::string account = service.create_account("ann@example.org");
  // The full enrolment is kept for this device because the test needs the account id; for the
  // other one the membership is enough.
  const Enrolment laptop_enrolment = service.enrolment("ann@example.org", "Laptop");
  EXPECT_EQ(laptop_enrolment.account_id, account);
  const auto laptop = laptop_enrolment.membership(service.origin());
  const auto study = service.enrol("ann@example.org", "Study PC");

  TempDir folder;
  auto storage = std::make_shared<ManagedStorage>(folder / "managed-storage", 64 * MiB, 0);
  // The two memberships have different parts: the laptop's signs the client's requests, and the
  // study's is what the server uses to ask the service about them.
  auto server = make_managed_server(storage, study);
  std::thread serving([&] { server->serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  ManagedClient client(url, study->device_id(), laptop);

  const Bytes chunk(5000, 'c');
  const std::string snapshot(64, '7');
  client.put("objects", sha256_hex(chunk), chunk);
  client.put("snapshots", snapshot, Bytes(100, 'm'));
  EXPECT_EQ(client.get("objects", sha256_hex(chunk)), chunk);
  EXPECT_EQ(client.snapshots(), std::vector<std::string>{snapshot});
  const Json status = client.status();
  EXPECT_EQ(status["id"], peer_identity(study->device_id()));
  // The 5000 bytes of the object and the 100 of the snapshot.
  EXPECT_EQ(status["used"], 5100);
  // The folder carries the account id the service returned, which shows that the account comes
  // from the authorisation and not from the client.
  EXPECT_EQ(read_text(folder / "managed-storage" / account / "objects" / sha256_hex(chunk)), chunk);

  // The service refuses a proof addressed to another device, and the same proof twice.
  ManagedClient misaddressed(url, laptop->device_id(), laptop);
  EXPECT_EQ(message_of<PeerError>([&] { misaddressed.snapshots(); }), "Managed peer access denied or unavailable");
  // Sent by hand, because the client signs each request anew and could not repeat a header. The
  // first 200 proves the header valid, so the 403 that follows can only come from its second use.
  const std::string header = std::string(PROOF_HEADER) + ": " +
                             proof_header_value(laptop->proof(study->device_id(), "GET", "/v1/snapshots"));
  EXPECT_EQ(exchange(server->port(), request_text("GET", "/v1/snapshots", {header})).status(), 200);
  const RawReply replayed = exchange(server->port(), request_text("GET", "/v1/snapshots", {header}));
  EXPECT_EQ(replayed.status(), 403);
  EXPECT_EQ(replayed.body, DENIAL);

  // Without the service nothing is admitted.
  service.stop();
  // The object is still on disk and was served before, so the failure comes from the missing
  // authorisation alone.
  EXPECT_EQ(message_of<PeerError>([&] { client.get("objects", sha256_hex(chunk)); }),
            "Managed peer access denied or unavailable");
  server->close();
  serving.join();
}

}  // namespace
}  // namespace zelvo::testing
