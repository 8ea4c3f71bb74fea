// The account pages, served by the whole service dispatcher from a real SQLite file on
// loopback, plain or over TLS, and visited by a client of the test's own over real sockets:
// it keeps cookies as a browser does, reads the forms' tokens from the pages, and can come
// from any 127.0.0.0/8 address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/json.h"
#include "service/account_pages.h"
#include "service/api_support.h"
#include "service/password.h"
#include "service/relay.h"
#include "service/routes.h"
#include "service/service_store.h"
#include "service/service_support.h"
#include "support/portable_support.h"
#include "support/raw_http.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

// These messages are searched for in the served HTML as they stand, without undoing any escaping,
// so a change of wording in the service has to be repeated here.
const std::string FORM_EXPIRED = "This form has expired. Reload the page and try again.";
const std::string WRONG_SIGN_IN = "The e-mail address or password is not correct";
const std::string WAITING = "Your account is waiting for approval";
// The default for make_account, sign_in and sign_up alike, so that an account put straight into
// the store can sign in through the form without naming a password.
const std::string PASSWORD = "correct horse battery";
// Midnight keeps the expected page texts easy to work out: START plus 90 minutes reads 2026-01-01
// 01:30, and START plus one day reads 2026-01-02 00:00.
const std::int64_t START = 1767225600;  // 2026-01-01 00:00 UTC

// The parameter is an unsigned char because std::tolower is undefined for the negative values that
// a plain char can hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- The service ----------------------------------------------------------------------------

struct PagesOptions {
  std::optional<std::string> origin = std::nullopt;
  bool open_signup = false;
  bool tls = false;
};

// The running service with its database in a temporary directory and its request loop on a thread
// of its own. A test drives it over HTTP through port(), and prepares or inspects state directly
// through store(). Both sides go by the same clock, which moves only when the test changes now.
class PagesService {
 public:
  explicit PagesService(PagesOptions options = {}) {
    store_ = open_service_store("sqlite:" + (dir_ / "service.sqlite3").string());
    // The relay is opened on the same database file as the store and also refers to the store, so
    // the store has to exist first.
    relay_ = open_relay("sqlite:" + (dir_ / "service.sqlite3").string(), *store_);
    ServiceServerOptions server;
    // The server asks for the time through this call, so adding to now ages sessions, codes and
    // rate limits at once without any waiting. The lambda holds the address of this object.
    server.now = [this] { return now.load(); };
    server.origin = options.origin;
    server.open_signup = options.open_signup;
    if (options.tls) {
      identity_ = make_tls_identity();
      server.server.cert_pem = identity_->cert_pem;
      server.server.key_pem = identity_->key_pem;
    }
    server_ = make_service_server(*store_, *relay_, server);
    serving_ = std::thread([this] { server_->serve(); });
  }

  ~PagesService() {
    // The join returns only after serve() has returned, so the server is closed before it. The
    // thread must be joined before the members go, since destroying a std::thread that is still
    // joinable ends the program.
    relay_->close();
    server_->close();
    serving_.join();
  }

  // The clock lambda and the serving thread both hold this object's address, so a copy would not
  // have a service of its own.
  PagesService(const PagesService&) = delete;
  PagesService& operator=(const PagesService&) = delete;

  ServiceStore& store() { return *store_; }
  std::uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::optional<TlsIdentity>& identity() const { return identity_; }

  // Bypasses the sign-up form and writes the account straight to the store, approved unless told
  // otherwise. The returned id is what the store's other calls take.
  std::string make_account(const std::string& email, bool approved = true) {
    return store_->create_account(email, hash_password(PASSWORD), approved, now.load());
  }

  // Enrols a device through the store's own calls, without HTTP: a random code is stored as its
  // hash with 60 seconds to live, then redeemed at the same clock time. The public key is just 32
  // random bytes, which is enough for tests that list or block the device.
  std::string make_device(const std::string& account_id, const std::string& name) {
    const std::string code = random_hex(16);
    store_->add_code(sha256_hex(code), account_id, now.load() + 60);
    DeviceRecord device;
    device.name = name;
    device.public_key = base64_encode(random_bytes(32));
    device.version = "0.3.3";
    const auto enrolled = store_->enrol(sha256_hex(code), now.load(), device, sha256_hex(random_hex(32)));
    // The ASSERT macros need a function that returns void, so the failure is thrown instead, and
    // GoogleTest reports the exception as a failed test.
    if (!enrolled) throw std::runtime_error("the test's device was not enrolled");
    return enrolled->id;
  }

  // Every byte the service keeps on disk, to show what it does not keep.
  std::string stored_bytes() const {
    // Goes through the whole directory rather than the one database file, so that a journal or
    // write-ahead log which SQLite may keep beside it is searched too.
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir_.path())) all += read_text(entry.path());
    return all;
  }

  // Atomic because the test thread changes it while the serving thread may be reading it.
  std::atomic<std::int64_t> now{START};

 private:
  // Members are destroyed in reverse order, so the order here matters: the server goes before the
  // relay and store it refers to, and the directory goes last, after its database has been let go.
  TempDir dir_;
  std::optional<TlsIdentity> identity_;
  std::unique_ptr<ServiceStore> store_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// ---- A visitor --------------------------------------------------------------------------------

struct PageReply {
  // Stays 0 when no answer could be read, which matches none of the statuses the tests expect.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare without regard to case, and repeated headers are kept apart in the order
  // they came, since an answer may set several cookies with one Set-Cookie line each.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers) {
      if (lower(key) == lower(name)) found.push_back(value);
    }
    return found;
  }
  // Gives the first value when a header is repeated. The marker for a missing header makes a
  // comparison fail with a readable message instead of an empty string.
  std::string header(const std::string& name) const {
    const auto found = all(name);
    return found.empty() ? "<absent>" : found.front();
  }
};

