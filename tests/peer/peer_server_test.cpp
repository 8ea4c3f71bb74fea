/*
 * Drives a peer's HTTP server over real loopback sockets, mostly with hand-built request text, and
 * checks the exact replies as well as the files the store ends up with. The server runs in the
 * test process, so a test can change the quota or edit the store's directory directly and then see
 * what the next request answers. The fixture tests share one running peer per test through small
 * GET and PUT helpers. The listener tests call make_server directly where construction has to
 * fail, and the TLS and load tests use ServedPeer, which ties a store, a server and its serving
 * thread together and shuts them down in order.
 */
#include "peer/peer_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "support/peer_fixture.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Nothing is added on the caller's behalf, so malformed requests can be built. A missing
// authorization leaves the header out, while an empty string sends the header with an empty value.
// A body gets no Content-Length unless the caller passes one, which lets tests announce a length
// that differs from what they send.
std::string request_text(const std::string& method, const std::string& target,
                         const std::optional<std::string>& authorization,
                         const std::vector<std::string>& extra_headers = {},
                         const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (authorization) text += "Authorization: " + *authorization + "\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  return text + "\r\n" + body;
}

// The announced length is taken from the body, so a refusal of such a request comes from its path,
// size or content and not from a wrong length.
std::string put_text(const std::string& target, const std::string& authorization, const Bytes& body) {
  return request_text("PUT", target, authorization,
                      {"Content-Length: " + std::to_string(body.size())}, body);
}

std::string upper_case(std::string text) {
  // The cast through unsigned char matters because std::toupper has undefined behaviour for
  // negative values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class PeerServerTest : public ::testing::Test {
 protected:
  PeerServerTest() : peers_(PeerFixtureOptions{.count = 1}) {}

  std::uint16_t port() const { return peers_.port(0); }
  Store& store() const { return peers_.store(0); }
  // The token is read from the store at each call, so requests carry the one the server compares
  // against.
  std::string bearer() const { return "Bearer " + store().token(); }
  RawReply get(const std::string& target) {
    return exchange(port(), request_text("GET", target, bearer()));
  }
  RawReply put(const std::string& kind, const std::string& id, const Bytes& body) {
    return exchange(port(), put_text("/v1/" + kind + "/" + id, bearer(), body));
  }

  PeerFixture peers_;
};

