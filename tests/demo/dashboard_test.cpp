/*
 * Checks the dashboard's HTTP interface: its documents and headers, the hosts, paths and methods
 * it accepts, and the live status figures. One demonstration is run for the whole suite and served
 * on a background thread, and the fixture's tests send it raw requests over loopback and examine
 * the replies. They only read from it, so they can share it. The tests that stop the peers or need
 * an unfinished demonstration create their own. Each server has to be closed before its thread is
 * joined.
 */
#include "demo/dashboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "demo/demo.h"
#include "support/examine.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

// Compared as a whole list, so an additional, missing or reordered header fails the test.
const std::vector<std::string> DOCUMENT_HEADERS = {
    "Content-Type", "Content-Length", "Cache-Control", "X-Content-Type-Options",
    "Content-Security-Policy"};
constexpr const char* POLICY =
    "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'";

// An HTTP/1.0 request without a Connection header asks for a single reply, after which the
// connection closes.
std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
}

std::vector<std::string> header_names(const RawReply& reply) {
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  return names;
}

// The name is matched exactly and the first match is returned. A missing header gives an empty
// string, which the refusal tests use to show that a header was not sent.
std::string header_value(const RawReply& reply, const std::string& name) {
  for (const auto& [header, value] : reply.headers)
    if (header == name) return value;
  return "";
}

std::string source_file(const std::string& relative) {
  return read_text(fs::path(ZELVO_SOURCE_DIR) / relative);
}

// The status without its live rows, which is what the demonstration's report holds.
Json without_peers(Json status) {
  status.erase("peers");
  return status;
}

}  // namespace

// One finished demonstration with its dashboard served on a thread of the fixture's.
class Dashboard : public ::testing::Test {
 protected:
  // An exception here is kept as text instead of escaping, and the pointers not yet set stay null.
  // SetUp then reports the text in each test.
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    demo_ = new Demo(*folder_ / "demo");
    try {
      demo_->run();
      // The raw pointer takes ownership from the unique_ptr; TearDownTestSuite deletes it.
      server_ = serve(*demo_).release();
      serving_ = new std::thread([] { server_->serve(); });
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    // Closing makes serve return, without which the join would wait forever. The rest is deleted
    // in reverse order of creation, since the server draws on the demonstration and the
    // demonstration's files lie in the folder. After a failed start some pointers are null, and
    // deleting null does nothing.
    if (server_) server_->close();
    if (serving_) serving_->join();
    delete serving_;
    delete server_;
    delete demo_;
    delete folder_;
  }
  // A fatal failure in SetUp keeps the test body from running, where server_ could still be null.
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  static std::uint16_t port() { return server_->port(); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }
  static RawReply fetch(const std::string& target) { return exchange(port(), get(target, host())); }

  static inline TempDir* folder_ = nullptr;
  static inline Demo* demo_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline std::string failure_;
};

