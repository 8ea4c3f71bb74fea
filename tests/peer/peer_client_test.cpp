#include "peer/peer_client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "support/peer_fixture.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackListener;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* TRANSPORT_REFUSED =
    "Peers require http://127.0.0.1:PORT or HTTPS with an explicit trusted certificate";
constexpr const char* UNAVAILABLE = "Peer unavailable or request rejected";

const std::string PEER_ID(64, 'a');
const std::string OTHER_ID(64, 'b');

HttpResponse answer(int status, Bytes body = {}, std::vector<HttpHeader> headers = {}) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// A peer that misbehaves as the test says: a real HttpServer on 127.0.0.1 with a handler.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(HttpHandler handler) : server_({}, std::move(handler)), serving_([this] { server_.serve(); }) {}
  ~ScriptedPeer() {
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  Client client() const { return Client(url(), "peer-token", PEER_ID); }

 private:
  HttpServer server_;
  std::thread serving_;
};

// A store behind the real protocol server, over TLS with the given certificate files.
class TlsPeer {
 public:
  explicit TlsPeer(const testing::TlsFiles& files)
      : store_(std::make_shared<Store>(folder_ / "store", random_hex(32), 64 * MiB, 0)),
        server_(make_server(store_, tls_options(files))),
        serving_([this] { server_->serve(); }) {}
  ~TlsPeer() {
    server_->stop();
    serving_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  Client client(const std::string& anchor) const { return Client(url(), store_->token(), store_->id(), anchor); }

 private:
  static PeerServerOptions tls_options(const testing::TlsFiles& files) {
    PeerServerOptions options;
    options.certfile = files.cert;
    options.keyfile = files.key;
    return options;
  }

  TempDir folder_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// Runs the call and returns the PeerError it raised; a call that succeeds fails the test.
template <typename Call>
PeerError peer_error_of(Call call) {
  try {
    call();
  } catch (const PeerError& error) {
    return error;
  }
  ADD_FAILURE() << "no PeerError was raised";
  return PeerError("");
}

template <typename Call>
std::string invalid_input_of(Call call) {
  try {
    call();
  } catch (const InvalidInput& error) {
    return error.what();
  }
  return "<no InvalidInput>";
}

const std::string& anchor_pem() {
  static const std::string pem = testing::make_tls_identity().cert_pem;
  return pem;
}

TEST(ClientConstructionTest, AcceptsLoopbackHttpAndAnchoredHttps) {
  struct Case {
    std::string url;
    std::string ca_pem;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8080", ""},
                                         {"HTTP://127.0.0.1:1", ""},
                                         {"http://127.0.0.1:65535", ""},
                                         {"https://10.0.0.5:9443", anchor_pem()},
                                         {"HTTPS://Peer.Example:443", anchor_pem()},
                                         {"https://[fd00::5]:9443", anchor_pem()}}) {
    SCOPED_TRACE(c.url);
    Client client(c.url, "token", PEER_ID, c.ca_pem);
    EXPECT_EQ(client.url(), c.url);
    EXPECT_EQ(client.token(), "token");
    EXPECT_EQ(client.id(), PEER_ID);
    EXPECT_EQ(client.ca_pem(), c.ca_pem);
  }
}

TEST(ClientConstructionTest, RefusesUnacceptableAddressesInOrder) {
  struct Case {
    std::string url;
    std::string ca_pem;
    std::string peer_id;
    std::string message;
  };
  const std::string& pem = anchor_pem();
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080/v1", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://localhost:8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://user@127.0.0.1:8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://user:secret@127.0.0.1:8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080?x=1", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080?", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080#top", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:0", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:70000", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:99999999999999999999", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:80a", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:+80", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:80:81", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1 :8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"http://10.0.0.1:8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"ftp://127.0.0.1:21", "", PEER_ID, TRANSPORT_REFUSED},
      {"127.0.0.1:8080", "", PEER_ID, TRANSPORT_REFUSED},
      {"https://10.0.0.5:9443", "", PEER_ID, TRANSPORT_REFUSED},
      {"https://:9443", pem, PEER_ID, TRANSPORT_REFUSED},
      {"https://10.0.0.5:9443/", pem, PEER_ID, TRANSPORT_REFUSED},
      {"http://localhost:8080", pem, PEER_ID, TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080/", "", "not an id", TRANSPORT_REFUSED},
      {"http://127.0.0.1:8080", pem, PEER_ID, "TLS trust cannot be used with HTTP"},
      {"http://127.0.0.1:8080", pem, "not an id", "TLS trust cannot be used with HTTP"},
      {"http://127.0.0.1:8080", "", "not an id", "Invalid peer identity"},
      {"http://127.0.0.1:8080", "", std::string(64, 'A'), "Invalid peer identity"},
      {"http://127.0.0.1:8080", "", std::string(63, 'a'), "Invalid peer identity"},
      {"https://10.0.0.5:9443", pem, "", "Invalid peer identity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_input_of([&] { Client(c.url, "token", c.peer_id, c.ca_pem); }), c.message)
        << c.url << " / " << c.peer_id;
  }
}

TEST(ClientConstructionTest, AnAnchorWithoutACertificateIsAnIoError) {
  std::string key_only = testing::make_tls_identity().key_pem;
  for (const std::string& pem : {std::string("not a certificate"), key_only,
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    EXPECT_THROW(Client("https://10.0.0.5:9443", "token", PEER_ID, pem), IoError) << pem;
  }
}

TEST(ClientDescriptorTest, DescribesInOrderAndRebuildsTheSameClient) {
  struct Case {
    std::string url;
    std::string ca_pem;
    std::vector<std::string> members;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8080", "", {"url", "token", "peer_id"}},
                                         {"https://10.0.0.5:9443", anchor_pem(), {"url", "token", "peer_id", "ca_pem"}}}) {
    Json descriptor = Client(c.url, "tok", PEER_ID, c.ca_pem).describe();
    std::vector<std::string> members;
    for (const auto& [name, value] : descriptor.items()) members.push_back(name);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(descriptor["url"], c.url);
    EXPECT_EQ(descriptor["token"], "tok");
    EXPECT_EQ(descriptor["peer_id"], PEER_ID);
    EXPECT_EQ(Client::from_descriptor(descriptor)->describe(), descriptor);
  }
  Json with_empty_anchor = {{"url", "http://127.0.0.1:8080"}, {"token", "t"}, {"peer_id", PEER_ID}, {"ca_pem", ""}};
  EXPECT_FALSE(Client::from_descriptor(with_empty_anchor)->describe().contains("ca_pem"));
}

TEST(ClientDescriptorTest, RefusesAnythingButTheFourTextMembers) {
  Json good = {{"url", "http://127.0.0.1:8080"}, {"token", "t"}, {"peer_id", PEER_ID}};
  auto without = [&](const char* member) {
    Json d = good;
    d.erase(member);
    return d;
  };
  auto with = [&](const char* member, Json value) {
    Json d = good;
    d[member] = std::move(value);
    return d;
  };
  const std::vector<Json> refused = {
      Json::array({good}), Json("http://127.0.0.1:8080"), Json(nullptr),
      without("url"), without("token"), without("peer_id"),
      with("device_id", "d"), with("protocol", "managed-v1"),
      with("token", 5), with("peer_id", nullptr), with("url", Json::array()), with("ca_pem", nullptr),
  };
  for (const auto& descriptor : refused) {
    EXPECT_THROW(Client::from_descriptor(descriptor), InvalidInput) << descriptor.dump();
  }
}

TEST(ClientTest, StoresReadsAndListsOnARealPeer) {
  testing::PeerFixture peers(1);
  ClientPtr client = Client::from_descriptor(peers.descriptor(0));
  Json status = client->status();
  EXPECT_EQ(status["id"], peers.store(0).id());
  EXPECT_EQ(status["used"], 0);

  Bytes chunk = random_bytes(5000);
  std::string chunk_id = sha256_hex(chunk);
  client->put("objects", chunk_id, chunk);
  client->put("objects", chunk_id, chunk);  // already held: still verified, still fine
  EXPECT_EQ(client->get("objects", chunk_id), chunk);

  std::string snapshot_id = random_hex(32);
  client->put("snapshots", snapshot_id, Bytes(100, 's'));
  EXPECT_EQ(client->snapshots(), std::vector<std::string>{snapshot_id});
  EXPECT_EQ(client->status()["used"], 5100);
}

// One client keeps its connections to its peer: the requests of an operation reuse them,
// and requests from several threads at once open at most one connection (on an anchored peer
// one TLS handshake) per thread.
TEST(ClientTest, TheRequestsOfAnOperationReuseTheClientsKeptConnections) {
  TempDir folder;
  const testing::TlsIdentity identity = testing::make_tls_identity();
  TlsPeer anchored_peer(testing::write_tls_identity(identity, folder.path()));
  testing::PeerFixture plain_peer(1);
  struct Case {
    const char* name;
    ClientPtr client;
  };
  const std::vector<Case> cases = {{"plain", Client::from_descriptor(plain_peer.descriptor(0))},
                                   {"over TLS", std::make_shared<Client>(anchored_peer.client(identity.cert_pem))}};
  constexpr int threads = 4;
  constexpr int rounds = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes chunk = random_bytes(5000);
    const std::string chunk_id = sha256_hex(chunk);
    c.client->status();
    c.client->put("objects", chunk_id, chunk);  // the upload and its read-back
    EXPECT_EQ(c.client->get("objects", chunk_id), chunk);
    EXPECT_EQ(c.client->connection_counters().requests, 4u);
    EXPECT_EQ(c.client->connection_counters().connections, 1u);

    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          if (c.client->get("objects", chunk_id) != chunk) ++wrong;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(c.client->connection_counters().requests, 4u + threads * rounds);
    EXPECT_LE(c.client->connection_counters().connections, static_cast<std::uint64_t>(threads));
  }
}

TEST(ClientTest, LetsThePeerJudgeNamesOnUpload) {
  testing::PeerFixture peers(1);
  ClientPtr client = Client::from_descriptor(peers.descriptor(0));
  Bytes payload(100, 'x');
  for (const auto& name : std::vector<std::pair<std::string, std::string>>{
           {"other", sha256_hex(payload)}, {"objects", "ABC"}, {"objects", OTHER_ID}}) {
    const auto& [kind, id] = name;
    EXPECT_EQ(std::string(peer_error_of([&] { client->put(name.first, name.second, payload); }).what()),
              UNAVAILABLE)
        << kind << id;
  }
  EXPECT_TRUE(client->snapshots().empty());
}

TEST(ClientTest, SendsTheTokenAndContentTypeAndAPlainOneMebibyteUpload) {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> seen;  // by method
  Bytes stored;
  ScriptedPeer peer([&](HttpRequest& request) {
    std::lock_guard lock(mutex);
    auto& headers = seen[request.method()];
    for (const char* name : {"Authorization", "Content-Type", "Content-Length", "Expect", "Transfer-Encoding"}) {
      headers[name] = request.header(name);
    }
    if (request.method() == "GET") return answer(200, stored);
    stored = request.read_body(std::stoul(request.header("Content-Length").value_or("0"))).value_or("");
    return answer(201, "{}");
  });
  Bytes payload = random_bytes(static_cast<std::size_t>(MiB));
  peer.client().put("snapshots", OTHER_ID, payload);
  EXPECT_TRUE(stored == payload);
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(seen[method]["Authorization"], "Bearer peer-token");
    EXPECT_EQ(seen[method]["Content-Type"], "application/octet-stream");
    EXPECT_EQ(seen[method]["Expect"], std::nullopt);
    EXPECT_EQ(seen[method]["Transfer-Encoding"], std::nullopt);
  }
  EXPECT_EQ(seen["PUT"]["Content-Length"], std::to_string(MiB));
}

