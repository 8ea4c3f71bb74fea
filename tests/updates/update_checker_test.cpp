/*
 * Runs UpdateChecker against a small HTTPS server in the same process. The fixture builds a
 * certificate, points the environment's trust settings at it, signs a release record that matches
 * a fixed package, and serves the envelope and the package under two paths. Tests change the
 * record or an answer, call check(), and then look at the result or error, the request counts and
 * the files left under the updates folder. Checkers are made afresh for each call, so what carries
 * over from one check to the next is what lies in that folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "common/timestamp.h"
#include "support/scoped_env.h"
#include "support/examine.h"
#include "support/test_support.h"
#include "support/tls_cert.h"
#include "updates/release_signer.h"
#include "updates/updates.h"

namespace zelvo {
namespace {

using testing::ReleaseSigner;
using testing::ScopedEnv;
using testing::TempDir;
using testing::names_in;
using testing::read_text;
using testing::write_text;

constexpr char ENVELOPE_PATH[] = "/releases/windows.json";
constexpr char PACKAGE_PATH[] = "/packages/zelvo-0.4.0.exe";
constexpr char RELEASE_HOST[] = "127.0.0.1";

HttpResponse answer(int status, Bytes body, std::vector<HttpHeader> headers = {}) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// A release service over real TLS on 127.0.0.1: fixed answers per path, and a count of the
// requests for each. Its URLs name port 443; the checker's transport maps that to the real port.
class ReleaseService {
 public:
  explicit ReleaseService(const testing::TlsFiles& tls)
      : server_(options(tls), [this](HttpRequest& request) { return respond(request); }),
        serving_([this] { server_.serve(); }) {}
  ~ReleaseService() {
    // stop() has to come before join(), which waits for serve() to return. A std::thread that is
    // destroyed while still joinable ends the process.
    server_.stop();
    serving_.join();
  }

  static std::string url(const std::string& path) { return std::string("https://") + RELEASE_HOST + path; }
  UpdateTransport transport() const {
    // With the server on port 50123, a connection meant for port 443 goes to 50123 on the same
    // host, while the URL keeps naming 443.
    return {{std::string(RELEASE_HOST) + ":443:127.0.0.1:" + std::to_string(server_.port())}};
  }

  void answer_with(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was not requested yet gets a zero entry here, so the answer is 0 rather than an
    // error.
    return counts_[path];
  }
  std::optional<std::string> accept_header(const std::string& path) {
    std::lock_guard lock(mutex_);
    return accepts_[path];
  }

 private:
  static HttpServerOptions options(const testing::TlsFiles& tls) {
    HttpServerOptions options;
    options.methods = {"GET"};
    options.certfile = tls.cert;
    options.keyfile = tls.key;
    return options;
  }

  HttpResponse respond(HttpRequest& request) {
    std::lock_guard lock(mutex_);
    ++counts_[request.target()];
    accepts_[request.target()] = request.header("Accept");
    auto route = routes_.find(request.target());
    // The stored response is copied out while the lock is held, so a route can answer repeatedly
    // and a test can replace it between checks.
    return route == routes_.end() ? answer(404, "not here") : route->second;
  }

  std::mutex mutex_;
  std::map<std::string, HttpResponse> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::optional<std::string>> accepts_;
  // Members are built in the order declared. The server and its thread come last so that the mutex
  // and the maps exist before the first request can reach respond().
  HttpServer server_;
  std::thread serving_;
};

Bytes package_content() {
  Bytes data(3 * 1048576 + 777, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Member order matters here: the identity is written into the certificate folder, the
  // environment names the written file, and the service needs it for TLS. record() hashes
  // package_, so the routes are filled in the body, once the members exist.
  UpdateCheckTest()
      : identity_(testing::make_tls_identity()), tls_(testing::write_tls_identity(identity_, certs_.path())),
        // The test CA is the only trusted root, and no proxy of the environment gets in the way.
        env_({{"SSL_CERT_FILE", tls_.cert.string()}, {"SSL_CERT_DIR", certs_.path().string()},
              {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
              {"ALL_PROXY", std::nullopt}}),
        service_(tls_), package_(package_content()) {
    serve(record());
    service_.answer_with(PACKAGE_PATH, answer(200, package_));
  }

  Json record() const {
    // With the default version 0.3.3, between the minimum 0.3.0 and the offered 0.4.0, and a
    // rollout of 100 percent, this record is eligible. Digest and length come from package_
    // itself, so the download passes verification.
    return Json{
        {"schema", 1},
        {"version", "0.4.0"},
        {"minimum_version", "0.3.0"},
        {"platform", "windows-x64"},
        {"sequence", 5},
        {"expires", "2099-01-01T00:00:00Z"},
        {"url", ReleaseService::url(PACKAGE_PATH)},
        {"sha256", sha256_hex(package_)},
        {"bytes", static_cast<std::int64_t>(package_.size())},
        {"rollout_percent", 100},
    };
  }

  Json serve(const Json& release) {
    // The record is signed again after a change, so a test that alters it is refused for its
    // content and not for its signature.
    const Json envelope = signer_.envelope(release);
    service_.answer_with(ENVELOPE_PATH, answer(200, write_json(envelope, JsonForm::wire)));
    return envelope;
  }

  UpdateChecker checker(const std::string& current = "0.3.3") const {
    return UpdateChecker(root(), ReleaseService::url(ENVELOPE_PATH), signer_.public_key(), current, "device-1",
                         service_.transport());
  }

  fs::path root() const { return profile_ / "updates"; }
  fs::path package_path() const { return root() / (sha256_hex(package_) + ".package"); }
  Json state() const { return parse_json(read_text(root() / "release-state.json")); }

  // Gives kind and message joined, such as "InvalidInput: Release metadata too large", or an empty
  // string when the check succeeds. Exceptions not derived from Error pass through and fail the
  // test.
  std::string failure_of(UpdateChecker checker) {
    try {
      checker.check();
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
    return "";
  }

  TempDir certs_;
  TempDir profile_;
  testing::TlsIdentity identity_;
  testing::TlsFiles tls_;
  ScopedEnv env_;
  ReleaseSigner signer_;
  ReleaseService service_;
  Bytes package_;
};

const Json PENDING{{"status", "verified_download_pending_installer"}, {"version", "0.4.0"}};

TEST_F(UpdateCheckTest, StagesAnEligibleReleaseAndReusesTheStagedPackage) {
  const Json envelope = serve(record());
  EXPECT_EQ(checker().check(), PENDING);

  EXPECT_EQ(service_.accept_header(ENVELOPE_PATH), "application/json");
  EXPECT_EQ(service_.requests(PACKAGE_PATH), 1);
  EXPECT_EQ(read_text(package_path()), package_);
  EXPECT_EQ(parse_json(read_text(root() / "pending-release.json")), envelope);
  const Json saved = state();
  EXPECT_EQ(saved["highest_sequence"], 5);
  // The digest covers the canonical record and not the signed envelope around it.
  EXPECT_EQ(saved["release_digest"], sha256_hex(canonical(record())));
  EXPECT_TRUE(parse_timestamp(saved["checked_at"].get<std::string>()).has_offset);
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{package_path().filename().string(), "pending-release.json",
                                                        "release-state.json"}));

  EXPECT_EQ(checker().check(), PENDING);
  EXPECT_EQ(service_.requests(ENVELOPE_PATH), 2);
  EXPECT_EQ(service_.requests(PACKAGE_PATH), 1);

  // An altered staged package is fetched again and put right.
  write_text(package_path(), "altered");
  EXPECT_EQ(checker().check(), PENDING);
  EXPECT_EQ(service_.requests(PACKAGE_PATH), 2);
  EXPECT_EQ(read_text(package_path()), package_);
}

TEST_F(UpdateCheckTest, AReleaseNotForThisComputerStillRaisesTheFloorAndKeepsOtherMembers) {
  fs::create_directories(root());
  write_text(root() / "release-state.json", R"({"installer": "kept", "highest_sequence": 2})");
  // The installed version equals the offered one, so nothing is downloaded, yet the highest
  // sequence still goes from 2 to 5.
  EXPECT_EQ(checker("0.4.0").check(), (Json{{"status", "no_eligible_update"}, {"version", "0.4.0"}}));
  const Json saved = state();
  EXPECT_EQ(saved["installer"], "kept");
  EXPECT_EQ(saved["highest_sequence"], 5);
  EXPECT_EQ(service_.requests(PACKAGE_PATH), 0);
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"release-state.json"});

  Json not_rolled_out = record();
  // The number has to go up along with the content: sequence 5 with another rollout would be
  // refused as reused.
  not_rolled_out["sequence"] = 6;
  not_rolled_out["rollout_percent"] = 0;
  serve(not_rolled_out);
  EXPECT_EQ(checker().check()["status"], "no_eligible_update");
  EXPECT_EQ(state()["highest_sequence"], 6);
  EXPECT_EQ(service_.requests(PACKAGE_PATH), 0);
}

TEST_F(UpdateCheckTest, ASequenceIsTakenAgainOnlyWithTheSameContent) {
  Json first = record();
  first["rollout_percent"] = 0;
  serve(first);
  EXPECT_EQ(checker().check()["status"], "no_eligible_update");
  EXPECT_EQ(checker().check()["status"], "no_eligible_update");
  const std::string saved = read_text(root() / "release-state.json");

  Json changed = first;
  // The installed 0.3.3 still meets a minimum of 0.3.1, so the refusal comes from the changed
  // content under sequence 5 and not from eligibility.
  changed["minimum_version"] = "0.3.1";
  serve(changed);
  EXPECT_EQ(failure_of(checker()), "InvalidInput: Release sequence was reused with different content");
  EXPECT_EQ(read_text(root() / "release-state.json"), saved);

  Json older = first;
  older["sequence"] = 4;
  serve(older);
  EXPECT_EQ(failure_of(checker()), "InvalidInput: Release metadata rollback rejected");
}

TEST_F(UpdateCheckTest, RefusesRedirectsAndFailingStatusesOnBothAddresses) {
  const struct {
    const char* path;
    int status;
    // A 302 counts as a redirect when it names a Location; without one it is reported as a plain
    // failing status.
    bool with_location;
    const char* failure;
  } cases[] = {
      {ENVELOPE_PATH, 301, true, "InvalidInput: Update redirects are not allowed"},
      {ENVELOPE_PATH, 302, true, "InvalidInput: Update redirects are not allowed"},
      {ENVELOPE_PATH, 308, true, "InvalidInput: Update redirects are not allowed"},
      {ENVELOPE_PATH, 302, false, "HttpStatusError: HTTP status 302"},
      {ENVELOPE_PATH, 500, false, "HttpStatusError: HTTP status 500"},
      {PACKAGE_PATH, 303, true, "InvalidInput: Update redirects are not allowed"},
      {PACKAGE_PATH, 307, true, "InvalidInput: Update redirects are not allowed"},
      {PACKAGE_PATH, 404, false, "HttpStatusError: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    fs::remove_all(root());
    // Both routes are put back first, because the case before replaced one of them. The case's own
    // answer has to come after this.
    serve(record());
    service_.answer_with(PACKAGE_PATH, answer(200, package_));
    std::vector<HttpHeader> headers;
    if (c.with_location) headers.push_back({"Location", ReleaseService::url(c.path)});
    service_.answer_with(c.path, answer(c.status, "elsewhere", headers));
    EXPECT_EQ(failure_of(checker()), c.failure);
    // A refused envelope leaves nothing behind. When the package address fails, the envelope was
    // already accepted and its sequence saved, so the state file is there.
    const bool envelope_read = std::string(c.path) == PACKAGE_PATH;
    EXPECT_EQ(names_in(root()), envelope_read ? std::vector<std::string>{"release-state.json"}
                                              : std::vector<std::string>{});
  }
}

TEST_F(UpdateCheckTest, ReadsAnEnvelopeOf65536BytesAndRefusesOneByteMore) {
  Json release = record();
  release["rollout_percent"] = 0;
  const std::string text = write_json(signer_.envelope(release), JsonForm::wire);
  // The padding length below is an unsigned difference, which would wrap if the envelope were
  // already longer than the limit.
  ASSERT_LT(text.size(), 65536u);
  for (std::size_t size : {65536u, 65537u}) {
    SCOPED_TRACE(size);
    fs::remove_all(root());
    // Trailing spaces are valid JSON whitespace, so the padding changes the size but neither the
    // record nor its signature.
    service_.answer_with(ENVELOPE_PATH, answer(200, text + std::string(size - text.size(), ' ')));
    const std::string failure = failure_of(checker());
    if (size == 65536) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(names_in(root()), std::vector<std::string>{"release-state.json"});
    } else {
      EXPECT_EQ(failure, "InvalidInput: Release metadata too large");
      EXPECT_EQ(names_in(root()), std::vector<std::string>{});
    }
  }
}

TEST_F(UpdateCheckTest, AFailedDownloadLeavesNoFileButTheRaisedFloor) {
  Bytes other = package_;
  // One flipped bit keeps the length equal, so the digest is what tells the two apart.
  other[12345] ^= 1;
  const struct {
    const char* name;
    Bytes body;
    const char* failure;
  } cases[] = {
      {"one byte over", package_ + "x", "InvalidInput: Package exceeds signed size"},
      {"one byte short", package_.substr(0, package_.size() - 1),
       "InvalidInput: Downloaded package failed verification"},
      {"other content", other, "InvalidInput: Downloaded package failed verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    service_.answer_with(PACKAGE_PATH, answer(200, c.body));
    EXPECT_EQ(failure_of(checker()), c.failure);
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"release-state.json"});
    EXPECT_EQ(state()["highest_sequence"], 5);
  }
}

// The download keeps only the start of an error page, however large the page and the package.
TEST_F(UpdateCheckTest, AnErrorAnswerToTheDownloadKeepsOnlyTheStartOfItsBody) {
  const Bytes page(16 * 1048576, 'e');
  service_.answer_with(PACKAGE_PATH, answer(500, page));
  try {
    // failure_of() would give kind and message alone, and the status and body are needed here.
    checker().check();
    ADD_FAILURE() << "the failed download was accepted";
  } catch (const HttpStatusError& error) {
    EXPECT_STREQ(error.what(), "HTTP status 500");
    EXPECT_EQ(error.status(), 500);
    EXPECT_GT(error.body().size(), 0u);
    EXPECT_LE(error.body().size(), KEPT_ERROR_BODY + 1);
    EXPECT_TRUE(error.body() == page.substr(0, error.body().size()));
  }
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"release-state.json"});
}

TEST_F(UpdateCheckTest, RefusesAnUnacceptableAddressAndAStateFileThatIsNoObject) {
  try {
    UpdateChecker(root(), "https://127.0.0.1:8443/releases/windows.json", signer_.public_key(), "0.3.3", "d");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidInput& error) {
    EXPECT_STREQ(error.what(), "An HTTPS release URL on port 443 is required");
  }
  fs::create_directories(root());
  write_text(root() / "release-state.json", "[1, 2]");
  EXPECT_NE(failure_of(checker()), "");
  // The state file is read before any request goes out, so a bad one stops the check with the
  // server untouched.
  EXPECT_EQ(service_.requests(ENVELOPE_PATH), 0);
}

TEST_F(UpdateCheckTest, TrustsOnlyTheSystemRoots) {
  // The same server, but the roots no longer hold its certificate.
  const TempDir empty;
  write_text(empty / "bundle.pem", "");
  // Overrides the fixture's variables for the rest of this scope, so it has to exist before
  // checker() runs.
  ScopedEnv untrusted({{"SSL_CERT_FILE", (empty / "bundle.pem").string()}, {"SSL_CERT_DIR", empty.path().string()}});
  EXPECT_TRUE(failure_of(checker()).starts_with("IoError: "));
  EXPECT_FALSE(fs::exists(root() / "release-state.json"));
}

}  // namespace
}  // namespace zelvo
