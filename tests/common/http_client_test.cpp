#ifdef _WIN32
// Windows 10 1703, the first with the TCP_INFO query, which tells when the peer acknowledged.
#define NTDDI_VERSION 0x0A000003
#endif
#include "common/http_client.h"

#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
// After the socket header, whose types it uses.
#include <mstcpip.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/http_server.h"
#include "common/interrupt.h"
#include "support/error_message.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The length is taken before the body is moved into the response; afterwards body.size() would no
// longer be reliable. The header goes behind those the test passes, such as Location.
HttpResponse answer(int status, Bytes body = {}, std::vector<HttpHeader> headers = {}) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// What the server saw of the requests sent to it.
struct Seen {
  // Held by the handlers while they write the fields below, which happens away from the test's own
  // thread. Tests look at the fields once send has returned.
  std::mutex mutex;
  int requests = 0;
  std::string method;
  std::string target;
  // No value means the header was not sent, and an empty string that it was sent empty. A name
  // never given to recording() also reads as no value, so a check for absence means something only
  // if the name was listed there.
  std::map<std::string, std::optional<std::string>> headers;
  Bytes body;
};

// A real HttpServer on 127.0.0.1 that answers with a handler of the test's choosing.
class ScriptedServer {
 public:
  explicit ScriptedServer(HttpHandler handler, std::optional<testing::TlsFiles> tls = std::nullopt)
      : server_(options(tls), std::move(handler)), scheme_(tls ? "https" : "http"),
        serving_([this] { server_.serve(); }) {}
  // stop() makes serve() return, so it has to come before the join, which would otherwise wait
  // forever. Leaving out the join would end the process, as destroying a running std::thread calls
  // std::terminate.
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
  // names is copied since the parameter is gone once recording() returns. seen is held by
  // reference and has to outlive the server that runs this handler.
  return [&seen, names](HttpRequest& request) {
    std::lock_guard lock(seen.mutex);
    ++seen.requests;
    seen.method = request.method();
    seen.target = request.target();
    for (const auto& name : names) seen.headers[name] = request.header(name);
    auto length = request.header("Content-Length");
    // A body that ends early is recorded as a marker text, so a later comparison with the expected
    // body fails visibly.
    if (length) seen.body = request.read_body(std::stoul(*length)).value_or("<short body>");
    return answer(200, "ok");
  };
}

int loopback_listener(std::uint16_t& port) {
  int fd = testing::open_stream_socket();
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
      int connection = static_cast<int>(accept(listener_, nullptr, nullptr));
      if (connection < 0) return;
      char request[65536];
      (void)recv(connection, request, sizeof request, 0);
      (void)send(connection, opening.data(), static_cast<int>(opening.size()), testing::NO_SIGPIPE);
      std::unique_lock lock(mutex_);
      stalling_ = true;
      released_.notify_all();
      released_.wait(lock, [this] { return done_; });
      testing::close_socket(connection);
    });
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
    testing::close_listener(listener_, serving_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Until the request has been read and the opening sent.
  void wait_until_stalling() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return stalling_; });
  }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stalling_ = false;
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
  // No value means no body, while an empty view is a body of length zero: the upload test expects
  // "Content-Length: 0" for the latter.
  result.body = body;
  return result;
}