std::string form_encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that the shift gives an index from 0 to 15. The byte 0xC3 yields HEX[12]
  // and HEX[3], written as "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the fields, and keeps a field whose value is empty: an e-mail "a b" and an
// empty token give "email=a+b&token=". The test with no token relies on this, as it sends the name
// with nothing behind it.
std::string form_body(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encoded(name) + "=" + form_encoded(value);
  }
  return body;
}

// One TCP connection from a chosen loopback address, with TLS when the service has it.
class Connection {
 public:
  Connection(std::uint16_t port, const std::string& source, const std::optional<TlsIdentity>& identity)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Only a guard against a hung server: every answer ends with the server closing.
    timeval patience{10, 0};
    // When the wait runs out, a read fails and exchange() returns what it has so far, so a hung
    // server shows up as a missing or short answer.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    // Binding the client's end makes the service see the chosen address as its peer, which is how
    // the rate-limit tests act as several visitors. The port is left at zero, so the system picks
    // one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind failed");
    sockaddr_in to = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
    // The service's own certificate serves as the trust anchor, so the handshake succeeds only
    // with the identity that PagesService made.
    if (identity) start_tls(identity->cert_pem);
  }
  // SSL_set_fd leaves the descriptor in the caller's ownership, so it is closed here for plain and
  // TLS connections alike.
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the whole request at once and collects bytes until the server ends the connection. It
  // does not look at Content-Length, so the request must ask the server to close, as Visitor::send
  // does. Use a connection for one exchange.
  std::string exchange(const std::string& request) {
    if (ssl_) {
      std::size_t written = 0;
      // With OpenSSL's default mode a successful write has taken the whole buffer, so written
      // needs no check of its own.
      if (SSL_write_ex(ssl_.get(), request.data(), request.size(), &written) != 1) throw std::runtime_error("TLS write");
    } else if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    std::string received;
    char buffer[16384];
    for (;;) {
      std::size_t count = 0;
      if (ssl_) {
        // A clean TLS shutdown, a timeout and an error all end the loop here. The caller judges
        // the answer by its contents.
        if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &count) != 1) return received;
      } else {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return received;
        count = static_cast<std::size_t>(got);
      }
      received.append(buffer, count);
    }
  }

 private:
  void start_tls(const std::string& trusted_pem) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), certificate_from_pem(trusted_pem).get());
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context_.get()), "127.0.0.1");
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("TLS handshake failed");
  }

  int fd_;
  SslContextPtr context_;
  SslPtr ssl_;
};

// Keeps cookies as a browser does and remembers the form token of the last page it saw.
class Visitor {
 public:
  // A visitor from another source address counts as a different client for the limits per address.
  // The service must outlive the visitor, which keeps a reference to it.
  explicit Visitor(PagesService& service, std::string source = "127.0.0.1")
      : host_(service.host()), service_(service), source_(std::move(source)) {}

  PageReply get(const std::string& path, const std::vector<HttpHeader>& extra = {}) {
    return send("GET " + path + " HTTP/1.1\r\n", "", extra);
  }

  PageReply post(const std::string& path, const Fields& fields, const std::vector<HttpHeader>& extra = {}) {
    return post_body(path, form_body(fields), extra);
  }

  // Takes the body ready made, so that tests can send broken encodings, repeated names or another
  // content type. Content-Length is worked out from the real size, and these two headers go ahead
  // of the extra ones.
  PageReply post_body(const std::string& path, const std::string& body, std::vector<HttpHeader> extra = {},
                      const std::string& type = "application/x-www-form-urlencoded") {
    extra.insert(extra.begin(), {{"Content-Type", type}, {"Content-Length", std::to_string(body.size())}});
    return send("POST " + path + " HTTP/1.1\r\n", body, extra);
  }

  // A form as its page sends it: with the page's token.
  PageReply submit(const std::string& path, Fields fields) {
    // The token comes from the last page that carried one, so a page with a form has to be fetched
    // first; before that the token is empty.
    fields.emplace_back("token", token);
    return post(path, fields);
  }

  PageReply sign_in(const std::string& email, const std::string& password = PASSWORD) {
    get("/");
    // The visit just before supplies both the form cookie and the matching token, without which
    // the service would answer that the form has expired.
    return submit("/signin", {{"email", email}, {"password", password}});
  }

  PageReply sign_up(const std::string& email, const std::string& password = PASSWORD) {
    get("/signup");
    // The password is sent twice because the form asks for it to be repeated. A test of differing
    // passwords has to call submit() itself.
    return submit("/signup", {{"email", email}, {"password", password}, {"repeat", password}});
  }

  // Open to the tests so that they can drop a cookie or bring back an old one. The map sends each
  // name once, with its latest value.
  std::map<std::string, std::string> cookies;
  std::string token;
  // Changes only the Host header that is sent. The connection still goes to the service's real
  // port, so a test can claim any name.
  std::string host_;
  bool send_host = true;

