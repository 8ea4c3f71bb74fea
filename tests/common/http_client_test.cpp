#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/http_server.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

HttpResponse answer(int status, Bytes body = {}, std::vector<HttpHeader> headers = {}) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// What the server saw of the requests sent to it.
struct Seen {
  std::mutex mutex;
  int requests = 0;
  std::string method;
  std::string target;
  std::map<std::string, std::optional<std::string>> headers;
  Bytes body;
};

// A real HttpServer on 127.0.0.1 that answers with a handler of the test's choosing.
class ScriptedServer {
 public:
  explicit ScriptedServer(HttpHandler handler, std::optional<testing::TlsFiles> tls = std::nullopt)
      : server_(options(tls), std::move(handler)), scheme_(tls ? "https" : "http"),
        serving_([this] { server_.serve(); }) {}
  ~ScriptedServer() {
    server_.stop();
    serving_.join();
  }
  std::string url(const std::string& path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  static HttpServerOptions options(const std::optional<testing::TlsFiles>& tls) {
    HttpServerOptions options;
    options.methods = {"GET", "PUT", "POST"};
    if (tls) {
      options.certfile = tls->cert;
      options.keyfile = tls->key;
    }
    return options;
  }

  HttpServer server_;
  std::string scheme_;
  std::thread serving_;
};

// Records the request (headers named in `names`, and the body its Content-Length announces),
// then answers 200 with the text "ok".
HttpHandler recording(Seen& seen, std::vector<std::string> names) {
  return [&seen, names](HttpRequest& request) {
    std::lock_guard lock(seen.mutex);
    ++seen.requests;
    seen.method = request.method();
    seen.target = request.target();
    for (const auto& name : names) seen.headers[name] = request.header(name);
    auto length = request.header("Content-Length");
    if (length) seen.body = request.read_body(std::stoul(*length)).value_or("<short body>");
    return answer(200, "ok");
  };
}

int loopback_listener(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Accepts one connection, reads the request, sends `opening` and then nothing more until
// the test ends: a peer that goes silent, before or in the middle of its answer.
class StallingServer {
 public:
  explicit StallingServer(std::string opening) : listener_(loopback_listener(port_)) {
    serving_ = std::thread([this, opening] {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char request[65536];
      (void)recv(connection, request, sizeof request, 0);
      (void)send(connection, opening.data(), opening.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return done_; });
      close(connection);
    });
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
    shutdown(listener_, SHUT_RDWR);  // wakes a pending accept
    serving_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread serving_;
};

// The exchange views the body: the caller keeps it alive until the exchange is sent.
HttpExchange exchange(std::string url, std::string method = "GET", std::optional<BytesView> body = std::nullopt,
                      std::vector<HttpHeader> headers = {}) {
  HttpExchange result;
  result.method = std::move(method);
  result.url = std::move(url);
  result.headers = std::move(headers);
  result.body = body;
  return result;
}

HttpClient plain_client(std::chrono::milliseconds timeout = 2000ms, std::size_t max_body = 8388608) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.max_body = max_body;
  return HttpClient(options);
}

TEST(HttpClientTest, ReturnsEveryAnswerWithItsStatusAndBody) {
  struct Case {
    int status;
    Bytes body;
    bool success;
  };
  for (const auto& c : std::vector<Case>{{200, "fine", true}, {201, "{}", true}, {299, "", true},
                                         {404, "", false}, {500, "broken", false}, {302, "moved", false}}) {
    SCOPED_TRACE(c.status);
    ScriptedServer server([&](HttpRequest&) { return answer(c.status, c.body); });
    HttpReply reply = plain_client().send(exchange(server.url("/thing")));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.is_success(), c.success);
    EXPECT_FALSE(reply.body_exceeded);
  }
}

TEST(HttpClientTest, UploadsCarryAnExactLengthAndNoExpectOrChunking) {
  for (std::string method : {"PUT", "POST"}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{1048576}, std::size_t{3 * 1048576 + 7}}) {
      SCOPED_TRACE(method + " of " + std::to_string(size));
      Seen seen;
      ScriptedServer server(recording(seen, {"Content-Length", "Expect", "Transfer-Encoding"}));
      Bytes body(size, '\0');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
      HttpReply reply = plain_client().send(exchange(server.url("/up"), method, body));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(seen.method, method);
      EXPECT_EQ(seen.headers["Content-Length"], std::to_string(size));
      EXPECT_EQ(seen.headers["Expect"], std::nullopt);
      EXPECT_EQ(seen.headers["Transfer-Encoding"], std::nullopt);
      EXPECT_TRUE(seen.body == body);
    }
  }
}