TEST(ClientTest, RefusesRedirectsWithoutFollowingThem) {
  int followed = 0;
  ScriptedPeer peer([&](HttpRequest& request) {
    if (!request.target().starts_with("/elsewhere")) return answer(307, "", {{"Location", "/elsewhere"}});
    ++followed;
    return answer(200, "[]");
  });
  Client client = peer.client();
  for (auto call : std::vector<std::function<void()>>{
           [&] { client.status(); }, [&] { client.snapshots(); }, [&] { client.get("snapshots", OTHER_ID); },
           [&] { client.put("snapshots", OTHER_ID, Bytes(100, 'p')); }}) {
    EXPECT_STREQ(peer_error_of(call).what(), "Peer redirects are not allowed");
  }
  EXPECT_EQ(followed, 0);
}

TEST(ClientTest, ChecksThePeersIdentity) {
  struct Case {
    Bytes body;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"id": ")" + PEER_ID + R"(", "used": 7, "quota": 9})", ""},
      {R"({"id": ")" + OTHER_ID + R"(", "used": 0, "quota": 9})", "Peer identity changed"},
      {R"({"used": 0, "quota": 9})", "Peer identity changed"},
      {R"({"id": 5})", "Peer identity changed"},
      {R"({"id": ")" + std::string(64, 'A') + R"("})", "Peer identity changed"},
      {"[]", "Invalid peer status"},
      {R"(")" + PEER_ID + R"(")", "Invalid peer status"},
      {"<html>hello</html>", "Invalid peer status"},
      {"", "Invalid peer status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedPeer peer([&](HttpRequest&) { return answer(200, c.body); });
    if (c.message.empty()) {
      EXPECT_EQ(peer.client().status()["used"], 7);
    } else {
      EXPECT_EQ(peer_error_of([&] { peer.client().status(); }).what(), c.message);
    }
  }
}