 private:
  PageReply send(const std::string& request_line, const std::string& body, const std::vector<HttpHeader>& extra) {
    std::string request = request_line;
    // Tests switch the header off to send a request that names no host at all.
    if (send_host) request += "Host: " + host_ + "\r\n";
    std::string jar;
    // Joins the cookies as a browser does, for example "a=1; b=2". With no cookies the header is
    // left out altogether.
    for (const auto& [name, value] : cookies) jar += (jar.empty() ? "" : "; ") + name + "=" + value;
    if (!jar.empty()) request += "Cookie: " + jar + "\r\n";
    for (const HttpHeader& header : extra) request += header.name + ": " + header.value + "\r\n";
    // Asking for the close is what lets exchange() tell the end of the answer, since it reads
    // until the connection ends.
    request += "Connection: close\r\n\r\n" + body;
    // Each request opens a new connection, so what ties one request to the next is the cookies and
    // the token, not the socket.
    Connection connection(service_.port(), source_, service_.identity());
    const RawReply raw = parse_reply(connection.exchange(request));
    PageReply reply{raw.answered() ? raw.status() : 0, raw.headers, raw.body};
    keep_cookies(reply);
    // Expects name and value side by side in this order in the HTML. If the page template changes
    // that, the tokens are no longer found and submitted forms are refused. Compiled once because
    // the pattern is used for each reply.
    static const std::regex TOKEN(R"re(name="token" value="([^"]*)")re");
    std::smatch match;
    // A reply without a form leaves the earlier token in place, so a redirect does not wipe it.
    if (std::regex_search(reply.body, match, TOKEN)) token = match[1];
    return reply;
  }

  // From "zelvo_session=abc; HttpOnly; Path=/" it keeps the name "zelvo_session" and the value
  // "abc". Apart from a Max-Age of zero the attributes have no effect here; the cookie tests read
  // them from the raw header.
  void keep_cookies(const PageReply& reply) {
    for (const std::string& set : reply.all("Set-Cookie")) {
      const std::string pair = set.substr(0, set.find(';'));
      const std::string name = pair.substr(0, pair.find('='));
      const std::string value = pair.substr(pair.find('=') + 1);
      // A server removes a cookie by setting it again as expired or empty. Dropping it from the
      // map keeps an ended session from being sent again.
      if (contains(set, "Max-Age=0") || value.empty()) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }

  PagesService& service_;
  std::string source_;
};

// Checks the headers that pages, the stylesheet and refusals alike must carry. The policy is
// searched directive by directive, so their order and any further directives do not matter. The
// trace names the caller's case when a check fails.
void expect_protected(const PageReply& reply, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  const std::string policy = reply.header("Content-Security-Policy");
  for (const char* directive : {"default-src 'self'", "frame-ancestors 'none'", "object-src 'none'",
                                "base-uri 'none'", "form-action 'self'"}) {
    EXPECT_TRUE(contains(policy, directive)) << policy;
  }
}

// The text is matched against the raw HTML, so it can be a piece of markup such as a form's action
// as well as a visible message.
void expect_page(const PageReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(reply.body, text)) << "expected \"" << text << "\" in\n" << reply.body;
}

// The address "/" answers 200 both signed in and signed out, so the status cannot tell them apart;
// this element can.
bool shows_account_page(const PageReply& reply) { return contains(reply.body, "id=\"signed-in-as\""); }

// Matches part of the name because the cookie is called "__Host-zelvo_session" under TLS. An empty
// result means the visitor holds no session.
std::string session_cookie_of(const Visitor& visitor) {
  for (const auto& [name, value] : visitor.cookies) {
    if (contains(name, "zelvo_session")) return value;
  }
  return "";
}

// ---- Signing up, in and out -------------------------------------------------------------------

TEST(AccountPagesSignIn, SignsUpWaitsForApprovalSignsInAndOut) {
  PagesService service;
  Visitor visitor(service);
  const PageReply landing = visitor.get("/");
  expect_page(landing, 200, "action=\"/signin\"");
  EXPECT_TRUE(contains(landing.body, "href=\"/signup\""));

  // The spaces and capitals are deliberate: the account must be found below under the trimmed,
  // lower-case address.
  expect_page(visitor.sign_up("  New.Person@Example.ORG "), 200, WAITING);
  const auto account = service.store().find_account("new.person@example.org");
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->approved);
  EXPECT_TRUE(verify_password(PASSWORD, service.store().password_hash(account->id)));

  // The password is right here, so the refusal comes from the missing approval alone, and no
  // session may be handed out with it.
  expect_page(visitor.sign_in("new.person@example.org"), 403, WAITING);
  EXPECT_EQ(session_cookie_of(visitor), "");

  service.store().set_account_approved(account->id, true);
  const PageReply signed_in = visitor.sign_in("New.Person@example.org");
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/");
  const std::string session = session_cookie_of(visitor);
  ASSERT_FALSE(session.empty());
  // The store knows a session by the hash of its cookie, so the cookie's value has to be hashed
  // before the lookup.
  EXPECT_TRUE(service.store().find_session(sha256_hex(session), service.now).has_value());
  const PageReply home = visitor.get("/");
  EXPECT_TRUE(shows_account_page(home)) << home.body;
  EXPECT_TRUE(contains(home.body, "new.person@example.org"));

  const PageReply out = visitor.submit("/signout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(session_cookie_of(visitor), "");
  // Signing out must end the session in the store. Clearing the visitor's cookie alone would leave
  // a copied cookie usable, which the next step tries.
  EXPECT_FALSE(service.store().find_session(sha256_hex(session), service.now).has_value());
  // The cookie of the ended session opens nothing any more.
  visitor.cookies["zelvo_session"] = session;
  EXPECT_FALSE(shows_account_page(visitor.get("/")));
}

TEST(AccountPagesSignIn, SessionsEndAfterTwelveHours) {
  PagesService service;
  service.make_account("owner@example.org");
  Visitor visitor(service);
  ASSERT_EQ(visitor.sign_in("owner@example.org").status, 303);
  // One second before the end the session still works, and one second later it does not. As the
  // page is visited in between, this also shows that a visit does not extend the session.
  service.now += SESSION_SECONDS - 1;
  EXPECT_TRUE(shows_account_page(visitor.get("/")));
  service.now += 1;
  const PageReply expired = visitor.get("/");
  EXPECT_FALSE(shows_account_page(expired));
  // An expired session leads to the ordinary sign-in page with status 200, not to an error.
  expect_page(expired, 200, "action=\"/signin\"");
}

TEST(AccountPagesSignIn, OpenSignupApprovesAndSignsInAtOnce) {
  PagesService service({.open_signup = true});
  Visitor visitor(service);
  const PageReply signed_up = visitor.sign_up("fresh@example.org");
  // A redirect instead of the waiting page. The session cookie came with this answer, so the next
  // visit shows the account page without a separate sign-in.
  EXPECT_EQ(signed_up.status, 303);
  EXPECT_TRUE(service.store().find_account("fresh@example.org")->approved);
  EXPECT_TRUE(shows_account_page(visitor.get("/")));
}

TEST(AccountPagesSignIn, BlockedAccountsCannotSignInAndLoseTheirSessions) {
  PagesService service;
  const std::string id = service.make_account("owner@example.org");
  Visitor earlier(service);
  ASSERT_EQ(earlier.sign_in("owner@example.org").status, 303);
  // Blocking happens after the first visitor has signed in, so the check below concerns a session
  // that was valid when it was made.
  service.store().set_account_blocked(id, true);

  EXPECT_FALSE(shows_account_page(earlier.get("/")));
  Visitor later(service);
  // Even with the right password the answer is a refusal, here with a message of its own rather
  // than the one for a wrong password.
  expect_page(later.sign_in("owner@example.org"), 403, "This account is blocked");
  EXPECT_EQ(session_cookie_of(later), "");
}

TEST(AccountPagesSignIn, AnUnknownAddressIsAnsweredAsAWrongPassword) {
  PagesService service;
  service.make_account("owner@example.org");
  Visitor visitor(service);
  const PageReply wrong = visitor.sign_in("owner@example.org", "not the password");
  const PageReply unknown = visitor.sign_in("nobody@example.org", "not the password");
  expect_page(wrong, 400, WRONG_SIGN_IN);
  expect_page(unknown, 400, WRONG_SIGN_IN);
  // The two pages may differ in the form token and in the address typed in, so both are cut out
  // and the rest must be equal byte for byte. Any other difference would tell a visitor which
  // addresses have accounts.
  const std::regex tokens(R"(value="[A-Za-z0-9_-]{43}")");
  const std::regex emails(R"(value="[a-z]+@example\.org")");
  EXPECT_EQ(std::regex_replace(std::regex_replace(wrong.body, tokens, ""), emails, ""),
            std::regex_replace(std::regex_replace(unknown.body, tokens, ""), emails, ""));
  EXPECT_EQ(session_cookie_of(visitor), "");
}

// ---- Sign-up refusals and form bodies -------------------------------------------------------

TEST(AccountPagesSignUp, RefusesWhatItCannotAcceptWithoutCreatingAnything) {
  PagesService service;
  const std::string taken = service.make_account("taken@example.org");
  const std::string taken_hash = service.store().password_hash(taken);
  struct Case {
    std::string email;
    std::string password;
    std::string repeat;
    std::string shown;
  };
  // One character below the minimum. The expected message spells out the number 10, so a change of
  // the constant needs a change of that text.
  const std::string short_password(MIN_PASSWORD_CHARACTERS - 1, 'p');
  const std::vector<Case> cases = {
      {"new@example.org", short_password, short_password, "Choose a password of at least 10 characters"},
      {"new@example.org", PASSWORD, PASSWORD + "!", "The two passwords differ"},
      {"not an address", PASSWORD, PASSWORD, "Enter a valid e-mail address"},
      {" Taken@Example.org", "another password", "another password",
       "An account with this e-mail address exists already"},
  };
  // Each case gets a new visitor, so no cookie or token carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Visitor visitor(service);
    visitor.get("/signup");
    const PageReply refused =
        visitor.submit("/signup", {{"email", c.email}, {"password", c.password}, {"repeat", c.repeat}});
    expect_page(refused, 400, c.shown);
    // The refusal shows the sign-up form again, so the person can correct the entry without going
    // back.
    EXPECT_TRUE(contains(refused.body, "action=\"/signup\""));
  }
  EXPECT_EQ(service.store().accounts().size(), 1u);
  // A sign-up with an address already in use must not replace the password of the existing
  // account. The address in that case differs in spaces and capitals, so it has to be normalised
  // before the comparison.
  EXPECT_EQ(service.store().password_hash(taken), taken_hash);
}

TEST(AccountPagesSignUp, ReadsFormBodiesExactlyAndBoundsThem) {
  PagesService service;
  Visitor visitor(service);
  visitor.get("/signup");
  // "+" is a space, %2B a plus, %26 an ampersand, and UTF-8 arrives as its bytes.
  const std::string password = "pass word & w\xC3\xBCrds+=%";
  // The plus sign must survive the round trip: it is sent as "%2B", and a decoder that treated it
  // as a space would store a different address.
  const std::string email = "a+b@example.org";
  EXPECT_EQ(visitor.submit("/signup", {{"email", email}, {"password", password}, {"repeat", password}}).status, 200);
  const auto account = service.store().find_account(email);
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(verify_password(password, service.store().password_hash(account->id)));

  const std::string fields = "email=c%40example.org&password=0123456789&repeat=0123456789&token=" + visitor.token;
  // "&pad=" is 5 characters long, so the length is fields.size() + 5 + (MAX_REQUEST_BODY -
  // fields.size() - 5), exactly the limit.
  const std::string at_limit = fields + "&pad=" + std::string(MAX_REQUEST_BODY - fields.size() - 5, 'x');
  ASSERT_EQ(at_limit.size(), MAX_REQUEST_BODY);
  EXPECT_EQ(visitor.post_body("/signup", at_limit).status, 200);
  EXPECT_TRUE(service.store().find_account("c@example.org").has_value());

  struct Case {
    std::string what;
    std::string body;
    std::string type;
    int status;
  };
  const std::string good = "email=d%40example.org&password=0123456789&repeat=0123456789&token=" + visitor.token;
  // The first case takes off 4 instead of 5 and so ends one byte above the limit. The other form
  // bodies add one flaw to fields that would otherwise be accepted, so the refusal can be put down
  // to that flaw.
  const std::vector<Case> cases = {
      {"one byte over", good + "&pad=" + std::string(MAX_REQUEST_BODY - good.size() - 4, 'x'),
       "application/x-www-form-urlencoded", 413},
      {"a name twice", good + "&email=e%40example.org", "application/x-www-form-urlencoded", 400},
      {"a broken escape", good + "&pad=%4", "application/x-www-form-urlencoded", 400},
      {"a bad escape", good + "&pad=%zz", "application/x-www-form-urlencoded", 400},
      {"bytes that are not UTF-8", good + "&pad=%FF", "application/x-www-form-urlencoded", 400},
      {"JSON", R"({"email": "d@example.org"})", "application/json", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PageReply refused = visitor.post_body("/signup", c.body, {}, c.type);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    expect_protected(refused, c.what);
  }
  // Nothing may be created by a refused body. With the name sent twice, neither the first address
  // nor the second may be taken.
  EXPECT_FALSE(service.store().find_account("d@example.org").has_value());
  EXPECT_FALSE(service.store().find_account("e@example.org").has_value());
}

// ---- Cookies --------------------------------------------------------------------------------

TEST(AccountPagesCookies, CarryTheirFlagsPlainAndSecureUnderTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    PagesService service({.tls = tls});
    service.make_account("owner@example.org");
    Visitor visitor(service);
    const PageReply landing = visitor.get("/");
    ASSERT_EQ(landing.status, 200);
    const PageReply signed_in = visitor.submit("/signin", {{"email", "owner@example.org"}, {"password", PASSWORD}});
    ASSERT_EQ(signed_in.status, 303) << signed_in.body;
    // Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, so the prefix can
    // be used under TLS alone.
    const std::string prefix = tls ? "__Host-" : "";
    // header() returns the first Set-Cookie line, so each of these two answers must set the cookie
    // under test first.
    const std::vector<std::pair<std::string, std::string>> cookies = {
        {prefix + "zelvo_form", landing.header("Set-Cookie")},
        {prefix + "zelvo_session", signed_in.header("Set-Cookie")},
    };
    for (const auto& [name, set] : cookies) {
      SCOPED_TRACE(set);
      EXPECT_TRUE(set.starts_with(name + "=")) << name;
      EXPECT_TRUE(contains(set, "; HttpOnly"));
      EXPECT_TRUE(contains(set, "; SameSite=Strict"));
      EXPECT_TRUE(contains(set, "; Path=/"));
      // Attribute names are not case-sensitive, hence the lowered copy. Without a Domain the
      // browser returns the cookie to this one host and not to its subdomains.
      EXPECT_FALSE(contains(lower(set), "domain="));
      // Compared in both directions: Secure must be there under TLS and must be absent over plain
      // HTTP.
      EXPECT_EQ(contains(set, "; Secure"), tls);
    }
    const std::string session = session_cookie_of(visitor);
    EXPECT_TRUE(std::regex_match(session, std::regex("[A-Za-z0-9_-]{43}"))) << session;
    EXPECT_TRUE(service.store().find_session(sha256_hex(session), service.now).has_value());
    // The database may hold the hash of the cookie but not the cookie itself, so reading the files
    // does not give a usable session.
    EXPECT_FALSE(contains(service.stored_bytes(), session));
    EXPECT_TRUE(shows_account_page(visitor.get("/")));
  }
}

// ---- Forms' tokens and origins ----------------------------------------------------------------

TEST(AccountPagesForms, RefuseFormsWithoutTheirOwnToken) {
  PagesService service;
  const std::string owner = service.make_account("owner@example.org");
  const std::string device = service.make_device(owner, "Study PC");
  const std::string origin = "http://" + service.host();

  // Before sign-in: the token must repeat the form cookie.
  struct SignedOutCase {
    std::string what;
    bool keep_cookie;
    std::optional<std::string> token;  // nullopt: the page's own
    std::optional<std::string> from;
  };
  const std::vector<SignedOutCase> signed_out = {
      {"no token", true, "", std::nullopt},
      {"another token", true, std::string(43, 'A'), std::nullopt},
      {"no form cookie", false, std::nullopt, std::nullopt},
      {"another site's page", true, std::nullopt, "http://attacker.example"},
  };
  for (const SignedOutCase& c : signed_out) {
    SCOPED_TRACE(c.what);
    Visitor visitor(service);
    visitor.get("/signup");
    // The visitor still remembers the token, so in this case a genuine token is sent with no
    // cookie to match it.
    if (!c.keep_cookie) visitor.cookies.clear();
    std::vector<HttpHeader> extra;
    if (c.from) extra.push_back({"Origin", *c.from});
    // Uses post() rather than submit(), which would add a second token field to the chosen one.
    const PageReply refused = visitor.post(
        "/signup", {{"email", "new@example.org"}, {"password", PASSWORD}, {"repeat", PASSWORD},
                    {"token", c.token.value_or(visitor.token)}},
        extra);
    expect_page(refused, 403, FORM_EXPIRED);
    expect_protected(refused, c.what);
  }
  EXPECT_FALSE(service.store().find_account("new@example.org").has_value());

  // Signed in: the token is bound to the session.
  Visitor other_session(service);
  ASSERT_EQ(other_session.sign_in("owner@example.org").status, 303);
  other_session.get("/");
  Visitor visitor(service);
  visitor.get("/");
  // Kept from before the sign-in, to show below that it no longer counts once a session exists.
  const std::string signed_out_token = visitor.token;
  ASSERT_EQ(visitor.submit("/signin", {{"email", "owner@example.org"}, {"password", PASSWORD}}).status, 303);
  visitor.get("/");
  // Both sessions belong to the same account. If their tokens were equal, the case with another
  // session's token would prove nothing.
  ASSERT_NE(visitor.token, other_session.token);
  struct SignedInCase {
    std::string what;
    std::string token;
    std::vector<HttpHeader> from;
  };
  // The first four cases send a wrong token and no origin, and the last three send the right token
  // with headers that speak against it. In the sibling case the Origin matches, so the refusal
  // rests on Sec-Fetch-Site alone.
  const std::vector<SignedInCase> signed_in = {
      {"no token", "", {}},
      {"another token", std::string(43, 'A'), {}},
      {"another session's token", other_session.token, {}},
      {"the signed-out form's token", signed_out_token, {}},
      {"another site's page", visitor.token, {{"Origin", "http://attacker.example"}}},
      {"an opaque origin on another site", visitor.token, {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"a sibling site", visitor.token, {{"Origin", origin}, {"Sec-Fetch-Site", "same-site"}}},
  };
  for (const SignedInCase& c : signed_in) {
    SCOPED_TRACE(c.what);
    // Tried on two different forms, so that the check is shown for more than a single route.
    expect_page(visitor.post("/device/block", {{"device", device}, {"token", c.token}}, c.from), 403, FORM_EXPIRED);
    expect_page(visitor.post("/code", {{"token", c.token}}, c.from), 403, FORM_EXPIRED);
  }
  // The refused posts must have changed nothing, and the visit after this shows that they did not
  // end the session either.
  EXPECT_FALSE(service.store().find_device(device)->blocked);
  EXPECT_TRUE(shows_account_page(visitor.get("/")));

  // The page's own token is taken from this origin, and from the opaque origin that a browser
  // names under no-referrer when it says the form is this origin's own.
  const std::vector<std::vector<HttpHeader>> own_pages = {
      {{"Origin", origin}}, {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}};
  for (const auto& from : own_pages) {
    const PageReply taken = visitor.post("/device/block", {{"device", device}, {"token", visitor.token}}, from);
    EXPECT_EQ(taken.status, 303) << from.front().value;
    EXPECT_TRUE(service.store().find_device(device)->blocked);
    // Unblocks through the store so that the next round starts afresh; otherwise its check would
    // pass on the block left by the round before.
    service.store().set_device_blocked(device, false);
  }
}

// ---- Hosts ------------------------------------------------------------------------------------

TEST(AccountPagesHosts, RefuseUnknownHostsBeforeAnythingElse) {
  // With an origin configured the service answers to two names: that origin's host and port, and
  // its own loopback address and port.
  PagesService service({.origin = "https://pages.example:8443"});
  Visitor visitor(service);
  visitor.get("/signup");
  const std::string port = std::to_string(service.port());
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  const std::vector<Case> cases = {
      {service.host(), 200},
      {"Pages.EXAMPLE:8443", 200},
      {"pages.example", 400},
      {"attacker.example:8443", 400},
      {"127.0.0.1", 400},
      {"localhost:" + port, 400},
      {"127.0.0.1:" + port + ".attacker.example", 400},
      {std::nullopt, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("no Host header"));
    visitor.send_host = c.host.has_value();
    visitor.host_ = c.host.value_or("");
    const PageReply reply = visitor.get("/");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The text is looked for on refusals only, so the accepted hosts are judged by their status.
    if (c.status == 400) {
      EXPECT_TRUE(contains(reply.body, "This address is not served here."));
    }
    expect_protected(reply, "host check");
  }

  // A form that would otherwise be taken changes nothing under another name.
  visitor.send_host = true;
  visitor.host_ = "attacker.example";
  const PageReply refused = visitor.post(
      "/signup", {{"email", "new@example.org"}, {"password", PASSWORD}, {"repeat", PASSWORD}, {"token", visitor.token}},
      {{"Origin", "https://pages.example:8443"}});
  // Token, cookie and Origin are all in order here, so the Host header alone causes the refusal.
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(service.store().find_account("new@example.org").has_value());
  visitor.host_ = "pages.example:8443";
  // The same form with only the host changed goes through, which confirms that nothing else was
  // wrong with the one refused above.
  EXPECT_EQ(visitor.post("/signup",
                         {{"email", "new@example.org"}, {"password", PASSWORD}, {"repeat", PASSWORD},
                          {"token", visitor.token}},
                         {{"Origin", "https://pages.example:8443"}})
                .status,
            200);
  EXPECT_TRUE(service.store().find_account("new@example.org").has_value());
}

TEST(AccountPagesHeaders, ProtectPagesTheStylesheetAndRefusals) {
  PagesService service;
  Visitor visitor(service);
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // "/signin" is a form target, so fetching it with GET counts as an unknown page and answers 404,
  // with the same headers as the others.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/signup", 200, "text/html; charset=utf-8"},
      {"/account.css", 200, "text/css"},
      {"/nowhere", 404, "text/html; charset=utf-8"},
      {"/signin", 404, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const PageReply reply = visitor.get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
    expect_protected(reply, c.path);
  }
  // Nothing inline: the policy would block it.
  const std::string page = visitor.get("/").body;
  // A plain search of the HTML for scripts, styles and two event attributes. It covers the
  // signed-out landing page.
  for (const char* inline_code : {"<script", "<style", "style=", "onclick", "onload"}) {
    EXPECT_FALSE(contains(page, inline_code)) << inline_code;
  }
}

// ---- Rate limits --------------------------------------------------------------------------------

TEST(AccountPagesLimits, SignInAttemptsPerAddress) {
  PagesService service;
  service.make_account("owner@example.org");
  Visitor crowd(service, "127.0.0.2");
  // Each guess names a different account, so the limit per account is not reached and the count
  // must come from the shared source address.
  for (std::size_t i = 0; i < SIGN_INS_PER_ADDRESS; ++i) {
    expect_page(crowd.sign_in("guess" + std::to_string(i) + "@example.org", "a guess"), 400, WRONG_SIGN_IN);
  }
  const PageReply limited = crowd.sign_in("owner@example.org");
  // The clock has not moved since the first attempt, so the whole window is still to run: 15
  // minutes, given as seconds in Retry-After.
  expect_page(limited, 429, "Try again in 15 minutes.");
  EXPECT_EQ(limited.header("Retry-After"), std::to_string(SIGN_IN_WINDOW_SECONDS));
  expect_protected(limited, "429");
  EXPECT_EQ(session_cookie_of(crowd), "");

  // The same account signs in from another address, so the crowd's attempts must not lock out the
  // owner.
  Visitor owner(service, "127.0.0.3");
  EXPECT_EQ(owner.sign_in("owner@example.org").status, 303);

  // The attempts stop counting once exactly one window has passed, not a second later.
  service.now += SIGN_IN_WINDOW_SECONDS;
  EXPECT_EQ(crowd.sign_in("owner@example.org").status, 303);
}

TEST(AccountPagesLimits, FailedSignInsPerAccount) {
  PagesService service;
  service.make_account("owner@example.org");
  service.make_account("other@example.org");
  for (std::size_t i = 0; i < FAILED_SIGN_INS_PER_ACCOUNT; ++i) {
    Visitor guesser(service, "127.0.1." + std::to_string(i + 1));
    expect_page(guesser.sign_in("owner@example.org", "guess " + std::to_string(i)), 400, WRONG_SIGN_IN);
  }
  Visitor owner(service, "127.0.2.1");
  // A new address, the right password and a different spelling of the e-mail: the limit must
  // follow the account and not the text typed in.
  const PageReply limited = owner.sign_in("Owner@Example.org");
  expect_page(limited, 429, "Try again in");
  EXPECT_EQ(session_cookie_of(owner), "");

  // Another account from the guessers' own address is not held back, nor by its successes.
  for (std::size_t i = 0; i <= FAILED_SIGN_INS_PER_ACCOUNT; ++i) {
    Visitor other(service, "127.0.1." + std::to_string(i + 1));
    EXPECT_EQ(other.sign_in("other@example.org").status, 303) << i;
  }

  service.now += SIGN_IN_WINDOW_SECONDS;
  EXPECT_EQ(owner.sign_in("owner@example.org").status, 303);
}

TEST(AccountPagesLimits, SignUpsPerAddress) {
  PagesService service;
  Visitor crowd(service, "127.0.0.2");
  for (std::size_t i = 0; i < SIGN_UPS_PER_ADDRESS; ++i) {
    // These sign-ups succeed with the waiting page, so the limit counts accepted accounts and not
    // just refusals.
    EXPECT_EQ(crowd.sign_up("person" + std::to_string(i) + "@example.org").status, 200) << i;
  }
  const PageReply limited = crowd.sign_up("one.more@example.org");
  expect_page(limited, 429, "Try again in 60 minutes.");
  EXPECT_FALSE(service.store().find_account("one.more@example.org").has_value());
  // The refused sign-up left no account behind: there are exactly as many as the limit allows.
  EXPECT_EQ(service.store().accounts().size(), SIGN_UPS_PER_ADDRESS);

  Visitor neighbour(service, "127.0.0.3");
  EXPECT_EQ(neighbour.sign_up("one.more@example.org").status, 200);
  EXPECT_TRUE(service.store().find_account("one.more@example.org").has_value());
}

// ---- Devices and codes ----------------------------------------------------------------------

TEST(AccountPagesDevices, ListOnlyTheAccountsOwnWithTheirFiguresEscaped) {
  PagesService service;
  // Contains the five characters that HTML needs escaped. It goes into the store directly, so the
  // address rules of the sign-up form do not apply.
  const std::string email = "o'<b>&\"x@example.org";
  const std::string owner = service.make_account(email);
  const std::string neighbour = service.make_account("neighbour@example.org");
  const std::string marked_up = service.make_device(owner, "<img src=x onerror=alert(1)> & \"Study\" 'PC'");
  service.make_device(owner, "Quiet laptop");
  service.make_device(neighbour, "Neighbour's PC");
  // Figures chosen for easy reading on the page: 90 minutes after START is 01:30, 3 * MiB / 2 is
  // 1.5 MiB, and 3 * GiB is 3.00 GiB. The second device gets no heartbeat, which brings out the
  // "never" and "not reported" entries.
  service.store().record_heartbeat(marked_up, START + 90 * 60,
                                   Json{{"stored_bytes", 3 * MiB / 2}, {"backup_bytes", 3 * GiB}});

  Visitor visitor(service);
  ASSERT_EQ(visitor.sign_in(email).status, 303);
  const std::string page = visitor.get("/").body;
  EXPECT_TRUE(contains(page, "&lt;img src=x onerror=alert(1)&gt; &amp; &quot;Study&quot; &#39;PC&#39;")) << page;
  // Checked besides the escaped form, in case the name is printed a second time elsewhere without
  // escaping.
  EXPECT_FALSE(contains(page, "<img"));
  EXPECT_TRUE(contains(page, "o&#39;&lt;b&gt;&amp;&quot;x@example.org"));
  EXPECT_FALSE(contains(page, "<b>"));
  EXPECT_TRUE(contains(page, "2026-01-01 01:30 UTC"));
  EXPECT_TRUE(contains(page, "1.5 MiB"));
  EXPECT_TRUE(contains(page, "3.00 GiB"));
  EXPECT_TRUE(contains(page, "Quiet laptop"));
  EXPECT_TRUE(contains(page, ">never<"));
  EXPECT_TRUE(contains(page, ">not reported<"));
  // The capital letter matches the name of the neighbour's device, which must not be listed here.
  EXPECT_FALSE(contains(page, "Neighbour"));
}

TEST(AccountPagesDevices, BlockAndUnblockOnlyTheAccountsOwn) {
  PagesService service;
  const std::string owner = service.make_account("owner@example.org");
  const std::string neighbour = service.make_account("neighbour@example.org");
  const std::string own = service.make_device(owner, "Study PC");
  const std::string theirs = service.make_device(neighbour, "Their PC");
  const std::string theirs_blocked = service.make_device(neighbour, "Their old PC");
  // Blocked beforehand, so that an unblock request which wrongly got through would be visible in
  // the last check.
  service.store().set_device_blocked(theirs_blocked, true);

  Visitor visitor(service);
  ASSERT_EQ(visitor.sign_in("owner@example.org").status, 303);
  // Fetches the signed-in page for its token, because the one used for signing in is no longer
  // accepted.
  visitor.get("/");
  EXPECT_EQ(visitor.submit("/device/block", {{"device", own}}).status, 303);
  EXPECT_TRUE(service.store().find_device(own)->blocked);
  const std::string blocked_page = visitor.get("/").body;
  EXPECT_TRUE(contains(blocked_page, "<span class=\"status blocked\">blocked</span>")) << blocked_page;
  EXPECT_TRUE(contains(blocked_page, "action=\"/device/unblock\""));
  EXPECT_EQ(visitor.submit("/device/unblock", {{"device", own}}).status, 303);
  EXPECT_FALSE(service.store().find_device(own)->blocked);
  EXPECT_TRUE(contains(visitor.get("/").body, "<span class=\"status active\">active</span>"));

  // Another account's device, an id that does not exist and an empty id must all get the same
  // answer, so the page does not reveal which ids are in use.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/device/block", theirs}, {"/device/unblock", theirs_blocked}, {"/device/block", std::string(32, 'f')},
      {"/device/block", ""}};
  for (const auto& [path, device] : refused) {
    SCOPED_TRACE(path + " " + device);
    expect_page(visitor.submit(path, {{"device", device}}), 404, "This computer is not in your account.");
  }
  EXPECT_FALSE(service.store().find_device(theirs)->blocked);
  EXPECT_TRUE(service.store().find_device(theirs_blocked)->blocked);
}

TEST(AccountPagesCodes, ShowANewCodeOnceAndItEnrolsADevice) {
  PagesService service;
  const std::string owner = service.make_account("owner@example.org");
  Visitor visitor(service);
  ASSERT_EQ(visitor.sign_in("owner@example.org").status, 303);
  visitor.get("/");
  const PageReply created = visitor.submit("/code", {});
  // The time shown is one day after START, when the code runs out.
  expect_page(created, 200, "2026-01-02 00:00 UTC");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(created.body, match, std::regex(R"(id="code">([A-Z0-9-]+)<)"))) << created.body;
  const std::string code = match[1];
  // Four groups of five characters with hyphens between them, so the pattern covers 23 characters
  // in all.
  EXPECT_TRUE(std::regex_match(code, std::regex(R"([A-Z0-9]{5}(-[A-Z0-9]{5}){3})"))) << code;
  EXPECT_TRUE(shows_account_page(created));
  // A code in a header, such as a redirect address or a cookie, could end up in histories or logs,
  // so it may appear in the body alone.
  for (const auto& [name, value] : created.headers) EXPECT_FALSE(contains(value, code)) << name;
  EXPECT_FALSE(contains(visitor.get("/").body, code));
  // Together with the second visit above this shows that the code cannot be looked up again:
  // neither the page nor the database files contain it.
  EXPECT_FALSE(contains(service.stored_bytes(), code));