// The default limit is 8 * 1048576 bytes. That holds the largest body fetched with it, 3 * 1048576
// + 5 bytes, so body_exceeded stays false in tests that are not about the limit.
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
  // Statuses of 400 and above are replies and not exceptions. 299 shows that success covers a
  // range and not a list of known codes, and 302 comes without a Location here, so there is
  // nothing to follow.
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
    // libcurl adds "Expect: 100-continue" to larger uploads unless told otherwise, so the sizes
    // from 1 MiB up matter most for that check. Size 0 checks that an empty upload still announces
    // its length.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{1048576}, std::size_t{3 * 1048576 + 7}}) {
      SCOPED_TRACE(method + " of " + std::to_string(size));
      Seen seen;
      ScriptedServer server(recording(seen, {"Content-Length", "Expect", "Transfer-Encoding"}));
      Bytes body(size, '\0');
      // i / 4096 shifts the pattern from one 4 KiB block to the next, so swapped blocks show: byte
      // 0 is 0 and byte 4096 is 1.
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
      HttpReply reply = plain_client().send(exchange(server.url("/up"), method, body));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(seen.method, method);
      EXPECT_EQ(seen.headers["Content-Length"], std::to_string(size));
      EXPECT_EQ(seen.headers["Expect"], std::nullopt);
      EXPECT_EQ(seen.headers["Transfer-Encoding"], std::nullopt);
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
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
  // In libcurl's header list a name with nothing after its colon removes that header, so an empty
  // value has to be passed in a different form to be sent at all.
  EXPECT_EQ(seen.headers["X-Empty"], "");
  EXPECT_EQ(seen.headers["X-Token"], "Bearer abc");
  // libcurl labels a POST body as form data by default; the caller gave no type, so none may
  // appear.
  EXPECT_EQ(seen.headers["Content-Type"], std::nullopt);
  EXPECT_EQ(seen.body, "{}");
}

TEST(HttpClientTest, RefusesMalformedExchangesBeforeSending) {
  Seen seen;
  ScriptedServer server(recording(seen, {}));
  // A line break in a value would start a header of its own, and a NUL would cut the text short in
  // C interfaces. The explicit length 9 keeps the part after the NUL. The one body here is a
  // string literal, so the view of it stays valid while the vector is in use.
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
    // The Location is relative and leads back to this server, so following it would have raised
    // the count to 2.
    EXPECT_EQ(seen.requests, 1);
  }
}