TEST(ClientTest, ChecksObjectDigestsButNotSnapshotBytes) {
  Bytes chunk = random_bytes(3000);
  std::string chunk_id = sha256_hex(chunk);
  Bytes altered = chunk;
  altered[1234] = static_cast<char>(altered[1234] ^ 0x01);
  ScriptedPeer peer([&](HttpRequest&) { return answer(200, altered); });
  Client client = peer.client();
  EXPECT_STREQ(peer_error_of([&] { client.get("objects", chunk_id); }).what(), "Peer returned a damaged object");
  EXPECT_EQ(client.get("snapshots", chunk_id), altered);
}

TEST(ClientTest, UploadFailsWhenTheReadBackDiffers) {
  Bytes payload = random_bytes(500);
  ScriptedPeer peer([&](HttpRequest& request) {
    if (request.method() == "PUT") return answer(201, "{}");
    Bytes other = payload;
    other.back() = static_cast<char>(other.back() ^ 0x40);
    return answer(200, other);
  });
  EXPECT_STREQ(peer_error_of([&] { peer.client().put("snapshots", OTHER_ID, payload); }).what(),
               "Stored object did not verify");
}

TEST(ClientTest, BoundsEveryAnswerToTheLargestObject) {
  for (std::int64_t size : {MAX_OBJECT, MAX_OBJECT + 1}) {
    SCOPED_TRACE(size);
    Bytes body(static_cast<std::size_t>(size), 'm');
    ScriptedPeer peer([&](HttpRequest&) { return answer(200, body); });
    if (size == MAX_OBJECT) {
      EXPECT_TRUE(peer.client().get("snapshots", OTHER_ID) == body);
    } else {
      EXPECT_STREQ(peer_error_of([&] { peer.client().get("snapshots", OTHER_ID); }).what(), "Oversized peer response");
    }
  }
}