TEST_F(Dashboard, ServesEveryDocumentWithItsTypeAndTheSecurityHeadersInOrder) {
  struct Route {
    std::string path;
    std::string type;
    std::string source;  // the file it serves as it is; empty for the status
  };
  const std::vector<Route> routes = {
      {"/", "text/html; charset=utf-8", "src/demo/web/dashboard.html"},
      {"/style.css", "text/css", "src/demo/web/base.css"},
      {"/app.js", "text/javascript", "src/demo/web/dashboard.js"},
      {"/api/status", "application/json", ""},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    const RawReply reply = fetch(route.path);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.status_line.rfind("HTTP/1.0 ", 0), 0u) << reply.status_line;
    EXPECT_EQ(header_names(reply), DOCUMENT_HEADERS);
    EXPECT_EQ(header_value(reply, "Content-Type"), route.type);
    EXPECT_EQ(header_value(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(header_value(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(header_value(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header_value(reply, "Content-Security-Policy"), POLICY);
    // Static documents must match their source files byte for byte; the status has no file and is
    // checked separately.
    if (!route.source.empty()) {
      EXPECT_EQ(reply.body, source_file(route.source));
    }
  }
}

TEST_F(Dashboard, StatusCarriesTheReportsFiguresAndLivePeers) {
  const RawReply reply = fetch("/api/status");
  ASSERT_EQ(reply.status(), 200);
  // Worked out a second time here, so the figures must come out the same from one call to the next
  // while the peers stay as they are.
  EXPECT_EQ(reply.body, write_json(demo_->status(), JsonForm::wire));
  EXPECT_TRUE(std::all_of(reply.body.begin(), reply.body.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  const Json status = parse_json(reply.body);
  EXPECT_EQ(without_peers(status), *demo_->report());
  EXPECT_EQ(status["allowance_bytes"], 16777216);
  EXPECT_EQ(status["contribution_bytes"], 50331648);
  const Json& peers = status.at("peers");
  ASSERT_EQ(peers.size(), 5u);
  // Rows are matched to devices by position, starting at device 2. If device 4 is offline, row 2
  // is the one expected to be offline, as 2 + 2 is 4, and its used figure must be null because a
  // stopped peer cannot report one.
  const int offline = status["offline_device"].get<int>();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const bool expected_online = static_cast<int>(i) + 2 != offline;
    EXPECT_EQ(peers[i]["online"], expected_online) << i;
    EXPECT_EQ(peers[i]["used"].is_null(), !expected_online) << i;
  }
}

TEST_F(Dashboard, SeveralStatusRequestsAtOnceEachAskThePeers) {
  const Json expected = without_peers(parse_json(fetch("/api/status").body));
  // The clients run on their own threads, so the count is atomic. A wrong status or a differing
  // report leaves it below 8.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      const RawReply reply = fetch("/api/status");
      if (reply.status() == 200 && without_peers(parse_json(reply.body)) == expected) ++answered;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), 8);
}

TEST_F(Dashboard, AcceptsOnlyItsOwnLoopbackNameAndPort) {
  const std::string port_text = std::to_string(port());
  // A neighbouring port number; 65535 has no successor, so 1 is used there.
  const std::string other_port = std::to_string(port() == 65535 ? 1 : port() + 1);
  for (const std::string& accepted : {"127.0.0.1:" + port_text, "localhost:" + port_text}) {
    SCOPED_TRACE(accepted);
    EXPECT_EQ(exchange(port(), get("/api/status", accepted)).status(), 200);
  }
  const std::vector<std::string> refused_requests = {
      get("/", "127.0.0.1"),
      get("/", "localhost"),
      get("/api/status", "localhost:" + other_port),
      get("/api/status", "127.0.0.1:" + other_port),
      get("/", "LOCALHOST:" + port_text),
      get("/", "Localhost:" + port_text),
      get("/", "127.0.0.1:" + port_text + "/"),
      get("/", "example.com:" + port_text),
      get("/", "127.0.0.1:0" + port_text),
      "GET /api/status HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : refused_requests) {
    SCOPED_TRACE(request);
    const RawReply reply = exchange(port(), request);
    EXPECT_EQ(reply.status(), 403);
    EXPECT_NE(reply.body.find("403 Forbidden"), std::string::npos) << reply.body;
    EXPECT_EQ(header_value(reply, "Content-Security-Policy"), "");
    // A refusal must not carry any of the status figures.
    EXPECT_EQ(reply.body.find("allowance_bytes"), std::string::npos);
  }
}

TEST_F(Dashboard, AnyOtherPathIsNotFound) {
  // The whole request target has to match, so a query string, a trailing slash, other capitals or
  // a percent-encoded slash each make it an unknown path. The source files' own names are not
  // served either.
  for (const char* path : {"/index.html", "/?x=1", "/api/status/", "/api/status?x=1", "/style.css?v=1",
                           "/API/status", "/dashboard.html", "/base.css", "/app.js/", "/%2F"}) {
    SCOPED_TRACE(path);
    const RawReply reply = fetch(path);
    EXPECT_EQ(reply.status(), 404);
    EXPECT_NE(reply.body.find("404 Not Found"), std::string::npos) << reply.body;
    EXPECT_EQ(header_value(reply, "Cache-Control"), "");
  }
}

TEST_F(Dashboard, ChangesNothingAndAnswersOnlyGet) {
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The host is valid and the path exists, so the method alone is what gets refused.
    const std::string request = std::string(method) + " /api/status HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(exchange(port(), request).status(), 501);
  }
}

TEST_F(Dashboard, PageNeedsNothingThePolicyBlocks) {
  const std::string page = fetch("/").body;
  EXPECT_NE(page.find("<title>Zelvo Backup | Development preview</title>"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/style.css\">"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/app.js\"></script>\n</body>"), std::string::npos);
  // Only "/app.js" as a script; no inline script, style or handler that the policy would block.
  std::size_t scripts = 0;
  // Closing tags read "</script" and do not match, so each script element counts once.
  for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 1u);
  for (const char* blocked : {"<style", " style=", " onload=", " onclick=", "javascript:", "http://", "https://"})
    EXPECT_EQ(page.find(blocked), std::string::npos) << blocked;
  for (const char* id : {"error", "allowance", "used", "contribution", "online", "checks", "checked",
                         "peers", "snapshots"})
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
}

TEST(DashboardServer, StatusIsWorkedOutAnewForEachRequest) {
  TempDir folder;
  Demo demo(folder / "demo");
  demo.run();
  std::unique_ptr<HttpServer> server = serve(demo);
  // The thread holds the server by reference, so it has to be joined before this scope ends. The
  // checks in between are EXPECTs, which carry on after a failure; an ASSERT would return early
  // and destroy a thread still running, which terminates the program.
  std::thread serving([&server] { server->serve(); });
  const std::string host = "localhost:" + std::to_string(server->port());
  auto online_peers = [&] {
    const Json status = parse_json(exchange(server->port(), get("/api/status", host)).body);
    return std::count_if(status["peers"].begin(), status["peers"].end(),
                         [](const Json& row) { return row["online"] == true; });
  };
  // Four of the five peers answer, as one device is offline in a finished demonstration.
  EXPECT_EQ(online_peers(), 4);
  demo.close();  // every peer stops; the dashboard goes on
  // The server and its address are unchanged, so a remembered answer would still say 4.
  EXPECT_EQ(online_peers(), 0);
  server->close();
  serving.join();
  EXPECT_FALSE(RawConnection(server->port()).connected());
}

TEST(DashboardServer, NeedsAFinishedDemonstration) {
  TempDir folder;
  Demo demo(folder / "demo");
  // The demonstration was constructed but not run, so there is no report to serve.
  EXPECT_THROW(serve(demo), StateError);
}

}  // namespace zelvo::testing