TEST(HttpReplyTest, IsARedirectOnlyWithARedirectStatusAndALocation) {
  struct Case {
    long status;
    std::string location;
    bool redirect;
  };
  // 300 and 304 are no redirects even with a Location, so testing for the 3xx range would be
  // wrong. A 302 without a Location names no place to go.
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
    // Marks the front, so keeping the tail of a long body instead of its head would be noticed. An
    // empty string has no first byte to write.
    if (!body.empty()) body[0] = 'a';
    ScriptedServer server([&](HttpRequest&) { return answer(200, body); });
    HttpReply reply = plain_client(2000ms, limit).send(exchange(server.url()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body_exceeded, c.exceeded);
    // The one extra byte tells a body that just fits from one that is too long: 1000 bytes come
    // back whole without the flag, while 1001 and 3000000 both come back as 1001 bytes with it.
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

// A stop ends an exchange whose answer the server holds back, before the answer or in the
// middle of it, at once: the timeout alone would hold it a minute.
TEST(HttpClientTest, AStopEndsAnExchangeTheServerHoldsAtOnce) {
  for (const std::string& opening : {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")}) {
    SCOPED_TRACE(opening);
    StallingServer server(opening);
    const HttpClient client = plain_client(60000ms);
    std::stop_source stop;
    HttpExchange held = exchange(server.url());
    held.stop = stop.get_token();
    std::string outcome;
    std::thread sending([&] {
      try {
        client.send(held);
        outcome = "answered";
      } catch (const Interrupted&) {
        outcome = "interrupted";
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    });
    server.wait_until_stalling();
    stop.request_stop();
    sending.join();
    EXPECT_EQ(outcome, "interrupted");
  }
  HttpExchange stopped = exchange("http://127.0.0.1:9/");
  std::stop_source before;
  before.request_stop();
  stopped.stop = before.get_token();
  EXPECT_THROW(plain_client().send(stopped), Interrupted) << "a stop before the exchange sends nothing";
}

TEST(HttpClientTest, ARefusedConnectionIsAnIoError) {
  std::uint16_t port = 0;
  testing::close_socket(loopback_listener(port));  // the port is now free and nobody listens on it
  EXPECT_THROW(plain_client().send(exchange("http://127.0.0.1:" + std::to_string(port) + "/")), IoError);
}

TEST(HttpClientTest, IgnoresProxySettingsUnlessAskedToUseThem) {
  std::uint16_t dead_port = 0;
  testing::close_socket(loopback_listener(dead_port));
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
  // There is no send here: the exception comes from building the client, so an unusable anchor is
  // noticed before any connection is made.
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
  // 32768 / 2048 = 16 pieces, 100 ms apart. That is about 20480 bytes per second, above the floor
  // of 1024 and below that of 1048576, so the same trickle must pass one row and fail the other.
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
    // Gives a grace of 2 * 400 = 800 ms. The gaps of 100 and 150 ms stay well below the timeout,
    // so the silence check does not fire and the average rate has to decide.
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
      // The wording tells this cut-off from the silence timeout, which is an IoError as well.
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
  // Builds a new Bytes from each view, so the blocks do not depend on the client's buffer after
  // the call. sunk is held by reference and must outlive the send.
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
    // With a sink the reply carries no copy, so its size does not grow with the download.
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
    // The byte past the limit reaches the sink too: for 1001 bytes sent, 1001 are passed on. A
    // consumer therefore has to look at body_exceeded before it accepts what it received.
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
  // The status decides where a body goes: outside success it stays in the reply, where the caller
  // can read an error text, and the sink is not called even once.
  for (const auto& c : std::vector<Case>{{404, {}}, {500, {}}, {302, {{"Location", "/elsewhere"}}}, {304, {}}}) {
    SCOPED_TRACE(c.status);
    // HTTP allows a 304 no body, so this row expects an empty one.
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

// A type the client cannot know, so catching it again shows that the sink's own exception came
// through and not a translated one.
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
  // A body of 2 MiB is meant to arrive in more than one block, so a single call shows that the
  // first exception stopped the delivery.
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
#ifdef _WIN32
  GTEST_SKIP() << "the folder of roots is hashed by the openssl command line, which the Windows build has none of";
#endif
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
  // The rows without use_system_proxy must get through although the environment names a dead
  // proxy. The last two differ in no_proxy alone, so that entry is what turns the failure into a
  // direct connection.
  const std::vector<Case> cases = {
      {HttpTrust::anchor_only, false, std::nullopt, true},
      {HttpTrust::system_roots, false, std::nullopt, true},
      {HttpTrust::system_roots, true, std::nullopt, false},
      {HttpTrust::system_roots, true, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.use_system_proxy ? "system proxy" : "no proxy") + " / " + c.no_proxy.value_or("-"));
    // SSL_CERT_FILE makes the system_roots rows trust the test server, so the row that fails does
    // so because of the proxy and not because of the certificate.
    ScopedEnv env({{"https_proxy", dead_proxy.url()}, {"HTTPS_PROXY", dead_proxy.url()},
                   {"ALL_PROXY", dead_proxy.url()}, {"all_proxy", dead_proxy.url()},
                   {"no_proxy", c.no_proxy}, {"NO_PROXY", c.no_proxy},
                   {"SSL_CERT_FILE", files.cert.string()}});
    HttpClientOptions options;
    // Keeps the failing row short, as a proxy that never answers is waited for until the timeout.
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
    // No value means that the part is missing from the URL. The path is different: it is always
    // filled in, as "/" when the URL has none.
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
  // Refused are brackets around an IPv4 address, a port above 65535, a space in the host, a
  // missing scheme, a missing "//" and empty text. None of them is repaired or guessed at.
  for (const char* refused : {"http://[127.0.0.1]:80", "http://127.0.0.1:65536", "http://a b:80", "127.0.0.1:80",
                                    "http:127.0.0.1:80", ""}) {
    EXPECT_THROW(split_url(refused), InvalidInput) << refused;
  }
}


// ---- kept connections ----

// What the counting server does with a request it has read.
enum class Handling {
  keep,    // answers in HTTP/1.1 and waits for the next request on the connection
  close,   // answers in HTTP/1.0 and closes: one request per connection
  hold,    // answers in HTTP/1.1, then waits for the test to say what happens to the kept connection
  vanish,  // closes without a word
};

// What the server does on a connection it holds, once its answer has been read.
enum class Afterword {
  hang_up,  // closes it (over TLS with a close_notify first)
  babble,   // sends an answer that nobody asked for and keeps it open
};

// A small HTTP server of the test's own on 127.0.0.1, plain or over TLS, with a thread per
// connection. It counts the connections it accepted, the TLS handshakes and the requests it
// read, and handles each request as the script says for its target. An answer's body is
// "METHOD TARGET BODY-LENGTH", so a client can tell whose answer it got.
class CountingServer {
  template <typename Read>
  auto locked(Read read) const {
    std::lock_guard lock(mutex_);
    return read();
  }

 public:
  using Script = std::function<Handling(const std::string& target)>;

  explicit CountingServer(Script script, std::optional<testing::TlsFiles> tls = std::nullopt)
      : script_(std::move(script)), listener_(loopback_listener(port_)), tls_(tls ? tls_context(*tls) : nullptr),
        accepting_([this] { accept_all(); }) {}
  ~CountingServer() {
    testing::close_listener(listener_, accepting_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int connection : open_) shutdown(connection, testing::STOP_BOTH);
    }
    changed_.notify_all();
    for (auto& serving : serving_) serving.join();
    if (tls_) SSL_CTX_free(tls_);
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return locked([&] { return connections_; }); }
  int handshakes() const { return locked([&] { return handshakes_; }); }
  int requests() const { return locked([&] { return requests_; }); }
  int requests(const std::string& target) const {
    return locked([&] { return by_target_.contains(target) ? by_target_.at(target) : 0; });
  }
  // Has the one held connection do the afterword, and returns once the client's side has
  // acknowledged every byte of it, so that its socket holds them by then.
  void say(Afterword afterword) {
    std::unique_lock lock(mutex_);
    afterword_ = afterword;
    changed_.notify_all();
    changed_.wait(lock, [&] { return said_; });
  }

 private:
  // One connection, plain or TLS.
  struct Link {
    int fd;
    SSL* ssl = nullptr;
    long receive(char* buffer, int size) { return ssl ? SSL_read(ssl, buffer, size) : recv(fd, buffer, size, 0); }
    void send_all(const std::string& bytes) {
      if (ssl) {
        (void)SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        (void)::send(fd, bytes.data(), static_cast<int>(bytes.size()), testing::NO_SIGPIPE);
      }
    }
  };

  struct Request {
    std::string method;
    std::string target;
    std::size_t body_length = 0;
  };

  static SSL_CTX* tls_context(const testing::TlsFiles& files) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, files.cert.string().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, files.key.string().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server's TLS identity");
    }
    return context;
  }

  void accept_all() {
    while (true) {
      int connection = static_cast<int>(accept(listener_, nullptr, nullptr));
      if (connection < 0) return;
      std::lock_guard lock(mutex_);
      ++connections_;
      open_.push_back(connection);
      serving_.emplace_back([this, connection] { serve(connection); });
    }
  }

  void serve(int connection) {
    Link link{connection};
    if (tls_) {
      link.ssl = SSL_new(tls_);
      SSL_set_fd(link.ssl, connection);
      if (SSL_accept(link.ssl) == 1) {
        locked([&] { return ++handshakes_; });
        serve_requests(link);
      }
      SSL_free(link.ssl);
    } else {
      serve_requests(link);
    }
    std::lock_guard lock(mutex_);
    open_.remove(connection);
    testing::close_socket(connection);
  }

  void serve_requests(Link& link) {
    std::string pending;
    while (std::optional<Request> request = read_request(link, pending)) {
      Handling handling = script_(request->target);
      locked([&] {
        ++by_target_[request->target];
        return ++requests_;
      });
      if (handling == Handling::vanish) return;
      std::string body = request->method + " " + request->target + " " + std::to_string(request->body_length);
      std::string version = handling == Handling::close ? "HTTP/1.0" : "HTTP/1.1";
      link.send_all(version + " 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      if (handling == Handling::close) return;
      if (handling == Handling::hold && !say_afterword(link)) return;
    }
  }

  // False when the server stopped first.
  bool say_afterword(Link& link) {
    std::optional<Afterword> afterword;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return afterword_ || stopping_; });
      if (stopping_) return false;
      afterword = afterword_;
    }
    if (*afterword == Afterword::babble) {
      link.send_all("HTTP/1.1 408 Request Timeout\r\nContent-Length: 7\r\n\r\ntimeout");
    } else {
      if (link.ssl) (void)SSL_shutdown(link.ssl);  // close_notify, then the end of the stream
      shutdown(link.fd, testing::STOP_SENDING);
    }
    wait_until_acknowledged(link.fd);
    locked([&] { return said_ = true; });
    changed_.notify_all();
    return true;
  }

  // The client's kernel has taken every byte (and the end of the stream) once it acknowledged
  // them; loopback never loses one, so this ends.
  static void wait_until_acknowledged(int fd) {
    while (true) {
#ifdef _WIN32
      DWORD version = 0, size = 0;
      TCP_INFO_v0 info{};
      if (WSAIoctl(fd, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &size, nullptr, nullptr) != 0 ||
          info.BytesInFlight == 0) {
        return;
      }
#else
      tcp_info info{};
      socklen_t size = sizeof info;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_unacked == 0) return;
#endif
      std::this_thread::yield();
    }
  }

  // The next request's head and body, nullopt when the client is gone.
  static std::optional<Request> read_request(Link& link, std::string& pending) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_more(link, pending)) return std::nullopt;
    }
    Request request;
    std::string head = pending.substr(0, head_end);
    request.method = head.substr(0, head.find(' '));
    const std::size_t target_at = request.method.size() + 1;
    request.target = head.substr(target_at, head.find(' ', target_at) - target_at);
    for (std::string name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (auto at = head.find(name); at != std::string::npos) {
        request.body_length = std::stoul(head.substr(at + name.size()));
      }
    }
    while (pending.size() < head_end + 4 + request.body_length) {
      if (!receive_more(link, pending)) return std::nullopt;
    }
    pending.erase(0, head_end + 4 + request.body_length);
    return request;
  }

  static bool receive_more(Link& link, std::string& pending) {
    char buffer[65536];
    long got = link.receive(buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  Script script_;
  std::uint16_t port_ = 0;
  int listener_;
  SSL_CTX* tls_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int connections_ = 0;
  int handshakes_ = 0;
  int requests_ = 0;
  std::optional<Afterword> afterword_;
  bool said_ = false;
  bool stopping_ = false;
  std::map<std::string, int> by_target_;
  std::list<int> open_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// A pool that never closes a connection for its age, so that counts stay exact on a slow machine.
std::shared_ptr<HttpConnectionPool> patient_pool(std::size_t idle_connections = HTTP_POOL_IDLE_CONNECTIONS) {
  return std::make_shared<HttpConnectionPool>(idle_connections, std::chrono::hours(1));
}

HttpClient pooled_client(std::shared_ptr<HttpConnectionPool> pool, std::chrono::milliseconds timeout = 5000ms) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.pool = std::move(pool);
  return HttpClient(options);
}

std::string answer_text(const HttpReply& reply) { return std::string(reply.body); }

TEST(HttpClientPoolTest, ReusesAKeptConnectionAndOpensOneARequestWhereNothingIsKept) {
  struct Case {
    const char* name;
    Handling handling;
    std::shared_ptr<HttpConnectionPool> pool;
    int connections;
  };
  const std::vector<Case> cases = {
      {"a server that keeps connections", Handling::keep, patient_pool(), 1},
      {"a server that closes after each answer", Handling::close, patient_pool(), 6},
      {"a pool that keeps no idle connection", Handling::keep, patient_pool(0), 6},
      {"a pool whose connections age at once", Handling::keep,
       std::make_shared<HttpConnectionPool>(HTTP_POOL_IDLE_CONNECTIONS, std::chrono::seconds(0)), 6},
  };
  const Bytes upload(100000, 'u');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingServer server([&](const std::string&) { return c.handling; });
    const HttpClient client = pooled_client(c.pool);
    for (int round = 0; round < 2; ++round) {
      const std::string n = std::to_string(round);
      EXPECT_EQ(answer_text(client.send(exchange(server.url("/get/" + n)))), "GET /get/" + n + " 0");
      EXPECT_EQ(answer_text(client.send(exchange(server.url("/put/" + n), "PUT", upload))),
                "PUT /put/" + n + " 100000");
      EXPECT_EQ(answer_text(client.send(exchange(server.url("/post/" + n), "POST", "{}"))), "POST /post/" + n + " 2");
    }
    EXPECT_EQ(server.requests(), 6);
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(client.pool().counters().requests, 6u);
    EXPECT_EQ(client.pool().counters().connections, static_cast<std::uint64_t>(c.connections));
  }
}