TEST(HttpClientTest, SendsTheCallersHeadersAndNoInventedContentType) {
  Seen seen;
  ScriptedServer server(recording(seen, {"X-Empty", "X-Token", "Content-Type"}));
  plain_client().send(exchange(server.url("/form?x=1"), "POST", "{}",
                               {{"X-Empty", ""}, {"X-Token", "Bearer abc"}}));
  EXPECT_EQ(seen.target, "/form?x=1");
  EXPECT_EQ(seen.headers["X-Empty"], "");
  EXPECT_EQ(seen.headers["X-Token"], "Bearer abc");
  EXPECT_EQ(seen.headers["Content-Type"], std::nullopt);
  EXPECT_EQ(seen.body, "{}");
}

TEST(HttpClientTest, RefusesMalformedExchangesBeforeSending) {
  Seen seen;
  ScriptedServer server(recording(seen, {}));
  std::vector<HttpExchange> refused = {
      exchange(server.url(), "GET", std::nullopt, {{"X-A", "a\r\nInjected: yes"}}),
      exchange(server.url(), "GET", std::nullopt, {{"X-A", std::string("cut\0short", 9)}}),
      exchange(server.url(), "GET", std::nullopt, {{"Bad Name", "x"}}),
      exchange(server.url(), "GET", std::nullopt, {{"X:Y", "x"}}),
      exchange(server.url(), "GET", std::nullopt, {{"", "x"}}),
      exchange(server.url(), "GET", "body"),
      exchange(server.url("/a") + std::string(1, '\0') + "/b"),
      exchange(server.url(), "DELETE"),
  };
  for (const auto& malformed : refused) {
    EXPECT_THROW(plain_client().send(malformed), InvalidInput);
  }
  EXPECT_EQ(seen.requests, 0);
}

TEST(HttpClientTest, ReportsRedirectsWithoutFollowingThem) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Seen seen;
    ScriptedServer server([&](HttpRequest& request) {
      std::lock_guard lock(seen.mutex);
      ++seen.requests;
      return answer(status, "", {{"Location", "/elsewhere"}});
    });
    HttpReply reply = plain_client().send(exchange(server.url("/start")));
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.location, "/elsewhere");
    EXPECT_TRUE(reply.is_redirect());
    EXPECT_EQ(seen.requests, 1);
  }
}

TEST(HttpReplyTest, IsARedirectOnlyWithARedirectStatusAndALocation) {
  struct Case {
    long status;
    std::string location;
    bool redirect;
  };
  for (const auto& c : std::vector<Case>{{301, "/a", true}, {308, "http://x/", true}, {302, "", false},
                                         {300, "/a", false}, {304, "/a", false}, {200, "/a", false}}) {
    HttpReply reply;
    reply.status = c.status;
    reply.location = c.location;
    EXPECT_EQ(reply.is_redirect(), c.redirect) << c.status << " " << c.location;
  }
}

