/*
 * Talks to an agent's control server over raw HTTP and checks which requests it admits, how it
 * vets POST bodies, what its routes answer and how failures come back. A Request is turned into
 * text by text_of(), sent by send(), and the reply is compared byte for byte with the expected
 * status and body. The fixtures differ in the agent behind the server: a plain one, one whose jobs
 * are held, and one that offers extra capabilities. Each fixture builds its agent, then calls
 * serve(), and on the way out stops the server before it closes the agent, because the server uses
 * the agent until its thread has ended.
 */
#include "agent/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/agent_fixture.h"
#include "common/errors.h"
#include "common/json.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Serves one agent's control server on a thread for the life of the object.
class RunningControl {
 public:
  explicit RunningControl(Agent& agent) : server_(make_control(agent)) {
    // Started in the body, once server_ exists. The thread captures this, so the object must stay
    // where it is; ControlTest keeps it behind a unique_ptr.
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~RunningControl() {
    // close() makes serve() return, and only then can join() finish. Joining first would wait for
    // ever, and destroying a thread that is still joinable ends the program.
    server_->close();
    serving_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// One raw request; an unset Host or Authorization is the server's own value, and an empty
// text for either leaves that header out.
struct Request {
  // The tests fill these fields with designated initialisers, which must follow declaration order,
  // so moving a field breaks the cases that name it.
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> host = std::nullopt;
  // Unlike the host and the authorization, an unset origin sends no header, while an empty text
  // sends an Origin header with an empty value.
  std::optional<std::string> origin = std::nullopt;
  std::optional<std::string> authorization = std::nullopt;
  // Complete header lines without their line ending. They are sent as they stand, so a test can
  // pass a malformed line or a false length.
  std::vector<std::string> headers = {};
  std::string body = {};
};

// A POST with a JSON body and a correct Content-Length.
Request post(const std::string& target, const std::string& body = "{}") {
  // Content-Length is worked out here once: the default body "{}" gives 2. A test that changes the
  // body or headers afterwards keeps or replaces that length on purpose.
  return Request{.method = "POST",
                 .target = target,
                 .headers = {"Content-Type: application/json",
                             "Content-Length: " + std::to_string(body.size())},
                 .body = body};
}

std::string error_body(const std::string& message) {
  // Goes through the same JSON writer and form as other expected answers, so that spacing and
  // escapes can be compared exactly.
  return write_json(Json{{"error", message}}, JsonForm::wire);
}

// Compared byte for byte, so the space after the colon matters.
const std::string ACCEPTED = "{\"accepted\": true}";

class ControlTest : public ::testing::Test {
 protected:
  // Borrows the agent, which must outlive control_. host(), bearer() and send() can be used only
  // after this call.
  void serve(Agent& agent) {
    agent_ = &agent;
    control_ = std::make_unique<RunningControl>(agent);
  }
  // Stops the server as soon as the test body ends. The derived destructors reset control_ again,
  // which does nothing by then but keeps the order right if TearDown() did not run.
  void TearDown() override { control_.reset(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(control_->port()); }
  std::string bearer() const { return "Bearer " + agent_->control_token(); }

  std::string text_of(const Request& request) const {
    std::string text = request.method + " " + request.target + " HTTP/1.0\r\n";
    // value_or() separates the two special cases: an unset host becomes the server's own address
    // and port, and an empty one survives to the check below, which then leaves the header out.
    const std::string host_value = request.host.value_or(host());
    if (!host_value.empty()) text += "Host: " + host_value + "\r\n";
    if (request.origin) text += "Origin: " + *request.origin + "\r\n";
    const std::string authorization = request.authorization.value_or(bearer());
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    for (const auto& header : request.headers) text += header + "\r\n";
    // The empty line ends the headers, and the body follows exactly as given, even when it does
    // not match the announced length.
    return text + "\r\n" + request.body;
  }

  RawReply send(const Request& request) { return exchange(control_->port(), text_of(request)); }

  void expect_reply(const Request& request, int status, const std::string& body,
                    const std::string& label) {
    // Both checks are EXPECTs, so a wrong status still shows the body that came with it, which
    // usually names the cause.
    RawReply reply = send(request);
    EXPECT_EQ(reply.status(), status) << label;
    EXPECT_EQ(reply.body, body) << label;
  }

  // Belongs to the base class, so it is created before and removed after the agents that derived
  // fixtures keep in it.
  TempDir folder_;
  std::unique_ptr<RunningControl> control_;
  Agent* agent_ = nullptr;
};

// A plain agent on a fresh profile behind its control server.
class PlainControlTest : public ControlTest {
 protected:
  // serve() runs in the constructor body, when agent_owned_ is complete, so the server never sees
  // a half-built agent.
  PlainControlTest() : agent_owned_(folder_ / "profile") { serve(agent_owned_); }
  ~PlainControlTest() override {
    // The server goes first. Closing the agent while requests could still come in would let the
    // server call into an agent that is shutting down.
    control_.reset();
    agent_owned_.close();
  }
  Agent agent_owned_;
};

TEST_F(PlainControlTest, AdmissionChecksHostThenOriginThenToken) {
  const std::string token = agent_owned_.control_token();
  const std::string port = std::to_string(control_->port());
  // Takes the next port up, except that 65535 + 1 = 65536 is not a port number, so 1 is used
  // there.
  const std::string other_port = std::to_string(control_->port() == 65535 ? 1 : control_->port() + 1);
  const std::string own_origin = "http://" + host();
  struct Case {
    std::string label;
    Request request;
    int status;
    std::string error;  // empty: admitted
  };
  // Order is proved by requests with several faults: one with a wrong host, a wrong origin and no
  // token must be refused for its host. The other refusals carry a single fault, since unset
  // fields default to valid values. In the case with a non-ASCII letter, two bytes replace two
  // characters, so the token keeps its length and cannot be told apart by size.
  const std::vector<Case> cases = {
      // Host, before anything else.
      {"missing host", {.target = "/api/status", .host = ""}, 403, "Invalid host"},
      {"localhost name", {.host = "localhost:" + port}, 403, "Invalid host"},
      {"no port", {.host = "127.0.0.1"}, 403, "Invalid host"},
      {"other port", {.host = "127.0.0.1:" + other_port}, 403, "Invalid host"},
      {"IPv6 loopback", {.host = "[::1]:" + port}, 403, "Invalid host"},
      {"other name", {.host = "example.com:" + port}, 403, "Invalid host"},
      {"host before origin and token",
       {.target = "/api/status", .host = "localhost:" + port, .origin = "null", .authorization = ""},
       403, "Invalid host"},
      // Origin, when present and not empty.
      {"opaque origin", {.origin = "null"}, 403, "Invalid origin"},
      {"other page", {.origin = "http://example.com"}, 403, "Invalid origin"},
      {"localhost origin", {.origin = "http://localhost:" + port}, 403, "Invalid origin"},
      {"https origin", {.origin = "https://" + host()}, 403, "Invalid origin"},
      {"origin with slash", {.origin = own_origin + "/"}, 403, "Invalid origin"},
      {"origin before token",
       {.target = "/api/status", .origin = "null", .authorization = ""}, 403, "Invalid origin"},
      {"own origin", {.target = "/api/status", .origin = own_origin}, 200, ""},
      {"empty origin", {.target = "/api/status", .origin = ""}, 200, ""},
      // The token, on every API route.
      {"missing token", {.target = "/api/status", .authorization = ""}, 401, "Unauthorized"},
      {"lower-case scheme", {.target = "/api/status", .authorization = "bearer " + token}, 401,
       "Unauthorized"},
      {"upper-case scheme", {.target = "/api/status", .authorization = "BEARER " + token}, 401,
       "Unauthorized"},
      {"two spaces", {.target = "/api/status", .authorization = "Bearer  " + token}, 401,
       "Unauthorized"},
      {"no scheme", {.target = "/api/status", .authorization = token}, 401, "Unauthorized"},
      {"scheme alone", {.target = "/api/status", .authorization = "Bearer"}, 401, "Unauthorized"},
      {"token with a letter more", {.target = "/api/status", .authorization = "Bearer " + token + "a"},
       401, "Unauthorized"},
      {"token cut short",
       {.target = "/api/status", .authorization = "Bearer " + token.substr(0, token.size() - 1)},
       401, "Unauthorized"},
      {"non-ASCII token", {.target = "/api/status", .authorization = "Bearer " + token + "\xc3\xa9"},
       401, "Unauthorized"},
      {"non-ASCII in place of a letter",
       {.target = "/api/status", .authorization = "Bearer \xc3\xa9" + token.substr(2)}, 401,
       "Unauthorized"},
      {"other API path needs the token", {.target = "/api/nothing", .authorization = ""}, 401,
       "Unauthorized"},
      {"API path with a query needs the token", {.target = "/api/status?x=1", .authorization = ""},
       401, "Unauthorized"},
      {"POST needs the token", {.method = "POST", .target = "/", .authorization = ""}, 401,
       "Unauthorized"},
      {"page needs no token", {.target = "/", .authorization = ""}, 200, ""},
      {"stylesheet needs no token", {.target = "/style.css", .authorization = ""}, 200, ""},
      {"script needs no token", {.target = "/app.js", .authorization = ""}, 200, ""},
      {"unknown page needs no token", {.target = "/nothing", .authorization = ""}, 404, "Not found"},
  };
  for (const auto& c : cases) {
    RawReply reply = send(c.request);
    EXPECT_EQ(reply.status(), c.status) << c.label;
    // For admitted requests only the status counts here; their bodies are compared in
    // GetRoutesAnswerTheirDocuments.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, error_body(c.error)) << c.label;
    }
  }
}

TEST_F(PlainControlTest, RefusedAdmissionLeavesTheBodyUnread) {
  // The body is announced and never sent: only an answer that does not wait for it can arrive
  // before the client gives up reading.
  Request request = post("/api/settings");
  // Promises 100 bytes while the body stays empty, so a server that read the body before checking
  // admission would sit waiting for it.
  request.headers = {"Content-Type: application/json", "Content-Length: 100"};
  request.body.clear();
  struct Refusal {
    std::string label;
    std::string authorization;
    std::optional<std::string> origin;
  };
  // The second case carries a valid token, so its refusal can only come from the origin.
  for (const auto& [label, authorization, origin] :
       std::vector<Refusal>{{"no token", "", std::nullopt}, {"bad origin", bearer(), "null"}}) {
    request.authorization = authorization;
    request.origin = origin;
    RawReply reply = send(request);
    // Checked apart from the status, so that a connection closed without an answer is reported as
    // such and does not pass for a refusal.
    EXPECT_TRUE(reply.answered()) << label;
    EXPECT_NE(reply.status(), 200) << label;
  }
}

TEST_F(PlainControlTest, PostBodiesAreCheckedInOrder) {
  // Takes the expected message from the parser itself, so the case does not depend on its wording.
  // Should the parser ever accept the text, the returned sentence matches no real answer and the
  // case fails.
  const Json bad_json_error = [] {
    try {
      parse_json("{\"folders\": ");
    } catch (const InvalidInput& error) {
      return Json(error.what());
    }
    return Json("parse_json accepted broken text");
  }();
  // The largest body: a real settings change padded with spaces to exactly the limit.
  std::string largest = "{\"schedule_hours\": 12}";
  // The setting takes 22 characters, so 65,514 spaces follow it. JSON allows white space after the
  // value, so the body stays valid at exactly 65,536 bytes, while the case announcing 65,537 is
  // refused.
  largest.resize(65536, ' ');
  struct Case {
    std::string label;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // empty: any answer of that status (the server core's own)
  };
  const std::string json_type = "Content-Type: application/json";
  // The rows follow the order of the checks: content type and framing, then a length from 1 to
  // 65536, then JSON syntax, then that the value is an object. The row with both a wrong type and
  // a zero length must report the type. Content types are matched exactly, so a charset parameter
  // or a capital letter is refused.
  const std::vector<Case> cases = {
      {"charset parameter", {"Content-Type: application/json; charset=utf-8", "Content-Length: 2"},
       "{}", 400, error_body("Use a JSON request")},
      {"no content type", {"Content-Length: 2"}, "{}", 400, error_body("Use a JSON request")},
      {"other content type", {"Content-Type: text/plain", "Content-Length: 2"}, "{}", 400,
       error_body("Use a JSON request")},
      {"upper-case content type", {"Content-Type: Application/JSON", "Content-Length: 2"}, "{}", 400,
       error_body("Use a JSON request")},
      {"chunked", {json_type, "Transfer-Encoding: chunked"}, "2\r\n{}\r\n0\r\n\r\n", 400,
       error_body("Use a JSON request")},
      {"length, then chunked", {json_type, "Content-Length: 2", "Transfer-Encoding: chunked"}, "{}",
       400, error_body("Use a JSON request")},
      {"chunked, then length", {json_type, "Transfer-Encoding: chunked", "Content-Length: 2"}, "{}",
       400, error_body("Use a JSON request")},
      {"length, then another coding", {json_type, "Content-Length: 2", "Transfer-Encoding: gzip"},
       "{}", 400, error_body("Use a JSON request")},
      {"content type before size", {"Content-Type: text/plain", "Content-Length: 0"}, "", 400,
       error_body("Use a JSON request")},
      {"empty body", {json_type, "Content-Length: 0"}, "", 400, error_body("Invalid request size")},
      {"missing length", {json_type}, "", 400, error_body("Invalid request size")},
      {"one byte too many", {json_type, "Content-Length: 65537"}, "", 400,
       error_body("Invalid request size")},
      {"far too many", {json_type, "Content-Length: 99999999999999999999999"}, "", 400, ""},
      {"not an integer", {json_type, "Content-Length: twelve"}, "", 400, ""},
      {"largest body", {json_type, "Content-Length: 65536"}, largest, 200, ACCEPTED},
      {"broken JSON", {json_type, "Content-Length: 12"}, "{\"folders\": ", 400,
       write_json(Json{{"error", bad_json_error}}, JsonForm::wire)},
      {"empty array", {json_type, "Content-Length: 2"}, "[]", 400, error_body("Expected a JSON object")},
      {"number", {json_type, "Content-Length: 2"}, "42", 400, error_body("Expected a JSON object")},
      {"string", {json_type, "Content-Length: 4"}, "\"{}\"", 400,
       error_body("Expected a JSON object")},
  };
  for (const auto& c : cases) {
    RawReply reply = send(Request{.method = "POST", .target = "/api/settings", .headers = c.headers,
                                  .body = c.body});
    EXPECT_EQ(reply.status(), c.status) << c.label;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.label;
    }
  }
  // Read after the loop: the largest body was really applied, not just accepted, and the refused
  // bodies that followed it left the value alone.
  EXPECT_EQ(agent_owned_.summary()["config"]["schedule_hours"], 12);
}

// The parser's message for text that is not UTF-8 quotes the bytes it read; the answer must
// still be JSON, with each such byte shown as U+FFFD.
TEST_F(PlainControlTest, BodiesThatAreNotUtf8AreAnsweredWithTheParsersMessage) {
  // Three ways to break UTF-8: 0xff, which never occurs in it; 0xc3, which needs a continuation
  // byte but is followed by a bracket; and 0xfe outside any string, where a key should start.
  const std::string bodies[] = {
      "{\"folders\": \"\xff\"}",
      "{\"folders\": [\"\xc3(\"]}",
      "{\xfe: 1}",
  };
  for (const auto& body : bodies) {
    std::string message;
    try {
      parse_json(body);
    } catch (const InvalidInput& error) {
      message = error.what();
    }
    // These three bytes are U+FFFD in UTF-8. Without this check, a parser message that quoted no
    // bad byte would let the test pass without testing the replacement.
    ASSERT_NE(message.find("\xef\xbf\xbd"), std::string::npos) << body;
    RawReply reply = send(post("/api/settings", body));
    ASSERT_TRUE(reply.answered()) << body;
    EXPECT_EQ(reply.status(), 400) << body;
    EXPECT_EQ(reply.body, error_body(message)) << body;
  }
}

// Reads until the server closes the connection, across the client's own read limits.
std::pair<std::string, bool> receive_until_closed(RawConnection& connection,
                                                  std::chrono::seconds limit) {
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The limit is looked at between reads only, so a read that has already begun may run past it.
  while (std::chrono::steady_clock::now() < give_up) {
    const auto started = std::chrono::steady_clock::now();
    std::string more = connection.receive_all();
    received += more;
    // A read that ends long before the client's own limit ended at the server's close.
    if (std::chrono::steady_clock::now() - started < 3s) return {received, true};
  }
  return {received, false};
}

TEST_F(PlainControlTest, SilentAndShortRequestsEndAtTheTimeout) {
  // Both connections are opened before either is read, so the silent one is already waiting while
  // the short one is served, and the two timeouts can overlap.
  RawConnection silent(control_->port());
  RawConnection short_body(control_->port());
  Request request = post("/api/settings");
  // Announces 10 bytes but sends 1, so the headers are complete and the server is left waiting for
  // the other 9.
  request.headers = {"Content-Type: application/json", "Content-Length: 10"};
  request.body = "{";
  short_body.send(text_of(request));

  auto [answer, answer_closed] = receive_until_closed(short_body, 30s);
  EXPECT_TRUE(answer_closed);
  RawReply reply = parse_reply(answer);
  // The headers arrived, so there is a request to answer, and the client is told why it failed.
  // The silent connection below sent no request, so it is closed without a byte.
  EXPECT_EQ(reply.status(), 400);
  EXPECT_EQ(reply.body, error_body("The request body did not arrive in time"));

  auto [nothing, silent_closed] = receive_until_closed(silent, 30s);
  EXPECT_TRUE(silent_closed);
  EXPECT_EQ(nothing, "");
}

TEST_F(PlainControlTest, GetRoutesAnswerTheirDocuments) {
  const std::string web = std::string(ZELVO_SOURCE_DIR) + "/src/";
  // The served stylesheet is two files joined, base first. In CSS a later rule wins over an equal
  // earlier one, so the order matters to the page as well as to this comparison.
  const std::string stylesheet =
      read_text(web + "demo/web/base.css") + read_text(web + "agent/web/panel.css");
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  // Paths are matched whole: a bare question mark, a query, a closing slash or other capitals each
  // give 404, even next to a path that exists. The status body is computed once, before any
  // request, so serving requests must not change the status.
  const std::vector<Case> cases = {
      {"/api/status", 200, "application/json", write_json(agent_owned_.summary(), JsonForm::wire)},
      {"/api/status?", 404, "application/json", error_body("Not found")},
      {"/api/status?x=1", 404, "application/json", error_body("Not found")},
      {"/api/status/", 404, "application/json", error_body("Not found")},
      {"/api/", 404, "application/json", error_body("Not found")},
      {"/api/backup", 404, "application/json", error_body("Not found")},
      {"/", 200, "text/html; charset=utf-8", read_text(web + "agent/web/index.html")},
      {"/style.css", 200, "text/css", stylesheet},
      {"/app.js", 200, "text/javascript", read_text(web + "agent/web/app.js")},
      {"/?x=1", 404, "application/json", error_body("Not found")},
      {"/index.html", 404, "application/json", error_body("Not found")},
      {"/base.css", 404, "application/json", error_body("Not found")},
      {"/API/status", 404, "application/json", error_body("Not found")},
  };
  for (const auto& c : cases) {
    RawReply reply = send(Request{.target = c.target});
    EXPECT_EQ(reply.status_line.substr(0, 9), "HTTP/1.0 ") << c.target;
    EXPECT_EQ(reply.status(), c.status) << c.target;
    // Guards the index on the next line. Content-Type is third in the fixed header order that
    // EveryAnswerCarriesTheSameHeadersInOrder checks.
    ASSERT_GE(reply.headers.size(), 3u) << c.target;
    EXPECT_EQ(reply.headers[2].second, c.content_type) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

TEST_F(PlainControlTest, EveryAnswerCarriesTheSameHeadersInOrder) {
  // Checks the form of the date, not that it exists or is the current time: "Sun, 06 Nov 1994
  // 08:49:37 GMT" matches.
  const std::regex http_date(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  Request framed_twice = post("/api/settings");
  // post() has already set a Content-Length, so the request now states its body's length in two
  // conflicting ways.
  framed_twice.headers.push_back("Transfer-Encoding: chunked");
  // What the server core refuses before any route sees it carries the same headers.
  const Request refused_by_the_core[] = {
      framed_twice,
      Request{.method = "PUT", .target = "/api/status"},
      Request{.target = "/", .headers = {"no colon here"}},
      Request{.target = "/", .headers = {"X-Big: " + std::string(70000, 'a')}},
  };
  // One request for each kind of answer: a page, a status, an unknown path, a bad host, a missing
  // token, a refused body and an accepted change. The core's own refusals are added below.
  std::vector<Request> requests = {Request{.target = "/"}, Request{.target = "/api/status"},
                                   Request{.target = "/nothing"}, Request{.host = "localhost"},
                                   Request{.target = "/api/status", .authorization = ""},
                                   post("/api/settings", "[]"), post("/api/settings")};
  requests.insert(requests.end(), std::begin(refused_by_the_core), std::end(refused_by_the_core));
  for (const Request& request : requests) {
    RawReply reply = send(request);
    // Only 20 characters of the last header are kept, or the 70,000-byte one would fill the
    // failure message.
    const std::string label = request.method + " " + request.target + " " +
                              (request.headers.empty() ? "" : request.headers.back().substr(0, 20));
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                               "Cache-Control", "Referrer-Policy",
                                               "X-Content-Type-Options", "Content-Security-Policy"}))
        << label;
    // The lines below index up to 7. A wrong number of headers has already failed the comparison
    // above, so going on to the next request loses nothing and avoids reading past the end.
    if (reply.headers.size() != 8) continue;
    EXPECT_TRUE(std::regex_match(reply.headers[1].second, http_date)) << reply.headers[1].second;
    // The announced length must equal the bytes that really arrived, which would expose a cut or
    // padded body.
    EXPECT_EQ(reply.headers[3].second, std::to_string(reply.body.size())) << label;
    EXPECT_EQ(reply.headers[4].second, "no-store") << label;
    EXPECT_EQ(reply.headers[5].second, "no-referrer") << label;
    EXPECT_EQ(reply.headers[6].second, "nosniff") << label;
    EXPECT_EQ(reply.headers[7].second,
              "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; "
              "form-action 'self'")
        << label;
  }
}

TEST_F(PlainControlTest, OtherMethodsAreNotImplementedBeforeAdmission) {
  for (const std::string method : {"PUT", "HEAD", "DELETE", "OPTIONS"}) {
    // The host lacks its port and there is no token, so admission would answer 403. Getting 501
    // shows that the method is judged first.
    RawReply reply = send(Request{.method = method, .target = "/api/status", .host = "localhost",
                                  .authorization = ""});
    EXPECT_EQ(reply.status(), 501) << method;
  }
}

TEST_F(PlainControlTest, ATakenPortFailsWithPortInUseNamingTheAddressAndPort) {
  // Holds a port for the whole test, so the bind below is bound to clash with it.
  LoopbackListener taken;
  try {
    make_control(agent_owned_, taken.port());
    // Reached only if no exception was thrown; without it, a successful bind would pass unnoticed.
    ADD_FAILURE() << "bound a port that is taken";
  } catch (const PortInUse& error) {
    EXPECT_EQ(std::string(error.what()), "Address already in use: 127.0.0.1:" + std::to_string(taken.port()));
  }
}

TEST_F(PlainControlTest, PostRoutesOfThePlainAgent) {
  struct Case {
    std::string label;
    Request request;
    int status;
    std::string body;
  };
  const std::string few_peers = "Connect at least three storage peers before exporting the recovery kit";
  // Routes for capabilities the plain agent does not offer answer 404, just like unknown ones. An
  // array sent to such a route gets 400 instead, because the body is checked before the route is
  // looked up. The first row sets 6 hours, and the two refused settings after it must leave that
  // in place.
  const std::vector<Case> cases = {
      {"settings", post("/api/settings", "{\"schedule_hours\": 6, \"schedule_enabled\": true}"), 200,
       ACCEPTED},
      {"refused settings", post("/api/settings", "{\"schedule_hours\": 0}"), 400,
       error_body("Schedule must be between 1 and 168 hours")},
      {"unknown settings", post("/api/settings", "{\"colour\": \"red\"}"), 400,
       error_body("Unknown settings")},
      {"kit with too few peers", post("/api/recovery-kit"), 400, error_body(few_peers)},
      {"confirm with too few peers", post("/api/confirm-recovery"), 400, error_body(few_peers)},
      {"backup before the kit", post("/api/backup"), 400,
       error_body("Download and confirm your recovery kit first")},
      {"restore without a destination", post("/api/restore"), 400,
       error_body("Choose an absolute restore destination")},
      {"enrol is not offered", post("/api/enrol", "{\"code\": \"1\", \"name\": \"a\"}"), 404,
       error_body("Not found")},
      {"kit import is not offered", post("/api/import-recovery"), 404, error_body("Not found")},
      {"update check is not offered", post("/api/check-update"), 404, error_body("Not found")},
      {"body checks come before the route", post("/api/check-update", "[]"), 400,
       error_body("Expected a JSON object")},
      {"unknown route", post("/api/nothing"), 404, error_body("Not found")},
      {"status is not a POST route", post("/api/status"), 404, error_body("Not found")},
      {"page is not a POST route", post("/"), 404, error_body("Not found")},
      {"a query is part of the path", post("/api/settings?x=1"), 404, error_body("Not found")},
  };
  for (const auto& c : cases) {
    RawReply reply = send(c.request);
    EXPECT_EQ(reply.status(), c.status) << c.label;
    EXPECT_EQ(reply.body, c.body) << c.label;
  }
  // The value is still 6 after the refused 0 and the unknown setting, so a refused change is not
  // applied in part.
  Json config = agent_owned_.summary()["config"];
  EXPECT_EQ(config["schedule_hours"], 6);
  EXPECT_EQ(config["schedule_enabled"], true);
}

// An agent whose jobs wait until the test lets them finish, recording what they were given.
class HeldAgent : public Agent {
 public:
  using Agent::Agent;
  ~HeldAgent() override {
    // Releases first, because a job still waiting in run_job() would otherwise never end. Closing
    // here, not in the base destructor, keeps mutex_ and changed_ alive until the job has left
    // them.
    release();
    close();
  }
  void run_job(const std::string& operation, const Json& data) override {
    {
      std::unique_lock lock(mutex_);
      jobs_.push_back(Json{{"operation", operation}, {"data", data}});
      // Wakes jobs_started(), which waits on the same condition variable. The mutex is given up
      // during the wait below, so that call can then read the list.
      changed_.notify_all();
      // The predicate covers a release() that came before this job: it then passes straight
      // through without waiting for a signal that has already been sent.
      changed_.wait(lock, [this] { return released_; });
    }
    // Runs after the block has dropped the lock, so release() and jobs_started() are not held up
    // by the real job.
    Agent::run_job(operation, data);
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Never set back to false, so after one release() later jobs are recorded but no longer held.
    released_ = true;
    changed_.notify_all();
  }
  Json jobs_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 seconds and returns whatever has been recorded, so callers must check the
    // size before they index the result.
    changed_.wait_for(lock, 10s, [&] { return jobs_.size() >= count; });
    return jobs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  Json jobs_ = Json::array();
};

class JobControlTest : public ControlTest {
 protected:
  JobControlTest() : agent_owned_(ready_.profile) {
    // Prepared before it is served, so the server starts with an agent that is ready to take jobs.
    // ready_ is declared above agent_owned_ because its profile is needed to build the agent.
    ready_.prepare(agent_owned_);
    serve(agent_owned_);
  }
  ~JobControlTest() override {
    // Three steps in order: no new requests, then let a held job go, then close the agent. Closing
    // before the release could leave the agent waiting for a job that cannot end.
    control_.reset();
    agent_owned_.release();
    agent_owned_.close();
  }
  ReadyAgent ready_;
  HeldAgent agent_owned_;
};

TEST_F(JobControlTest, KitAndConfirmationAnswerFromTheAgent) {
  RawReply kit = send(post("/api/recovery-kit"));
  EXPECT_EQ(kit.status(), 200);
  // Asks the agent for the kit a second time, so two exports in a row must give the same text.
  EXPECT_EQ(kit.body, write_json(agent_owned_.recovery_kit(), JsonForm::wire));
  expect_reply(post("/api/confirm-recovery"), 200, ACCEPTED, "confirm");
  EXPECT_EQ(agent_owned_.summary()["config"]["recovery_exported"], true);
}

TEST_F(JobControlTest, JobRoutesSubmitTheirOperationAndASecondIsRefusedWhileOneRuns) {
  const std::string destination = (ready_.folder / "restored").string();
  // The snapshot is made up. The job is held before it looks at it, and the test needs only to see
  // the data handed over unchanged.
  const std::string restore_body = write_json(
      Json{{"snapshot", std::string(64, 'a')}, {"destination", destination}}, JsonForm::wire);
  expect_reply(post("/api/restore", restore_body), 200, ACCEPTED, "restore");
  // The reply can arrive before the job's thread has recorded anything, so this waits for the
  // record and does not just read it.
  Json jobs = agent_owned_.jobs_started(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["operation"], "restore");
  EXPECT_EQ(jobs[0]["data"], parse_json(restore_body));
  EXPECT_EQ(agent_owned_.summary()["job"]["status"], "running");
  const std::string busy = error_body("Another job is running or the agent is stopping");
  // These posts carry "{}", which an idle plain agent refuses for restore with a message about the
  // destination. Here the busy message wins, so a running job is noticed before the data is
  // examined.
  for (const std::string route : {"/api/backup", "/api/restore", "/api/verify", "/api/refresh"}) {
    expect_reply(post(route), 400, busy, route);
  }
  agent_owned_.release();
  Json job = wait_for_job(agent_owned_);
  // The job may fail, as its snapshot is made up; all that matters is that it has ended and freed
  // the agent.
  EXPECT_NE(job["status"], "running");
  // With the worker done, each operation is taken again in turn.
  for (const std::string operation : {"backup", "refresh"}) {
    expect_reply(post("/api/" + operation), 200, ACCEPTED, operation);
    wait_for_job(agent_owned_);
  }
  jobs = agent_owned_.jobs_started(3);
  // Exactly three: the restore, the backup and the refresh. The four refused requests must not
  // have reached run_job().
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[1]["operation"], "backup");
  EXPECT_EQ(jobs[1]["data"], Json::object());
  EXPECT_EQ(jobs[2]["operation"], "refresh");
}

TEST_F(JobControlTest, ConcurrentSubmissionsStartOneJob) {
  constexpr int PANELS = 8;
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<RawReply> replies(PANELS);
  std::vector<std::thread> panels;
  const std::string text = text_of(post("/api/refresh"));
  for (int i = 0; i < PANELS; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives the join below.
    panels.emplace_back([&, i] { replies[i] = exchange(control_->port(), text); });
  }
  for (auto& panel : panels) panel.join();
  int accepted = 0;
  for (const auto& reply : replies) {
    if (reply.status() == 200 && reply.body == ACCEPTED) {
      ++accepted;
    } else {
      EXPECT_EQ(reply.body, error_body("Another job is running or the agent is stopping"));
    }
  }
  // The accepted job is held and cannot finish in time for a slower request to be taken as well,
  // so exactly one of the eight can win.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(agent_owned_.jobs_started(1).size(), 1u);
}

// An agent that offers every capability and answers each call as the test asks.
class CapableAgent : public Agent {
 public:
  using Agent::Agent;
  ~CapableAgent() override { close(); }
  bool offers_enrol() const override { return true; }
  bool offers_import_recovery() const override { return true; }
  // With this on, the check-update route answers 200, where the plain agent gives 404.
  bool offers_update_exit() const override { return true; }
  void enrol(const Json& request) override { take("enrol", request); }
  void import_recovery(const Json& request) override { take("import_recovery", request); }