// A kept connection on which the server has said anything since its answer (closed it, with
// or without TLS close_notify, or sent bytes nobody asked for) is not used for the next
// request: that goes out once, on a new connection, and gets its own answer.
TEST(HttpClientPoolTest, AConnectionTheServerClosedOrSpokeOnWhileIdleIsReplacedBeforeTheRequest) {
  testing::TempDir folder;
  const testing::TlsIdentity identity = testing::make_tls_identity();
  const testing::TlsFiles files = testing::write_tls_identity(identity, folder.path());
  struct Case {
    const char* name;
    Afterword afterword;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{{"closed", Afterword::hang_up, false},
                                         {"closed after close_notify", Afterword::hang_up, true},
                                         {"an answer nobody asked for", Afterword::babble, false},
                                         {"an answer nobody asked for, over TLS", Afterword::babble, true}}) {
    SCOPED_TRACE(c.name);
    auto script = [](const std::string& target) { return target == "/first" ? Handling::hold : Handling::keep; };
    CountingServer server(script, c.tls ? std::optional(files) : std::nullopt);
    HttpClientOptions options;
    options.ca_pem = identity.cert_pem;
    options.pool = patient_pool();
    const HttpClient client(options);
    EXPECT_EQ(answer_text(client.send(exchange(server.url("/first")))), "GET /first 0");
    server.say(c.afterword);
    HttpReply second;
    EXPECT_NO_THROW(second = client.send(exchange(server.url("/second"))));
    EXPECT_EQ(answer_text(second), "GET /second 0");
    EXPECT_EQ(server.requests("/second"), 1);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(client.pool().counters().requests, 2u);
    EXPECT_EQ(client.pool().counters().connections, 2u);
  }
}