TEST(ClientTest, AcceptsOnlyCataloguesOfIdentifiers) {
  struct Case {
    Bytes body;
    bool valid;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"[]", true, {}},
      {"[\"" + OTHER_ID + "\", \"" + PEER_ID + "\"]", true, {OTHER_ID, PEER_ID}},
      {"[\"" + std::string(64, 'A') + "\"]", false, {}},
      {"[\"" + PEER_ID + "\", 1]", false, {}},
      {"[[\"" + PEER_ID + "\"]]", false, {}},
      {"[\"" + PEER_ID + ".pending\"]", false, {}},
      {"{\"ids\": []}", false, {}},
      {"\"" + PEER_ID + "\"", false, {}},
      {"[\"" + PEER_ID, false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedPeer peer([&](HttpRequest&) { return answer(200, c.body); });
    if (c.valid) {
      EXPECT_EQ(peer.client().snapshots(), c.ids);
    } else {
      EXPECT_STREQ(peer_error_of([&] { peer.client().snapshots(); }).what(), "Invalid snapshot catalogue");
    }
  }
}

TEST(ClientTest, RefusalsAndOutagesArePeerErrorsWithTheirCause) {
  for (int status : {400, 401, 404, 409, 413, 500, 507, 304}) {
    SCOPED_TRACE(status);
    ScriptedPeer peer([&](HttpRequest&) { return answer(status); });
    PeerError error = peer_error_of([&] { peer.client().snapshots(); });
    EXPECT_STREQ(error.what(), UNAVAILABLE);
    EXPECT_EQ(error.cause(), "HTTP status " + std::to_string(status));
  }
  testing::PeerFixture peers(1);
  ClientPtr client = Client::from_descriptor(peers.descriptor(0));
  peers.take_offline(0);
  PeerError offline = peer_error_of([&] { client->status(); });
  EXPECT_STREQ(offline.what(), UNAVAILABLE);
  EXPECT_FALSE(offline.cause().empty());
}