// The whole list is compared, so an extra header, a missing one or a changed order fails as well
// as a wrong value. Content-Length is checked against the body actually received, which makes it
// "0" for the empty error replies.
void expect_headers(const RawReply& reply, const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", content_type},
      {"Content-Length", std::to_string(reply.body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  EXPECT_EQ(reply.headers, expected);
}

TEST_F(PeerServerTest, StatusAnswersWithHttp10AndExactHeadersAndBody) {
  // Storing 30 bytes straight into the store, without a request, gives a known "used" value. The
  // quota of 67108864 expected below is the fixture's 64 MiB.
  store().put("snapshots", std::string(64, 'a'), Bytes(30, 's'));
  RawReply reply = get("/v1/status");
  // Thirteen characters cover the version, the code and the space after it, so the reason phrase
  // is left free.
  EXPECT_EQ(reply.status_line.substr(0, 13), "HTTP/1.0 200 ");
  expect_headers(reply, "application/json");
  EXPECT_EQ(reply.body, "{\"id\": \"" + store().id() + "\", \"used\": 30, \"quota\": 67108864}");
  // The new limit has to show in the next reply, which rules out a status computed once at
  // start-up.
  store().set_quota(1000);
  EXPECT_EQ(get("/v1/status").body, "{\"id\": \"" + store().id() + "\", \"used\": 30, \"quota\": 1000}");
}

TEST_F(PeerServerTest, GetRoutesAnswerByTokenPathAndStoredObjects) {
  Bytes payload(100, 'g');
  std::string id = sha256_hex(payload);
  store().put("objects", id, payload);
  std::string token = store().token();
  // This differs from the real token in its last character only and has the same length, so a
  // comparison that stops early or checks just the length would accept it. The choice between "0"
  // and "1" guarantees a difference.
  std::string wrong_token = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  const std::string unauthorized = "{\"error\":\"Unauthorized\"}";
  // The token is checked before the route: an unknown path without a token gets 401, not 404. The
  // scheme is matched exactly, including its case and the single space. Unknown routes, unknown
  // kinds and ids in the wrong form get an empty 404, as does a valid id that is stored under the
  // other kind. A doubled leading slash is still accepted.
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/v1/no-such-route", std::nullopt, 401, "application/json", unauthorized},
      {"/v1/status", "bearer " + token, 401, "application/json", unauthorized},
      {"/v1/status", "Bearer  " + token, 401, "application/json", unauthorized},
      {"/v1/status", "Basic " + token, 401, "application/json", unauthorized},
      {"/v1/status", "Bearer " + wrong_token, 401, "application/json", unauthorized},
      {"/v1/status", "Bearer " + token + "x", 401, "application/json", unauthorized},
      {"/v1/status", "", 401, "application/json", unauthorized},
      {"/v1/objects/" + id, token, 401, "application/json", unauthorized},
      {"/v1/status?x=1", "Bearer " + token, 404, "application/json", ""},
      {"/v1/snapshots/", "Bearer " + token, 404, "application/json", ""},
      {"/v1/objects/" + upper_case(id), "Bearer " + token, 404, "application/json", ""},
      {"/v2/objects/" + id, "Bearer " + token, 404, "application/json", ""},
      {"/v1/object/" + id, "Bearer " + token, 404, "application/json", ""},
      {"/v1/objects/" + id + "/", "Bearer " + token, 404, "application/json", ""},
      {"/v1/objects/%61" + id.substr(1), "Bearer " + token, 404, "application/json", ""},
      {"/v1/objects/" + std::string(64, 'e'), "Bearer " + token, 404, "application/json", ""},
      {"/v1/snapshots/" + id, "Bearer " + token, 404, "application/json", ""},
      {"/v1/objects/" + id, "Bearer " + token, 200, "application/octet-stream", payload},
      {"//v1/objects/" + id, "Bearer " + token, 200, "application/octet-stream", payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with " + c.authorization.value_or("no Authorization"));
    RawReply reply = exchange(port(), request_text("GET", c.target, c.authorization));
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.body, c.body);
    expect_headers(reply, c.content_type);
  }
}

// Objects are read whole into a buffer of the file's size, whatever that size.
TEST_F(PeerServerTest, ObjectReadsReturnTheStoredFileExactly) {
  // The sizes cover both ends of the accepted range and one that runs just past a whole MiB, where
  // a reader working in fixed blocks could lose the tail.
  for (std::int64_t size : {MIN_OBJECT, MiB + MIN_OBJECT, MAX_OBJECT}) {
    SCOPED_TRACE(size);
    Bytes payload = random_bytes(static_cast<std::size_t>(size));
    std::string id = sha256_hex(payload);
    ASSERT_EQ(put("objects", id, payload).status(), 201);
    RawReply read = get("/v1/objects/" + id);
    EXPECT_EQ(read.status(), 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
    EXPECT_TRUE(read.body == payload);
    expect_headers(read, "application/octet-stream");
  }
  std::string id(64, 'd');
  // The empty file is written directly because a PUT this small is refused with 413. Reading
  // therefore has no lower size limit even though uploading does.
  write_text(store().path("snapshots", id), "");
  RawReply empty = get("/v1/snapshots/" + id);
  EXPECT_EQ(empty.status(), 200) << "a file of any size is served as it is";
  EXPECT_EQ(empty.body, "");
}

TEST_F(PeerServerTest, StatusCountsWhatChangedOnDiskSinceTheLastRequest) {
  Bytes payload(80, 's');
  std::string id = sha256_hex(payload);
  ASSERT_EQ(put("objects", id, payload).status(), 201);
  // Each call sends a fresh status request, so every expectation below sees the disk as it is at
  // that moment.
  auto used = [&] { return parse_json(get("/v1/status").body)["used"].get<std::int64_t>(); };
  EXPECT_EQ(used(), 80);
  // A file whose name is no valid id still takes up space and is counted: 80 + 7 = 87.
  write_text(store().root() / "objects" / "foreign", std::string(7, 'f'));
  EXPECT_EQ(used(), 87);
  // Deleting the object behind the server's back leaves just the 7 foreign bytes, so usage cannot
  // be a running total of uploads.
  fs::remove(store().path("objects", id));
  EXPECT_EQ(used(), 7);
}

TEST_F(PeerServerTest, OtherMethodsAreNotImplemented) {
  // The path and token are valid for a GET, so the method alone causes the 501.
  for (const std::string method : {"HEAD", "POST", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawReply reply = exchange(port(), request_text(method, "/v1/status", bearer()));
    EXPECT_EQ(reply.status(), 501);
  }
}

TEST_F(PeerServerTest, PutAnswersByPathHeadersSizeAndContent) {
  Bytes payload(64, 'p');
  std::string id = sha256_hex(payload);
  // This is a well-formed id that does not match the payload's digest. It is refused for an object
  // but accepted for a snapshot, whose id is not checked against its content.
  std::string other(64, 'f');
  auto with_length = [](std::size_t length) { return "Content-Length: " + std::to_string(length); };
  // The first case breaks two rules and gets 401, so the token is judged before the size. A bad
  // path is 400 here, where a GET would answer 404. A missing Content-Length counts as a size
  // error, 413, while a chunked body is 400 even though it is well formed: its chunk size 40 is
  // hexadecimal for the 64 payload bytes. The cases share one store, and the accepted ones come
  // last.
  struct Case {
    std::string label;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no token, too small", request_text("PUT", "/v1/objects/" + id, std::nullopt, {with_length(27)}), 401,
       "{\"error\":\"Unauthorized\"}"},
      {"three pieces", put_text("/v1/objects", bearer(), payload), 400, ""},
      {"five pieces", put_text("/v1/objects/" + id + "/x", bearer(), payload), 400, ""},
      {"other version", put_text("/v2/objects/" + id, bearer(), payload), 400, ""},
      {"query string", put_text("/v1/objects/" + id + "?x", bearer(), payload), 400, ""},
      {"kind object", put_text("/v1/object/" + id, bearer(), payload), 400, ""},
      {"upper-case id", put_text("/v1/objects/" + upper_case(id), bearer(), payload), 400, ""},
      {"chunked", request_text("PUT", "/v1/objects/" + id, bearer(), {"Transfer-Encoding: chunked"},
                               "40\r\n" + payload + "\r\n0\r\n\r\n"),
       400, ""},
      {"no length", request_text("PUT", "/v1/objects/" + id, bearer()), 413, ""},
      {"27 bytes", put_text("/v1/objects/" + id, bearer(), Bytes(27, 'p')), 413, ""},
      {"digest mismatch", put_text("/v1/objects/" + other, bearer(), payload), 400, ""},
      {"snapshot of any digest", put_text("/v1/snapshots/" + other, bearer(), payload), 201, "{}"},
      {"object", put_text("/v1/objects/" + id, bearer(), payload), 201, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawReply reply = exchange(port(), c.request);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.body, c.body);
    expect_headers(reply, "application/json");
  }
  // The reply alone does not prove what was written, so the files are read back. The refused
  // digest mismatch must have left no file under the id it claimed.
  EXPECT_EQ(read_file(store().path("objects", id)), payload);
  EXPECT_EQ(read_file(store().path("snapshots", other)), payload);
  EXPECT_FALSE(fs::exists(store().path("objects", other)));
}

TEST_F(PeerServerTest, OversizedPutIsRefusedBeforeItsBodyIsRead) {
  // No body follows the headers and the connection stays open: an answer can only come
  // from a server that does not wait for the body.
  for (std::int64_t length : {std::int64_t{27}, MAX_OBJECT + 1}) {
    // The lengths lie one byte below the smallest accepted size and one byte above the largest, so
    // both limits are tested at their edge.
    SCOPED_TRACE(length);
    RawConnection connection(port());
    connection.send(request_text("PUT", "/v1/snapshots/" + std::string(64, 'a'), bearer(),
                                 {"Content-Length: " + std::to_string(length)}));
    RawReply reply = connection.reply();
    EXPECT_EQ(reply.status(), 413);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(store().used(), 0);
}

TEST_F(PeerServerTest, BodyShorterThanItsLengthIsRefused) {
  RawConnection connection(port());
  // A length of 28 passes the size check, so the request gets as far as reading its body, which
  // then ends 8 bytes early.
  connection.send(request_text("PUT", "/v1/snapshots/" + std::string(64, 'a'), bearer(),
                               {"Content-Length: 28"}, Bytes(20, 'b')));
  // Ending the sending side tells the server that no more bytes will come. Otherwise it could go
  // on waiting for the missing 8 until a timeout.
  connection.finish_sending();
  EXPECT_EQ(connection.reply().status(), 400);
  EXPECT_EQ(store().used(), 0);
}

// Snapshots are used because their id is not tied to their content. For an object, different bytes
// under the same id would already fail the digest check with 400 and never reach the conflict.
TEST_F(PeerServerTest, StoredObjectsAreImmutableThroughTheProtocol) {
  std::string id(64, 'c');
  Bytes first(40, '1');
  EXPECT_EQ(put("snapshots", id, first).status(), 201);
  // Repeating an upload with identical bytes succeeds again, so a client that missed the first
  // answer can simply retry.
  EXPECT_EQ(put("snapshots", id, first).status(), 201);
  RawReply conflict = put("snapshots", id, Bytes(40, '2'));
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.body, "");
  RawReply read = get("/v1/snapshots/" + id);
  EXPECT_EQ(read.status(), 200);
  EXPECT_EQ(read.body, first);
}

TEST_F(PeerServerTest, FullStoreAnswers507ButAcceptsIdenticalRePuts) {
  // With a quota of 100, the first 60 bytes fit and a second 60 would make 120, hence 507. Sending
  // the first snapshot again needs no new space and still gets 201.
  store().set_quota(100);
  Bytes kept(60, 'k');
  EXPECT_EQ(put("snapshots", std::string(64, 'a'), kept).status(), 201);
  EXPECT_EQ(put("snapshots", std::string(64, 'b'), Bytes(60, 'n')).status(), 507);
  EXPECT_EQ(put("snapshots", std::string(64, 'a'), kept).status(), 201);
  store().set_quota(MiB);
  // The quota is now ample, so the reserve alone must cause the refusal. It is set 1 GiB above the
  // current free space, a margin that holds even if other programs free some disk space meanwhile.
  store().set_reserve(free_space(store().root()) + GiB);
  EXPECT_EQ(put("snapshots", std::string(64, 'b'), Bytes(60, 'n')).status(), 507);
  EXPECT_EQ(store().used(), 60);
}

TEST_F(PeerServerTest, CatalogueListsStoredSnapshotIdsInOrder) {
  EXPECT_EQ(get("/v1/snapshots").body, "[]");
  fs::path snapshots = store().root() / "snapshots";
  // The files are created in the order c, a, b, so a listing in creation order would not pass.
  for (char c : {'c', 'a', 'b'}) write_text(snapshots / std::string(64, c), std::string(30, c));
  // None of the next four files may appear: a pending name, an upper-case name and a plain text
  // file are not valid snapshot ids, and the last has a valid id but lies among the objects.
  write_text(snapshots / (std::string(64, 'd') + ".pending"), "partial");
  write_text(snapshots / upper_case(std::string(64, 'e')), "foreign");
  write_text(snapshots / "notes.txt", "foreign");
  write_text(store().root() / "objects" / std::string(64, 'f'), std::string(30, 'f'));
  RawReply reply = get("/v1/snapshots");
  EXPECT_EQ(reply.status(), 200);
  expect_headers(reply, "application/json");
  EXPECT_EQ(reply.body, "[\"" + std::string(64, 'a') + "\", \"" + std::string(64, 'b') + "\", \"" +
                            std::string(64, 'c') + "\"]");
}

TEST_F(PeerServerTest, UnlistableStoreDropsTheConnectionAndKeepsServing) {
  // Both requests below need to list this directory, status to add up the usage and the catalogue
  // to name the snapshots.
  fs::remove_all(store().root() / "snapshots");
  for (const std::string target : {"/v1/status", "/v1/snapshots"}) {
    SCOPED_TRACE(target);
    RawConnection connection(port());
    connection.send(request_text("GET", target, bearer()));
    // The connection closes without a single byte, so the client sees a broken exchange and not an
    // error reply it could take for an answer.
    EXPECT_EQ(connection.receive_all(), "");
  }
  // The failure stays with the requests that hit it. Looking up an object does not need the
  // missing directory and gets its normal 404.
  EXPECT_EQ(get("/v1/objects/" + std::string(64, 'a')).status(), 404);
}

TEST(PeerServerListener, RefusesNetworkListenersWithoutCompleteTls) {
  TempDir folder;
  auto store = std::make_shared<Store>(folder / "store", std::string(32, 't'), 0, 0);
  // Neither file is ever created. The expected messages therefore also show that the arguments are
  // judged before any file is opened, since an unreadable certificate raises IoError instead.
  fs::path cert = folder / "peer.crt";
  fs::path key = folder / "peer.key";
  const std::string network = "Network listeners require TLS certificate and key";
  const std::string both = "Provide both TLS certificate and key";
  struct Case {
    std::string host;
    std::optional<fs::path> certfile;
    std::optional<fs::path> keyfile;
    std::string message;
  } cases[] = {
      {"0.0.0.0", std::nullopt, std::nullopt, network},
      {"localhost", std::nullopt, std::nullopt, network},
      {"127.0.0.2", std::nullopt, std::nullopt, network},
      {"0.0.0.0", cert, std::nullopt, network},
      {"127.0.0.1", cert, std::nullopt, both},
      {"127.0.0.1", std::nullopt, key, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    try {
      make_server(store, {.port = 0, .host = c.host, .certfile = c.certfile, .keyfile = c.keyfile});
      // Reached only when make_server returns, so a case that is wrongly accepted fails here and
      // does not pass unnoticed.
      ADD_FAILURE() << "expected a refusal";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A peer on loopback built with the given options, served until the object goes.
class ServedPeer {
 public:
  // The store gets a quota of 1 MiB and no reserve. The thread starts inside the initialiser list
  // and uses the server at once, so the server must already be built by then.
  ServedPeer(const fs::path& folder, const PeerServerOptions& options)
      : store_(std::make_shared<Store>(folder / "store", std::string(32, 't'), MiB, 0)),
        server_(make_server(store_, options)),
        serving_([this] { server_->serve(); }) {}
  ~ServedPeer() { close(); }
  // The order matters: stop() lets serve() return, without which join() would block forever, and
  // the server is closed once its thread has ended. A test may call this itself before the
  // destructor does, and the joinable check keeps the second call from joining twice.
  void close() {
    server_->stop();
    if (serving_.joinable()) serving_.join();
    server_->close();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::uint16_t port() const { return server_->port(); }
  const Store& store() const { return *store_; }
  std::string bearer() const { return "Bearer " + store_->token(); }
  // Tests call this while the serving thread is running, and also after close(), which works
  // because the server object lives as long as this one.
  HttpServerLoad load() const { return server_->load(); }

 private:
  std::shared_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  // Members are initialised in the order of their declaration, so the thread has to stay last,
  // after the server it runs.
  std::thread serving_;
};

TEST(PeerServerListener, ServesTlsOnLoopbackWithFilesReadUpFront) {
  TempDir folder;
  TlsIdentity identity = make_tls_identity();
  TlsFiles files = write_tls_identity(identity, folder.path());
  ServedPeer peer(folder.path(), {.certfile = files.cert, .keyfile = files.key});
  // With both files gone before the first connection, a handshake can succeed only from what was
  // loaded at construction.
  fs::remove(files.cert);
  fs::remove(files.key);

  // The client trusts just the generated certificate, so a successful request also shows that the
  // server presents that one.
  HttpClient client({.ca_pem = identity.cert_pem});
  HttpReply reply = client.send({"GET", peer.url("/v1/status"), {{"Authorization", "Bearer " + peer.store().token()}}, {}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"id\": \"" + peer.store().id() + "\", \"used\": 0, \"quota\": 1048576}");
  // TLS does not replace the token: the same request without an Authorization header is still
  // refused.
  EXPECT_EQ(client.send({"GET", peer.url("/v1/status"), {}, {}}).status, 401);

  RawReply plain = exchange(peer.port(), request_text("GET", "/v1/status", "Bearer " + peer.store().token()));
  EXPECT_FALSE(plain.answered()) << "no plain HTTP answer on a TLS listener";
}

TEST(PeerServerListener, UnusableCertificateOrKeyFailsAtConstruction) {
  TempDir folder;
  auto store = std::make_shared<Store>(folder / "store", std::string(32, 't'), 0, 0);
  // The two identities are each valid and differ only in belonging to separate keys. Their file
  // name prefixes keep one from overwriting the other in the shared folder.
  TlsFiles first = write_tls_identity(make_tls_identity(), folder.path(), "first");
  TlsFiles second = write_tls_identity(make_tls_identity(), folder.path(), "second");
  write_text(folder / "garbage.pem", "not a certificate");
  struct Case {
    std::string label;
    fs::path cert;
    fs::path key;
  } cases[] = {
      {"mismatched key", first.cert, second.key},
      {"missing certificate", folder / "absent.crt", first.key},
      {"garbage certificate", folder / "garbage.pem", first.key},
      {"garbage key", first.cert, folder / "garbage.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The error must come from make_server itself, so a bad setup shows at start-up and not at a
    // client's first handshake.
    EXPECT_THROW(make_server(store, {.certfile = c.cert, .keyfile = c.key}), IoError);
  }
}

TEST(PeerServerListener, PortZeroBindsAFreePortAndClosingRefusesConnections) {
  PeerFixture peers(2);
  EXPECT_NE(peers.port(0), 0);
  EXPECT_NE(peers.port(0), peers.port(1));
  // Connecting first proves that the port was open, so the refusal after going offline is really
  // caused by the shutdown.
  RawConnection before(peers.port(0));
  EXPECT_TRUE(before.connected());
  peers.take_offline(0);
  EXPECT_FALSE(peers.online(0));
  EXPECT_FALSE(RawConnection(peers.port(0)).connected());
  EXPECT_EQ(exchange(peers.port(1), request_text("GET", "/v1/status", "Bearer " + peers.token(1))).status(), 200);
}

TEST_F(PeerServerTest, ConcurrentWritersNeverPassTheQuota) {
  constexpr int writers = 40;
  constexpr int fitting = 10;
  constexpr std::size_t size = 50;
  // The quota is 10 * 50 = 500 bytes while the 40 writers bring 2000. If checking for room and
  // storing were not one step, two writers could both claim the last 50 bytes.
  store().set_quota(fitting * size);
  std::atomic<int> stored = 0, full = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    // The index is captured by value because the loop changes it while the threads run. It makes
    // each payload, and so each id, distinct; equal payloads would count as repeats and get 201
    // without using space.
    threads.emplace_back([&, i] {
      Bytes payload(size, static_cast<char>('A' + i));
      int status = put("objects", sha256_hex(payload), payload).status();
      if (status == 201) ++stored;
      if (status == 507) ++full;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored, fitting);
  // Together the two counts make 40, so every writer must have received either 201 or 507 and no
  // connection was dropped.
  EXPECT_EQ(full, writers - fitting);
  EXPECT_EQ(store().used(), fitting * static_cast<std::int64_t>(size));
}

TEST_F(PeerServerTest, ManySimultaneousConnectionsAreAllAnswered) {
  constexpr int count = 200;
  std::vector<std::unique_ptr<RawConnection>> connections;
  std::string request = request_text("GET", "/v1/status", bearer());
  std::size_t half = request.size() / 2;
  // Every connection is open with half a request before any request is complete.
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(connections.back()->connected());
    connections.back()->send(request.substr(0, half));
  }
  // The second halves are sent only now, so a server that handled one connection at a time to its
  // end would be stuck on the first one.
  for (auto& connection : connections) connection->send(request.substr(half));
  int answered = 0;
  for (auto& connection : connections) answered += connection->reply().status() == 200;
  EXPECT_EQ(answered, count);
}

TEST_F(PeerServerTest, SilentClientsDoNotHoldUpOthers) {
  // Three clients stall at different stages: one sends nothing, one stops within its headers and
  // one sends 7 of its 100 body bytes. All stay open while the requests below are made.
  RawConnection silent(port());
  RawConnection half_sent(port());
  half_sent.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawConnection slow_body(port());
  slow_body.send(request_text("PUT", "/v1/snapshots/" + std::string(64, 'a'), bearer(),
                              {"Content-Length: 100"}, "partial"));
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(get("/v1/status").status(), 200);
  EXPECT_EQ(put("snapshots", std::string(64, 'b'), Bytes(30, 'b')).status(), 201);
}

// The files are put in place directly, since a PUT over the limit would be refused. An oversized
// file is answered like a missing one, with an empty 404.
TEST_F(PeerServerTest, StoredFilesLargerThanAnyObjectAreNotRead) {
  struct Case {
    std::string name;
    std::int64_t size;
    int status;
  };
  const Case cases[] = {
      {"largest object", MAX_OBJECT, 200},
      {"one byte larger", MAX_OBJECT + 1, 404},
      {"far larger, sparse", 256 * MiB, 404},
  };
  fs::path snapshots = store().root() / "snapshots";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = random_hex(32);
    {
      // The inner block closes the stream, and so flushes its one byte, before the file is
      // resized. Growing the file then fills it with zeros without writing hundreds of megabytes.
      std::ofstream file(snapshots / id, std::ios::binary);
      file << 'f';
    }
    fs::resize_file(snapshots / id, static_cast<std::uintmax_t>(c.size));
    RawReply reply = get("/v1/snapshots/" + id);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.body.size(), c.status == 200 ? static_cast<std::size_t>(c.size) : 0u);
    fs::remove(snapshots / id);
  }
}

// The process's resident memory in bytes.
std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152 bytes: the label's six
    // characters are cut off, and std::stoll skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  // A system without this file fails the test here, so a reading of zero cannot pass for low
  // memory use.
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

int status_code(const ServedPeer& peer) {
  return exchange(peer.port(), request_text("GET", "/v1/status", peer.bearer())).status();
}

// Uploads announcing the largest object and then sending a byte now and then: each holds
// memory for what it sent, not for what it announced, and is answered at the body's deadline
// while its client is still sending; a well-behaved client is served throughout.
TEST(PeerServerLoad, SlowUploadsHoldLittleMemoryAndEndAtTheirDeadline) {
  constexpr int UPLOADS = 32;
  constexpr auto TRICKLE = std::chrono::milliseconds(100);
  // The load lasts longer than the 800 ms body timeout set below, and bytes arrive every 100 ms or
  // so. A deadline that started again with each byte would never expire and would leave the
  // uploads unanswered.
  constexpr auto LOAD = std::chrono::milliseconds(1800);
  constexpr std::int64_t MOST_GROWTH = 64 * MiB;  // the announced bodies would take 256 MiB
  TempDir folder;
  PeerServerOptions options;
  options.limits.body_timeout = std::chrono::milliseconds(800);
  ServedPeer peer(folder.path(), options);
  // Server and clients share this process, so the growth measured from here includes both.
  std::int64_t resident_before = resident_bytes();
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < UPLOADS; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(peer.port()));
    uploads.back()->send(request_text("PUT", "/v1/snapshots/" + random_hex(32), peer.bearer(),
                                      {"Content-Length: " + std::to_string(MAX_OBJECT)}, "x"));
  }
  std::int64_t most_growth = 0;
  std::size_t most_body_bytes = 0;
  int status_asked = 0, status_answered = 0;
  auto until = std::chrono::steady_clock::now() + LOAD;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& upload : uploads) upload->send("x");
    most_growth = std::max(most_growth, resident_bytes() - resident_before);
    most_body_bytes = std::max(most_body_bytes, peer.load().body_bytes);
    ++status_asked;
    // Each round also makes an ordinary request, so a server tied up by the slow uploads would
    // fall behind in this count.
    status_answered += status_code(peer) == 200;
    std::this_thread::sleep_for(TRICKLE);
  }
  EXPECT_LT(most_growth, MOST_GROWTH);
  // The limit is 32 MiB / 4 = 8 MiB for all uploads together, or 256 KiB each, far below what each
  // one announced.
  EXPECT_LT(most_body_bytes, static_cast<std::size_t>(UPLOADS) * MiB / 4);
  EXPECT_EQ(status_answered, status_asked);
  // Answered already: the reply is there without waiting for the connection to time out.
  int refused = 0;
  for (auto& upload : uploads) refused += upload->reply().status() == 400;
  EXPECT_EQ(refused, UPLOADS);
  EXPECT_TRUE(peer.store().used() == 0) << "nothing was stored";
  // Ending the uploads must also give back what was counted for their bodies, or the figure would
  // creep up over time.
  EXPECT_EQ(peer.load().body_bytes, 0u);
}

// Far more idle connections than the cap: the server keeps no more than the cap, drops the
// idle ones to make room, and a well-behaved client is served every time.
TEST(PeerServerLoad, IdleConnectionsPastTheCapLeaveStatusRequestsAnswered) {
  constexpr int IDLE = 400;
  constexpr std::size_t CAP = 16;
  TempDir folder;
  PeerServerOptions options;
  options.limits.max_connections = CAP;
  ServedPeer peer(folder.path(), options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::size_t most_connections = 0;
  int status_asked = 0, status_answered = 0;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<RawConnection>(peer.port()));
    // The text stops in the middle of a header name, so none of these requests ever becomes
    // complete.
    idle.back()->send("GET /v1/status HTTP/1.1\r\nX");
    most_connections = std::max(most_connections, peer.load().connections);
    // True for i = 39, 79 and so on up to 399, which makes ten status requests. From the first one
    // on, more clients have connected than the cap allows, so it needs a place freed by an idle
    // connection.
    if (i % 40 == 39) {
      ++status_asked;
      status_answered += status_code(peer) == 200;
    }
  }
  EXPECT_LE(most_connections, CAP);
  EXPECT_EQ(status_answered, status_asked);
  EXPECT_EQ(status_asked, IDLE / 40);
}

// An upload still arriving when its server closes is cut short and stores nothing, so once
// close() has returned nothing writes into the store any more.
TEST(PeerServerLoad, CloseCutsUploadsInProgressAndStoresNothing) {
  TempDir folder;
  ServedPeer peer(folder.path(), {});
  RawConnection upload(peer.port());
  Bytes payload(1000, 'u');
  // The first 300 bytes hold all the headers but only the start of the 1000-byte body, so the
  // server is left waiting for the rest.
  upload.send(put_text("/v1/objects/" + sha256_hex(payload), peer.bearer(), payload).substr(0, 300));
  // Waits up to 200 * 5 ms = 1 s for the server to take the connection. Closing earlier could end
  // the test before any upload was in progress.
  for (int i = 0; i < 200 && peer.load().connections == 0; ++i) std::this_thread::sleep_for(5ms);
  auto closing = std::chrono::steady_clock::now();
  peer.close();
  // The client neither sends more nor hangs up, so a close() that waited for the upload to finish
  // would exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_EQ(peer.load().connections, 0u);
  EXPECT_EQ(upload.reply().status(), 400);
  // The directory must be completely empty, which also rules out a partly written file under a
  // temporary name.
  EXPECT_TRUE(fs::is_empty(folder / "store" / "objects"));
}

}  // namespace
}  // namespace zelvo::testing