// The server may have acted on a request that it read before it closed without answering:
// libcurl on its own would send it again on another connection; it must not be.
TEST(HttpClientPoolTest, ARequestTheServerReadOnAKeptConnectionAndLeftUnansweredIsNotSentAgain) {
  const Bytes upload(50000, 'p');
  for (std::string method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    CountingServer server(
        [](const std::string& target) { return target == "/vanish" ? Handling::vanish : Handling::keep; });
    const HttpClient client = pooled_client(patient_pool());
    const std::optional<BytesView> body = method == "PUT" ? std::optional<BytesView>(upload) : std::nullopt;
    EXPECT_EQ(client.send(exchange(server.url("/first"))).status, 200);
    EXPECT_EQ(testing::message_of<IoError>([&] { client.send(exchange(server.url("/vanish"), method, body)); }),
              "The connection closed without an answer; the request was not sent again");
    EXPECT_EQ(server.requests("/vanish"), 1);
    EXPECT_EQ(server.connections(), 1) << "a connection was opened to send it again";
    // The client goes on, on a new connection.
    EXPECT_EQ(answer_text(client.send(exchange(server.url("/after"), method, body))),
              method + " /after " + (body ? "50000" : "0"));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(client.pool().counters().requests, 3u);
  }
}

TEST(HttpClientPoolTest, ThreadsSendingAtOnceThroughOnePoolEachGetTheirOwnAnswers) {
  constexpr int threads = 8;
  constexpr int rounds = 25;
  CountingServer server([](const std::string&) { return Handling::keep; });
  const auto pool = patient_pool();
  // Two clients that differ only in their timeout share the pool and its connections.
  const std::vector<HttpClient> clients = {pooled_client(pool, 5000ms), pooled_client(pool, 6000ms)};
  const Bytes upload(3000, 'x');
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const bool put = i % 3 == 0;
        const HttpReply reply = clients[(t + i) % 2].send(
            exchange(server.url(target), put ? "PUT" : "GET", put ? std::optional<BytesView>(upload) : std::nullopt));
        if (answer_text(reply) != (put ? "PUT " : "GET ") + target + (put ? " 3000" : " 0")) ++wrong;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests(), threads * rounds);
  EXPECT_EQ(pool->counters().requests, static_cast<std::uint64_t>(threads * rounds));
  // No more connections than requests in flight at once: every other request reused one.
  EXPECT_GE(server.connections(), 1);
  EXPECT_LE(server.connections(), threads);
  EXPECT_EQ(pool->counters().connections, static_cast<std::uint64_t>(server.connections()));
}