TEST(ClientTest, RefusesBadObjectNamesBeforeAnyTraffic) {
  int requests = 0;
  ScriptedPeer peer([&](HttpRequest&) {
    ++requests;
    return answer(200);
  });
  Client client = peer.client();
  for (const auto& name : std::vector<std::pair<std::string, std::string>>{
           {"object", PEER_ID}, {"Objects", PEER_ID}, {"", PEER_ID}, {"objects", std::string(64, 'A')},
           {"snapshots", PEER_ID.substr(1)}, {"snapshots", "../" + PEER_ID.substr(3)}, {"objects", ""}}) {
    EXPECT_EQ(invalid_input_of([&] { client.get(name.first, name.second); }), "Invalid object identifier")
        << name.first << "/" << name.second;
  }
  EXPECT_EQ(requests, 0);
}

TEST(ClientTest, CutsOffALoopbackPeerThatDoesNotAnswer) {
  LoopbackListener peer;  // never accepts: the connection opens and nothing answers
  Client client(peer.url(), "token", PEER_ID);
  EXPECT_STREQ(peer_error_of([&] { client.status(); }).what(), UNAVAILABLE);
}

TEST(ClientTest, IgnoresProxySettingsInTheEnvironment) {
  LoopbackListener dead_proxy;
  ScopedEnv env({{"http_proxy", dead_proxy.url()}, {"HTTP_PROXY", dead_proxy.url()},
                 {"https_proxy", dead_proxy.url()}, {"HTTPS_PROXY", dead_proxy.url()},
                 {"ALL_PROXY", dead_proxy.url()}, {"all_proxy", dead_proxy.url()},
                 {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  testing::PeerFixture peers(1);
  EXPECT_EQ(Client::from_descriptor(peers.descriptor(0))->status()["id"], peers.store(0).id());
}

// A variant that replaces the transport, as the managed clients do.
class RecordingVariant : public Client {
 public:
  explicit RecordingVariant(std::map<std::string, Bytes> answers)
      : Client(IdentityOnly{}, PEER_ID, "relay://device"), answers_(std::move(answers)) {}
  Bytes request(const std::string& path, std::optional<BytesView> data) override {
    calls.push_back((data ? "PUT " : "GET ") + path);
    return answers_[path];
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, Bytes> answers_;
};

TEST(ClientVariantTest, InheritsEveryCheckAndReachesThePeerOnlyThroughRequest) {
  Bytes chunk(64, 'c');
  std::string chunk_id = sha256_hex(chunk);
  RecordingVariant variant({{"/v1/status", R"({"id": ")" + OTHER_ID + R"("})"},
                            {"/v1/snapshots", "[\"" + OTHER_ID + "\"]"},
                            {"/v1/objects/" + chunk_id, chunk}});
  EXPECT_EQ(variant.id(), PEER_ID);
  EXPECT_EQ(variant.url(), "relay://device");
  EXPECT_STREQ(peer_error_of([&] { variant.status(); }).what(), "Peer identity changed");
  EXPECT_EQ(variant.snapshots(), std::vector<std::string>{OTHER_ID});
  variant.put("objects", chunk_id, chunk);
  EXPECT_EQ(variant.calls, (std::vector<std::string>{"GET /v1/status", "GET /v1/snapshots",
                                                     "PUT /v1/objects/" + chunk_id, "GET /v1/objects/" + chunk_id}));
}

// A certificate authority with the extensions strict checking asks for, and a leaf for
// 127.0.0.1 that it signed, with or without key identifiers; made by the openssl tool.
struct SignedLeaf {
  std::string ca_pem;
  testing::TlsFiles leaf;
};

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testing::run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
  return result.out;
}

SignedLeaf make_signed_leaf(const fs::path& folder, bool key_identifiers) {
  testing::write_text(folder / "ca.cnf",
                      "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=Test Anchor\n"
                      "[ext]\nbasicConstraints=critical,CA:TRUE\n"
                      "keyUsage=critical,digitalSignature,keyCertSign,cRLSign\n"
                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n");
  testing::write_text(folder / "leaf.ext",
                      std::string("subjectAltName=IP:127.0.0.1\n") +
                          (key_identifiers ? "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                                           : "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n"));
  auto path = [&](const char* name) { return (folder / name).string(); };
  const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509", "-days", "1", "-config", path("ca.cnf"),
                                 "-keyout", path("ca.key"), "-out", path("ca.crt")};
  ca.insert(ca.begin() + 2, p256.begin(), p256.end());
  openssl(ca);
  std::vector<std::string> request = {"req", "-new", "-subj", "/CN=leaf", "-keyout", path("leaf.key"),
                                      "-out", path("leaf.csr")};
  request.insert(request.begin() + 2, p256.begin(), p256.end());
  openssl(request);
  openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
           "-set_serial", "2", "-days", "1", "-extfile", path("leaf.ext"), "-out", path("leaf.crt")});
  return {testing::read_text(folder / "ca.crt"), {folder / "leaf.crt", folder / "leaf.key"}};
}

TEST(ClientTlsTest, ReachesAPeerByAddressOnlyWhenItsCertificateIsTheAnchor) {
  struct Case {
    std::string name;
    testing::TlsCertOptions options;
    bool other_anchor;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"its own certificate", {}, false, true},
      {"another certificate as the anchor", {}, true, false},
      {"a certificate for another address", {"127.0.0.2", true}, false, false},
      {"a certificate without extensions", {"127.0.0.1", false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    testing::TlsIdentity identity = testing::make_tls_identity(c.options);
    TlsPeer peer(testing::write_tls_identity(identity, folder.path()));
    Client client = peer.client(c.other_anchor ? testing::make_tls_identity().cert_pem : identity.cert_pem);
    if (c.reached) {
      EXPECT_EQ(client.status().size(), 3u);
    } else {
      EXPECT_STREQ(peer_error_of([&] { client.status(); }).what(), UNAVAILABLE);
    }
  }
}

TEST(ClientTlsTest, AppliesStrictCertificateRules) {
#ifdef _WIN32
  GTEST_SKIP() << "the chain is made by the openssl command line, which the Windows build has none of";
#endif
  for (bool key_identifiers : {true, false}) {
    SCOPED_TRACE(key_identifiers ? "leaf with key identifiers" : "leaf without key identifiers");
    TempDir folder;
    SignedLeaf signed_leaf = make_signed_leaf(folder.path(), key_identifiers);
    TlsPeer peer(signed_leaf.leaf);
    Client client = peer.client(signed_leaf.ca_pem);
    if (key_identifiers) {
      EXPECT_EQ(client.status().size(), 3u);
    } else {
      // Lax checking would accept this chain; RFC 5280 requires the authority key identifier.
      PeerError error = peer_error_of([&] { client.status(); });
      EXPECT_STREQ(error.what(), UNAVAILABLE);
      EXPECT_NE(error.cause().find("Authority Key Identifier"), std::string::npos) << error.cause();
    }
  }
}

TEST(ClientTlsTest, NeverConsultsTheSystemTrustStore) {
#ifdef _WIN32
  GTEST_SKIP() << "the chain is made by the openssl command line, which the Windows build has none of";
#endif
  TempDir folder;
  testing::TlsIdentity own = testing::make_tls_identity();
  testing::TlsFiles files = testing::write_tls_identity(own, folder.path());
  // Both places OpenSSL looks by default: a bundle file, and a folder of hash-named files.
  std::string hash = openssl({"x509", "-hash", "-noout", "-in", files.cert.string()});
  fs::create_directory(folder / "certs");
  testing::write_text(folder / "certs" / (hash.substr(0, hash.find('\n')) + ".0"), own.cert_pem);
  ScopedEnv env({{"SSL_CERT_FILE", files.cert.string()}, {"SSL_CERT_DIR", (folder / "certs").string()}});
  TlsPeer peer(files);
  PeerError error = peer_error_of([&] { peer.client(testing::make_tls_identity().cert_pem).status(); });
  EXPECT_STREQ(error.what(), UNAVAILABLE);
}


// Text the JSON parser takes apart but cannot hold (a number beyond double range) is as
// unusable as text that does not parse: the vault must see PeerError and skip the peer.
TEST(ClientTest, BodiesThatOverflowTheParserArePeerErrors) {
  const std::string overflow = "1e999";
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {R"({"id": ")" + PEER_ID + R"(", "used": )" + overflow + "}", "Invalid peer status"},
      {"[" + overflow + "]", "Invalid snapshot catalogue"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    const Bytes& served = body;  // a lambda may not capture a structured binding in every compiler
    ScriptedPeer peer([&](HttpRequest&) { return answer(200, served); });
    Client client = peer.client();
    auto call = [&] {
      if (served.front() == '{') client.status();
      else client.snapshots();
    };
    PeerError error = peer_error_of(call);
    EXPECT_STREQ(error.what(), message);
    EXPECT_NE(error.cause().find("overflow"), std::string::npos) << error.cause();
  }
}

// An upload of kind "objects" is read back and must both hash to its id and equal the
// payload, whatever its size.
TEST(ClientTest, ObjectUploadsVerifyTheReadBackByDigestAndBytes) {
  for (std::size_t size : {std::size_t{500}, static_cast<std::size_t>(MiB)}) {
    SCOPED_TRACE(size);
    Bytes payload = random_bytes(size);
    Bytes other = random_bytes(size);
    Bytes altered = payload;
    altered[size / 2] = static_cast<char>(altered[size / 2] ^ 0x10);
    struct Case {
      const char* peer;
      std::string id;
      const Bytes* returned;
      const char* message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"returns the payload", sha256_hex(payload), &payload, ""},
        {"returns altered bytes", sha256_hex(payload), &altered, "Peer returned a damaged object"},
        {"accepts a payload under a wrong id", sha256_hex(other), &payload, "Peer returned a damaged object"},
        {"returns the object the id names", sha256_hex(other), &other, "Stored object did not verify"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.peer);
      ScriptedPeer peer([&](HttpRequest& request) {
        if (request.method() == "PUT") return answer(201, "{}");
        return answer(200, *c.returned);
      });
      Client client = peer.client();
      if (*c.message == '\0') {
        EXPECT_NO_THROW(client.put("objects", c.id, payload));
      } else {
        EXPECT_STREQ(peer_error_of([&] { client.put("objects", c.id, payload); }).what(), c.message);
      }
    }
  }
}

// The address check reads a URL exactly as the connection will: libcurl refuses the first of
// these outright, and reads the others as another spelling of an address (or a path) than
// the text shows, so none is a peer address.
TEST(ClientConstructionTest, RefusesUrlsTheConnectionWouldReadDifferently) {
  const std::string& pem = anchor_pem();
  struct Case {
    std::string url;
    std::string ca_pem;
  };
  const std::vector<Case> cases = {
      {"http://[127.0.0.1]:8080", ""},   {"http://[127.0.0.1]:8080", pem}, {"http://127.1:8080", ""},
      {"http://0x7f.0.0.1:8080", ""},    {"http://2130706433:8080", ""},   {"http://%31%32%37.0.0.1:8080", ""},
      {"http://127.0.0.1.:8080", ""},    {"http:/127.0.0.1:8080", ""},     {"http:///127.0.0.1:8080", ""},
      {"http://127.0.0.1:8080/.", ""},   {"http://127.0.0.1:08080", ""},   {"http://[::ffff:127.0.0.1]:8080", ""},
      {"https://[fd00::5", pem},         {"https://10.0.0.5:9443#", pem},  {"https://10.0.0.5\\@x:9443", pem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_input_of([&] { Client(c.url, "token", PEER_ID, c.ca_pem); }), TRANSPORT_REFUSED) << c.url;
  }
}

// A token comes from a kit or the agent's secrets; one that cannot travel in a header makes
// that peer unusable, which the vault must see as PeerError like any other peer failure.
TEST(ClientTest, ATokenThatCannotBeSentIsThatPeersFailure) {
  int requests = 0;
  ScriptedPeer peer([&](HttpRequest&) {
    ++requests;
    return answer(200, "[]");
  });
  for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("\rtok"),
                                  std::string("to\0k", 4)}) {
    Client client(peer.url(), token, PEER_ID);
    EXPECT_STREQ(peer_error_of([&] { client.snapshots(); }).what(), UNAVAILABLE);
    EXPECT_STREQ(peer_error_of([&] { client.put("snapshots", OTHER_ID, Bytes(40, 'p')); }).what(), UNAVAILABLE);
  }
  EXPECT_EQ(requests, 0);
}

// A peer that sends a byte now and then never falls silent for a whole timeout, yet the
// request as a whole still ends in a bounded time.
TEST(ClientTest, CutsOffALoopbackPeerThatTricklesItsAnswer) {
  Bytes status = R"({"id": ")" + PEER_ID + R"(", "used": 0, "quota": 1})" + std::string(200, ' ');
  testing::TricklingResponder peer({"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(status.size()) + "\r\n\r\n",
                                    status, 1, std::chrono::milliseconds(500), std::chrono::milliseconds(6000)});
  Client client(peer.url(), "token", PEER_ID);
  auto started = std::chrono::steady_clock::now();
  EXPECT_STREQ(peer_error_of([&] { client.status(); }).what(), UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6000));
}

// Nesting too deep to hold is refused like any body that does not parse.
TEST(ClientTest, DeeplyNestedBodiesArePeerErrors) {
  const std::size_t depth = 200000;
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {std::string(depth, '[') + std::string(depth, ']'), "Invalid snapshot catalogue"},
      {R"({"id": ")" + PEER_ID + R"(", "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}",
       "Invalid peer status"},
  };
  for (const auto& [body, message] : cases) {
    const Bytes& served = body;  // a lambda may not capture a structured binding in every compiler
    ScriptedPeer peer([&](HttpRequest&) { return answer(200, served); });
    Client client = peer.client();
    auto call = [&] {
      if (served.front() == '{') client.status();
      else client.snapshots();
    };
    EXPECT_STREQ(peer_error_of(call).what(), message);
  }
}

}  // namespace
}  // namespace zelvo