  // What the next capability call raises: nothing for an empty kind.
  void fail_with(const std::string& kind) {
    // The kind is set by the test's thread and read by the server's, hence the lock. It stays in
    // force for every later call until it is changed.
    std::lock_guard lock(mutex_);
    failure_kind_ = kind;
  }
  Json calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void take(const std::string& name, const Json& request) {
    std::string failure_kind;
    {
      std::lock_guard lock(mutex_);
      // Recorded before anything is thrown, so calls() also lists the calls that failed. Each
      // entry is an object with one member, the call's name mapped to its request.
      calls_.push_back(Json{{name, request}});
      failure_kind = failure_kind_;
    }
    // The kind is matched by name, and a kind listed nowhere here, such as the empty text, lets
    // the call succeed.
    if (failure_kind == "InvalidInput") throw InvalidInput("Enter the code from your account page");
    if (failure_kind == "MissingField") throw MissingField("code");
    if (failure_kind == "HttpStatusError") throw HttpStatusError(502, "bad gateway");
    if (failure_kind == "AlreadyExists") throw AlreadyExists("Already enrolled");
    if (failure_kind == "StateError") throw StateError("Membership service refused");
    if (failure_kind == "PeerError") throw PeerError("Peer unreachable");
  }

  std::mutex mutex_;
  std::string failure_kind_;
  Json calls_ = Json::array();
};

class CapableControlTest : public ControlTest {
 protected:
  CapableControlTest() : agent_owned_(folder_ / "profile") { serve(agent_owned_); }
  ~CapableControlTest() override {
    // Same order as in the other fixtures: the server stops using the agent before the agent
    // closes.
    control_.reset();
    agent_owned_.close();
  }
  CapableAgent agent_owned_;
};

TEST_F(CapableControlTest, OfferedCapabilitiesEnableTheirRoutes) {
  const std::string enrolment = "{\"code\": \"12345\", \"name\": \"Desk\"}";
  const std::string kit = "{\"format\": \"zelvo-managed-recovery-v1\", \"key\": \"k\"}";
  expect_reply(post("/api/enrol", enrolment), 200, ACCEPTED, "enrol");
  expect_reply(post("/api/import-recovery", kit), 200, ACCEPTED, "import");
  // Each request must reach its own capability, once, in order and with its body unchanged. The
  // extra brackets keep the macro from splitting the list at its commas.
  EXPECT_EQ(agent_owned_.calls(), (Json::array({Json{{"enrol", parse_json(enrolment)}},
                                              Json{{"import_recovery", parse_json(kit)}}})));

  RawReply unauthorised = send(Request{.method = "POST", .target = "/api/check-update", .authorization = ""});
  // Offering the route does not open it: the token is still required.
  EXPECT_EQ(unauthorised.status(), 401);
  expect_reply(post("/api/check-update"), 200, ACCEPTED, "check update");
  EXPECT_EQ(agent_owned_.summary()["next_update_at"], 0);
  // The reset must be in the saved file as well as in memory, so that it also holds for an agent
  // opened later on this profile.
  EXPECT_EQ(parse_json(read_text(folder_ / "profile" / "state.json"))["next_update_at"], 0);
}

TEST_F(CapableControlTest, FailuresOfTheUserKindsAreAnsweredAndOthersAreNot) {
  struct Case {
    std::string kind;
    std::optional<std::string> error;  // unset: no answer at all
  };
  // The user sees the text of the exception, with two worth noting: MissingField("code") reads as
  // the name in quotes, and HttpStatusError gives its number while the "bad gateway" text is left
  // out.
  const std::vector<Case> cases = {
      {"InvalidInput", "Enter the code from your account page"},
      {"MissingField", "'code'"},
      {"HttpStatusError", "HTTP status 502"},
      {"AlreadyExists", "Already enrolled"},
      {"StateError", std::nullopt},
      {"PeerError", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set once per kind, since the failure applies to both routes tried below.
    agent_owned_.fail_with(c.kind);
    for (const std::string route : {"/api/enrol", "/api/import-recovery"}) {
      RawReply reply = send(post(route));
      if (c.error) {
        EXPECT_EQ(reply.status(), 400) << c.kind << " " << route;
        EXPECT_EQ(reply.body, error_body(*c.error)) << c.kind << " " << route;
      } else {
        // The reply's status line is printed on failure, to show what was answered where silence
        // was expected.
        EXPECT_FALSE(reply.answered()) << c.kind << " " << route << ": " << reply.status_line;
      }
    }
  }
}

}  // namespace
}  // namespace zelvo::testing