// libcurl keys kept connections by their TLS settings: a client of another anchor, or of the
// system's roots, never gets a connection verified under the anchor of another.
TEST(HttpClientTlsTest, KeptConnectionsServeOnlyClientsOfTheTrustTheyWereVerifiedUnder) {
  testing::TempDir folder;
  const testing::TlsIdentity identity = testing::make_tls_identity();
  const testing::TlsIdentity stranger = testing::make_tls_identity();
  const testing::TlsFiles files = testing::write_tls_identity(identity, folder.path());
  CountingServer server([](const std::string&) { return Handling::keep; }, files);
  const auto pool = patient_pool();
  auto client_with = [&](HttpTrust trust, std::string ca_pem) {
    HttpClientOptions options;
    options.trust = trust;
    options.ca_pem = std::move(ca_pem);
    options.pool = pool;
    return HttpClient(options);
  };
  ScopedEnv env({{"SSL_CERT_FILE", files.cert.string()}, {"SSL_CERT_DIR", (folder / "none").string()}});

  const HttpClient anchored = client_with(HttpTrust::anchor_only, identity.cert_pem);
  EXPECT_EQ(anchored.send(exchange(server.url("/a"))).status, 200);
  EXPECT_EQ(anchored.send(exchange(server.url("/a"))).status, 200);
  EXPECT_EQ(server.handshakes(), 1);

  // A stranger's anchor does not vouch for the server: its own handshake fails.
  EXPECT_THROW(client_with(HttpTrust::anchor_only, stranger.cert_pem).send(exchange(server.url("/b"))), IoError);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests("/b"), 0);

  // Trust that also vouches for the server, but is other trust, verifies a connection of its own.
  const HttpClient both_anchors = client_with(HttpTrust::anchor_only, identity.cert_pem + stranger.cert_pem);
  EXPECT_EQ(both_anchors.send(exchange(server.url("/c"))).status, 200);
  EXPECT_EQ(client_with(HttpTrust::system_roots, "").send(exchange(server.url("/d"))).status, 200);
  EXPECT_EQ(server.handshakes(), 3);

  // The same anchor in another client takes the connection verified under it.
  EXPECT_EQ(client_with(HttpTrust::anchor_only, identity.cert_pem).send(exchange(server.url("/e"))).status, 200);
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(server.handshakes(), 3);
}

}  // namespace
}  // namespace zelvo