  const DeviceKey key;
  const HttpClient client(HttpClientOptions{});
  // Enrols over the HTTP interface as a device would, without cookies or a form token: the code
  // alone decides which account the device joins.
  const auto enrol = [&](const std::string& with) {
    const std::string body = write_json(
        Json{{"code", with}, {"name", "New laptop"}, {"public_key", key.public_key_base64()}, {"version", "0.3.3"}},
        JsonForm::compact);
    HttpExchange exchange;
    exchange.method = "POST";
    exchange.url = "http://" + service.host() + "/api/device/enrol";
    exchange.headers = {{"Content-Type", "application/json"}};
    exchange.body = body;
    return client.send(exchange);
  };
  const HttpReply enrolled = enrol(code);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // The request names no account, so the id in the answer must have come from the code.
  EXPECT_EQ(parse_json(enrolled.body).value("account_id", ""), owner);
  EXPECT_TRUE(contains(visitor.get("/").body, "New laptop"));

  // A day later a code made now no longer works.
  visitor.get("/");
  const PageReply second = visitor.submit("/code", {});
  ASSERT_TRUE(std::regex_search(second.body, match, std::regex(R"(id="code">([A-Z0-9-]+)<)")));
  const std::string late_code = match[1];
  EXPECT_NE(late_code, code);
  // The second code was made while the clock still stood at START, so it is now exactly as old as
  // its lifetime, and at that age it is already refused.
  service.now += ENROLMENT_CODE_SECONDS;
  EXPECT_EQ(enrol(late_code).status, 400);
}

}  // namespace
}  // namespace zelvo::testing