TEST(HttpClientTest, ReadsAtMostOneByteBeyondTheBodyLimit) {
  constexpr std::size_t limit = 1000;
  struct Case {
    std::size_t sent;
    bool exceeded;
  };
  for (const auto& c : std::vector<Case>{{0, false}, {999, false}, {1000, false}, {1001, true}, {3000000, true}}) {
    SCOPED_TRACE(c.sent);
    Bytes body(c.sent, 'b');
    if (!body.empty()) body[0] = 'a';
    ScriptedServer server([&](HttpRequest&) { return answer(200, body); });
    HttpReply reply = plain_client(2000ms, limit).send(exchange(server.url()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body_exceeded, c.exceeded);
    EXPECT_EQ(reply.body, body.substr(0, limit + 1));
  }
}

TEST(HttpClientTest, FailsWhenThePeerFallsSilent) {
  // Silent from the start, and silent after part of the answer: each wait is bounded.
  for (std::string opening : {"", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(opening);
    StallingServer server(opening);
    try {
      plain_client(300ms).send(exchange(server.url()));
      ADD_FAILURE() << "a silent peer was not cut off";
    } catch (const IoError& error) {
      EXPECT_STREQ(error.what(), "Timed out after 300 ms without data");
    }
  }
}

TEST(HttpClientTest, ARefusedConnectionIsAnIoError) {
  std::uint16_t port = 0;
  close(loopback_listener(port));  // the port is now free and nobody listens on it
  EXPECT_THROW(plain_client().send(exchange("http://127.0.0.1:" + std::to_string(port) + "/")), IoError);
}

TEST(HttpClientTest, IgnoresProxySettingsUnlessAskedToUseThem) {
  std::uint16_t dead_port = 0;
  close(loopback_listener(dead_port));
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead_port);
  ScopedEnv env({{"http_proxy", dead_proxy}, {"HTTP_PROXY", dead_proxy}, {"https_proxy", dead_proxy},
                 {"HTTPS_PROXY", dead_proxy}, {"ALL_PROXY", dead_proxy}, {"all_proxy", dead_proxy},
                 {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  Seen seen;
  ScriptedServer server(recording(seen, {}));

  EXPECT_EQ(plain_client().send(exchange(server.url())).status, 200);
  EXPECT_EQ(seen.requests, 1);

  HttpClientOptions through_proxy;
  through_proxy.use_system_proxy = true;
  EXPECT_THROW(HttpClient(through_proxy).send(exchange(server.url())), IoError);
  EXPECT_EQ(seen.requests, 1);
}

TEST(HttpClientTlsTest, TrustsOnlyWhatTheOptionsName) {
  testing::TempDir folder;
  testing::TlsIdentity identity = testing::make_tls_identity();
  ScriptedServer server([](HttpRequest&) { return answer(200, "secret"); },
                        testing::write_tls_identity(identity, folder.path()));
  auto client_with = [](HttpTrust trust, std::string ca_pem) {
    HttpClientOptions options;
    options.trust = trust;
    options.ca_pem = std::move(ca_pem);
    return HttpClient(options);
  };
  EXPECT_EQ(client_with(HttpTrust::anchor_only, identity.cert_pem).send(exchange(server.url())).body, "secret");
  // No anchor means no HTTPS at all, and the system's roots do not vouch for a stranger.
  EXPECT_THROW(client_with(HttpTrust::anchor_only, "").send(exchange(server.url())), IoError);
  EXPECT_THROW(client_with(HttpTrust::system_roots, "").send(exchange(server.url())), IoError);
  EXPECT_THROW(client_with(HttpTrust::anchor_only, "no certificate here"), IoError);
}

// Slow peers are bounded as a whole, not only between bytes: an exchange must keep up an
// average rate once its grace of two timeouts has passed, however often a byte arrives.
TEST(HttpClientTest, BoundsAnExchangeThatTricklesInsteadOfFallingSilent) {
  struct Case {
    const char* name;
    testing::Trickle trickle;
    std::size_t min_bytes_per_second;
    bool completes;
  };
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: ";
  const Bytes slow_body(200, 's');
  const Bytes steady_body(32768, 'k');  // 1.6 s at 2 KiB every 100 ms, twice the grace
  const std::vector<Case> cases = {
      {"one byte every 150 ms", {head + "200\r\n\r\n", slow_body, 1, 150ms, 3000ms}, 1024, false},
      {"2 KiB every 100 ms above the floor", {head + "32768\r\n\r\n", steady_body, 2048, 100ms, 3000ms}, 1024, true},
      {"2 KiB every 100 ms below the floor", {head + "32768\r\n\r\n", steady_body, 2048, 100ms, 3000ms}, 1048576,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TricklingResponder peer(c.trickle);
    HttpClientOptions options;
    options.timeout = 400ms;
    options.min_bytes_per_second = c.min_bytes_per_second;
    if (c.completes) {
      EXPECT_EQ(HttpClient(options).send(exchange(peer.url() + "/")).body, c.trickle.body);
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    try {
      HttpClient(options).send(exchange(peer.url() + "/"));
      ADD_FAILURE() << "a trickling answer was waited for to its end";
    } catch (const IoError& error) {
      EXPECT_NE(std::string(error.what()).find("bytes per second"), std::string::npos) << error.what();
    }
    // Cut off near the end of the grace, long before the trickle would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.trickle.trickle_for);
  }
}

// What a body sink saw: the blocks in the order they came.
struct Sunk {
  std::vector<Bytes> blocks;
  Bytes joined() const {
    Bytes all;
    for (const auto& block : blocks) all += block;
    return all;
  }
};

HttpExchange sinking(std::string url, Sunk& sunk) {
  HttpExchange result = exchange(std::move(url));
  result.body_sink = [&sunk](BytesView block) { sunk.blocks.emplace_back(block); };
  return result;
}

TEST(HttpClientSinkTest, HandsSuccessfulBodiesToTheSinkInBlocksAndKeepsNone) {
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{3 * 1048576 + 5}}) {
    SCOPED_TRACE(size);
    Bytes body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
    ScriptedServer server([&](HttpRequest&) { return answer(200, body); });
    Sunk sunk;
    HttpReply reply = plain_client().send(sinking(server.url(), sunk));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.body_exceeded);
    EXPECT_TRUE(sunk.joined() == body);
    // A large body comes in several blocks, never gathered into one.
    if (size > 1048576) {
      EXPECT_GT(sunk.blocks.size(), 1u);
    }
  }
}

TEST(HttpClientSinkTest, PassesOnAtMostOneByteBeyondTheBodyLimit) {
  constexpr std::size_t limit = 1000;
  struct Case {
    std::size_t sent;
    bool exceeded;
  };
  for (const auto& c : std::vector<Case>{{999, false}, {1000, false}, {1001, true}, {3000000, true}}) {
    SCOPED_TRACE(c.sent);
    Bytes body(c.sent, 'b');
    ScriptedServer server([&](HttpRequest&) { return answer(200, body); });
    Sunk sunk;
    HttpReply reply = plain_client(2000ms, limit).send(sinking(server.url(), sunk));
    EXPECT_EQ(reply.body_exceeded, c.exceeded);
    EXPECT_EQ(sunk.joined().size(), std::min(c.sent, limit + 1));
    EXPECT_TRUE(reply.body.empty());
  }
}

TEST(HttpClientSinkTest, CollectsTheBodiesOfOtherAnswersAsBefore) {
  struct Case {
    int status;
    std::vector<HttpHeader> headers;
  };
  for (const auto& c : std::vector<Case>{{404, {}}, {500, {}}, {302, {{"Location", "/elsewhere"}}}, {304, {}}}) {
    SCOPED_TRACE(c.status);
    Bytes body = c.status == 304 ? Bytes() : Bytes("not for the sink");
    ScriptedServer server([&](HttpRequest&) { return answer(c.status, body, c.headers); });
    Sunk sunk;
    HttpReply reply = plain_client().send(sinking(server.url(), sunk));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, body);
    EXPECT_TRUE(sunk.blocks.empty());
  }
}

// A download's error page can be as large as the download: only its start is kept, and the
// rest is not read. Without a sink the body limit alone applies, as for any answer.
TEST(HttpClientSinkTest, KeepsOnlyTheStartOfALargeErrorBody) {
  Bytes page(20 * 1048576, '\0');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 23);
  for (int status : {500, 404}) {
    SCOPED_TRACE(status);
    ScriptedServer server([&](HttpRequest&) { return answer(status, page); });
    Sunk sunk;
    HttpReply reply = plain_client(2000ms, 64 * 1048576).send(sinking(server.url(), sunk));
    EXPECT_EQ(reply.status, status);
    EXPECT_TRUE(reply.body_exceeded);
    EXPECT_EQ(reply.body.size(), KEPT_ERROR_BODY + 1);
    EXPECT_TRUE(reply.body == page.substr(0, reply.body.size()));
    EXPECT_LE(reply.body.capacity(), 2 * KEPT_ERROR_BODY) << "room was made for the whole page";
    EXPECT_TRUE(sunk.blocks.empty());
  }
  ScriptedServer server([&](HttpRequest&) { return answer(500, page); });
  HttpReply whole = plain_client(2000ms, 64 * 1048576).send(exchange(server.url()));
  EXPECT_FALSE(whole.body_exceeded);
  EXPECT_EQ(whole.body.size(), page.size());
}

struct SinkRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(HttpClientSinkTest, ASinksExceptionEndsTheTransferAndComesBackUnchanged) {
  Bytes body(2 * 1048576, 'x');
  ScriptedServer server([&](HttpRequest&) { return answer(200, body); });
  int calls = 0;
  HttpExchange refusing = exchange(server.url());
  refusing.body_sink = [&](BytesView) {
    ++calls;
    throw SinkRefusal("disk full");
  };
  try {
    plain_client().send(refusing);
    ADD_FAILURE() << "the sink's exception was lost";
  } catch (const SinkRefusal& error) {
    EXPECT_STREQ(error.what(), "disk full");
  }
  EXPECT_EQ(calls, 1);

  // One of the system's own kinds keeps its kind too: not turned into a transport failure.
  refusing.body_sink = [](BytesView) { throw InvalidInput("Package exceeds signed size"); };
  try {
    plain_client().send(refusing);
    ADD_FAILURE() << "the sink's exception was lost";
  } catch (const IoError&) {
    ADD_FAILURE() << "the sink's exception became an IoError";
  } catch (const InvalidInput& error) {
    EXPECT_STREQ(error.what(), "Package exceeds signed size");
  }
}

// The system's roots are OpenSSL's default places, which its environment variables move:
// a test CA named there is trusted, and nothing else is.
TEST(HttpClientTlsTest, SystemRootsFollowOpenSslsEnvironment) {
  testing::TempDir folder;
  testing::TlsIdentity identity = testing::make_tls_identity();
  testing::TlsFiles files = testing::write_tls_identity(identity, folder.path());
  ScriptedServer server([](HttpRequest&) { return answer(200, "trusted"); }, files);
  std::filesystem::create_directory(folder / "empty");
  std::filesystem::create_directory(folder / "hashed");
  std::filesystem::copy_file(files.cert, folder / "hashed" / "server.pem");
  auto rehash = testing::run_process({"/usr/bin/openssl", "rehash", (folder / "hashed").string()});
  ASSERT_EQ(rehash.exit_code, 0) << rehash.err;
  const std::string empty_bundle = (folder / "empty.pem").string();
  testing::write_text(empty_bundle, "");

  struct Case {
    const char* name;
    std::string cert_file;
    std::string cert_dir;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the CA as SSL_CERT_FILE", files.cert.string(), (folder / "empty").string(), true},
      {"the CA in SSL_CERT_DIR", empty_bundle, (folder / "hashed").string(), true},
      {"neither place names it", empty_bundle, (folder / "empty").string(), false},
  };
  HttpClientOptions options;
  options.trust = HttpTrust::system_roots;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}});
    if (c.trusted) {
      EXPECT_EQ(HttpClient(options).send(exchange(server.url())).body, "trusted");
    } else {
      EXPECT_THROW(HttpClient(options).send(exchange(server.url())), IoError);
    }
  }
}

// Update traffic follows libcurl's reading of the proxy environment (NO_PROXY included);
// every other client goes direct whatever the environment says.
TEST(HttpClientTlsTest, OnlyClientsAskingForTheSystemProxyUseIt) {
  testing::TempDir folder;
  testing::TlsIdentity identity = testing::make_tls_identity();
  testing::TlsFiles files = testing::write_tls_identity(identity, folder.path());
  ScriptedServer server([](HttpRequest&) { return answer(200, "direct"); }, files);
  testing::LoopbackListener dead_proxy;  // accepts nothing: a tunnel through it never opens
  struct Case {
    HttpTrust trust;
    bool use_system_proxy;
    std::optional<std::string> no_proxy;
    bool direct;
  };
  const std::vector<Case> cases = {
      {HttpTrust::anchor_only, false, std::nullopt, true},
      {HttpTrust::system_roots, false, std::nullopt, true},
      {HttpTrust::system_roots, true, std::nullopt, false},
      {HttpTrust::system_roots, true, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.use_system_proxy ? "system proxy" : "no proxy") + " / " + c.no_proxy.value_or("-"));
    ScopedEnv env({{"https_proxy", dead_proxy.url()}, {"HTTPS_PROXY", dead_proxy.url()},
                   {"ALL_PROXY", dead_proxy.url()}, {"all_proxy", dead_proxy.url()},
                   {"no_proxy", c.no_proxy}, {"NO_PROXY", c.no_proxy},
                   {"SSL_CERT_FILE", files.cert.string()}});
    HttpClientOptions options;
    options.timeout = 500ms;
    options.trust = c.trust;
    options.ca_pem = c.trust == HttpTrust::anchor_only ? identity.cert_pem : "";
    options.use_system_proxy = c.use_system_proxy;
    if (c.direct) {
      EXPECT_EQ(HttpClient(options).send(exchange(server.url())).body, "direct");
    } else {
      EXPECT_THROW(HttpClient(options).send(exchange(server.url())), IoError);
    }
  }
}

TEST(UrlPartsTest, SplitsAUrlTheWayTheConnectionReadsIt) {
  struct Case {
    std::string url;
    std::string scheme, host, path;
    std::optional<std::string> user, port, query, fragment;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "/", {}, "8080", {}, {}},
      {"HTTPS://u@Example.org/a/b?q=1#top", "https", "Example.org", "/a/b", "u", {}, "q=1", "top"},
      {"https://[FD00:0::5]:9443/", "https", "[fd00::5]", "/", {}, "9443", {}, {}},
      {"http://127.1:80", "http", "127.0.0.1", "/", {}, "80", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.fragment, c.fragment);
  }
  for (const char* refused : {"http://[127.0.0.1]:80", "http://127.0.0.1:65536", "http://a b:80", "127.0.0.1:80",
                                    "http:127.0.0.1:80", ""}) {
    EXPECT_THROW(split_url(refused), InvalidInput) << refused;
  }
}

}  // namespace
}  // namespace zelvo
