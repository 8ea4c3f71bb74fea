#include "common/http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/proxy_settings.h"

// Timeouts: connecting (TCP and TLS handshake) is bounded by CURLOPT_CONNECTTIMEOUT_MS, and
// everything after it by two watchdogs on the multi handle whose poll never sleeps past
// either: an idle one, so a transfer fails after exactly `timeout` of silence, and a rate one,
// so a peer that sends a byte now and then cannot stretch an exchange beyond `timeout` plus
// the time its bytes earn at `min_bytes_per_second`.
//
// Kept connections. libcurl's connection cache belongs to a multi handle, which one thread at
// a time may use; the share handle's connection cache (CURL_LOCK_DATA_CONNECT) is documented
// as unsafe between concurrent threads (libcurl's known bug "A shared connection cache is not
// thread-safe"). So a pool is a set of lanes: each lane a multi handle that keeps at most one
// idle connection, lent whole to one exchange at a time and filed under the origin and trust
// of its connection. Name resolutions and TLS sessions, which libcurl does share safely, go
// through one share handle with a lock per kind of data.
//
// What libcurl 7.88 does with a kept connection, and what is added here:
// - Before reuse it drops a connection idle longer than CURLOPT_MAXAGE_CONN, and one that its
//   alive check finds closed: a poll, then a one-byte MSG_PEEK that reads 0 (over TLS only
//   the peek). Bytes waiting on the socket pass that check as alive, so an answer nobody
//   asked for, or a TLS close_notify before the close, would meet the next request. The pool
//   adds its own check when it lends a lane: any input waiting at all (data, end of stream,
//   reset) and the lane is closed instead of lent.
// - When a reused connection ends before any byte of an answer came, whether sending failed
//   or the server closed after reading the request, libcurl closes it and sends the same
//   request again on another connection, up to five times (Curl_retry_request). A server may
//   have acted on a request it read, so here libcurl's resend is refused, both ways it can
//   go: a new socket for it fails in CURLOPT_SOCKOPTFUNCTION before it connects, a reused
//   connection for it in CURLOPT_PREREQFUNCTION before a byte is written. The exchange then
//   sends the request once more itself, on a new connection, only when no byte of it had
//   been written (CURLINFO_REQUEST_SIZE, the bytes of the request head the sockets took, is
//   0, and no body byte was handed over); otherwise it fails with an IoError.

namespace zelvo {

namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_ready() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw IoError("The HTTP client library could not be initialised");
    }
    return true;
  }();
  (void)ready;
}

bool holds_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();  // libcurl reads OpenSSL's error queue; leave nothing of ours in it
  if (!certificate) return false;
  X509_free(certificate);
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The state one transfer's callbacks share.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  BytesView upload;
  std::size_t uploaded = 0;
  const std::function<void(BytesView)>* sink = nullptr;
  std::size_t body_length = 0;  // body bytes kept or passed on, at most max_body + 1
  std::exception_ptr callback_failure;  // thrown inside libcurl's callback, rethrown by send()
  HttpReply reply;
  Clock::time_point last_activity = Clock::now();
  std::optional<Clock::time_point> connected_at;
  std::uint64_t moved = 0;  // header, body and upload bytes since connecting
  std::atomic<std::uint64_t>* requests_sent = nullptr;  // the pool's count
  bool request_started = false;  // the request is on its way: any second start is a resend
  bool resend_refused = false;   // libcurl meant to send the request again, and was stopped
  bool nothing_sent = false;     // no byte of the request reached a socket
  std::array<char, CURL_ERROR_SIZE> detail{};

  void touch() { last_activity = Clock::now(); }
  void count(std::size_t bytes) {
    touch();
    moved += bytes;
  }
  bool has_sink() const { return sink && *sink; }
  bool answered_success() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }
  // A sink takes the body of a success only; redirects and errors keep theirs for the caller.
  bool sinks_body() const { return has_sink() && answered_success(); }
  // The body bytes worth having: a streamed download's error answer is kept only in part.
  std::size_t body_limit() const {
    if (has_sink() && !answered_success()) return std::min(max_body, KEPT_ERROR_BODY);
    return max_body;
  }
};

// One allocation for the whole body when its length is announced, instead of a body that
// grows, and is copied, piece by piece; never more than the limit allows.
void reserve_announced_length(Transfer& transfer) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) return;
  if (announced <= 0) return;
  transfer.reply.body.reserve(std::min(static_cast<std::size_t>(announced), transfer.body_limit() + 1));
}

void take_block(Transfer& transfer, BytesView block) {
  if (transfer.sinks_body()) {
    (*transfer.sink)(block);
    return;
  }
  Bytes& body = transfer.reply.body;
  if (body.empty()) reserve_announced_length(transfer);
  body.append(block);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  std::size_t length = size * count;
  transfer.count(length);
  const std::size_t limit = transfer.body_limit();
  std::size_t taken = std::min(length, limit + 1 - transfer.body_length);
  try {
    take_block(transfer, BytesView(data, taken));
  } catch (...) {
    transfer.callback_failure = std::current_exception();  // never through libcurl's frames
    return 0;
  }
  transfer.body_length += taken;
  if (transfer.body_length > limit) {
    transfer.reply.body_exceeded = true;
    return 0;  // stop reading: one byte past the limit is all the caller needs to know
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.count(size * count);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.reply.location.clear();  // a new status line (after an interim answer)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                          iequals(line.substr(0, colon), "Location")) {
    transfer.reply.location = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.touch();
  std::size_t length = std::min(size * count, transfer.upload.size() - transfer.uploaded);
  std::memcpy(buffer, transfer.upload.data() + transfer.uploaded, length);
  transfer.uploaded += length;
  transfer.count(length);
  return length;
}

// The body is in memory, so any rewind libcurl asks for is a move of the read position.
int on_seek(void* context, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer.upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called once the connection (and any TLS handshake) is up, before the request goes out; a
// second call is libcurl about to send the request again on a connection it reuses.
int on_request_ready(void* context, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (transfer.request_started) {
    transfer.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer.request_started = true;
  ++*transfer.requests_sent;
  transfer.touch();
  transfer.connected_at = transfer.last_activity;
  return CURL_PREREQFUNC_OK;
}

// Called for every new socket before it connects: one wanted after the request started is
// for libcurl's resend, and fails before a connection is made for it.
int on_new_socket(void* context, curl_socket_t, curlsocktype) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (!transfer.request_started) return CURL_SOCKOPT_OK;
  transfer.resend_refused = true;
  return CURL_SOCKOPT_ERROR;
}

// What the TLS context callback needs to know about one transfer.
struct TlsSetup {
  std::string host;  // as certificates name it
  bool system_roots = false;
};

// Strict RFC 5280 checking, on the store and on the context's own parameters so that the
// flag holds whichever of the two the verification ends up using. The host is checked here
// too, against the subject alternative names only: libcurl alone would accept a certificate
// without them whose common name happens to spell the address. The system's roots are
// OpenSSL's default places, so SSL_CERT_FILE and SSL_CERT_DIR move them as they would for
// any OpenSSL program, instead of the bundle path compiled into libcurl.
CURLcode harden_tls(CURL*, void* ssl_ctx, void* setup_data) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  const auto& setup = *static_cast<const TlsSetup*>(setup_data);
  const std::string& host = setup.host;
  if (setup.system_roots && SSL_CTX_set_default_verify_paths(context) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (SSL_CTX_set_cipher_list(context, TLS12_FORWARD_SECRET_AEAD) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CIPHER;
  }
  X509_STORE_set_flags(SSL_CTX_get_cert_store(context), X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  bool named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
               X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  ERR_clear_error();
  return named ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* parsed, CURLUPart part) {
  char* text = nullptr;
  CURLUcode code = curl_url_get(parsed, part, &text, 0);
  if (code == CURLUE_OUT_OF_MEMORY) throw IoError("Out of memory for a URL");
  if (code != CURLUE_OK) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

// Where an exchange goes: the host as certificates name it (IPv6 addresses without their
// brackets), and the origin whose connections it may reuse.
struct Destination {
  std::string certificate_host;
  std::string origin;
};

Destination destination_of(const std::string& url) {
  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const InvalidInput& error) {
    throw IoError(std::string("Malformed URL: ") + error.what());
  }
  std::string host = parts.host;
  std::string origin = parts.scheme + "://" + host + ":" + parts.port.value_or(parts.scheme == "https" ? "443" : "80");
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, origin};
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the easy handle attached to its multi handle for the life of one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw IoError("Cannot start an HTTP transfer");
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Wraps curl_easy_setopt so that an option this libcurl lacks is an error, never ignored.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw IoError(std::string("HTTP client setup failed: ") + curl_easy_strerror(code));
}

void append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw IoError("Out of memory for HTTP headers");
  if (!list) list.reset(grown);
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& header) { return iequals(header.name, name); });
}

// A NUL would silently cut the header short, since libcurl takes it as a C string.
void check_header(const HttpHeader& header) {
  using namespace std::string_view_literals;
  bool bad_name = header.name.empty() || header.name.find_first_of(": \t\r\n\0"sv) != std::string::npos;
  bool bad_value = header.value.find_first_of("\r\n\0"sv) != std::string::npos;
  if (bad_name || bad_value) throw InvalidInput("Invalid HTTP header");
}

HeaderList build_headers(const HttpExchange& exchange) {
  HeaderList list;
  for (const auto& header : exchange.headers) {
    check_header(header);
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would drop it.
    append_header(list, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // An interim 100 answer never comes from an HTTP/1.0 server; without this libcurl stalls.
  append_header(list, "Expect:");
  if (exchange.method == "POST" && !has_header(exchange.headers, "Content-Type")) {
    append_header(list, "Content-Type:");  // no invented form encoding
  }
  return list;
}

// The methods this core sends, checked before any connection is borrowed.
void check_method(const HttpExchange& exchange) {
  if (exchange.method == "GET") {
    if (exchange.body) throw InvalidInput("A GET request carries no body");
    return;
  }
  if (exchange.method != "PUT" && exchange.method != "POST") {
    throw InvalidInput("Unsupported HTTP method " + exchange.method);
  }
}

void set_method(CURL* easy, const HttpExchange& exchange, Transfer& transfer) {
  if (exchange.method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (exchange.body) transfer.upload = *exchange.body;
  auto length = static_cast<curl_off_t>(transfer.upload.size());
  set(easy, CURLOPT_READFUNCTION, &on_upload);
  set(easy, CURLOPT_READDATA, &transfer);
  set(easy, CURLOPT_SEEKFUNCTION, &on_seek);
  set(easy, CURLOPT_SEEKDATA, &transfer);
  if (exchange.method == "PUT") {
    set(easy, CURLOPT_UPLOAD, 1L);
    set(easy, CURLOPT_INFILESIZE_LARGE, length);  // a known size: Content-Length, never chunked
  } else {
    set(easy, CURLOPT_POST, 1L);
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
  }
}

void set_transport(CURL* easy, const HttpClientOptions& options) {
  bool https_allowed = options.trust == HttpTrust::system_roots || !options.ca_pem.empty();
  set(easy, CURLOPT_PROTOCOLS_STR, https_allowed ? "http,https" : "http");
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Objects are up to 8 MiB: these move a mebibyte in a handful of system calls, and are
  // small enough that the dozens of requests a vault operation runs at once stay cheap.
  set(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  set(easy, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
  if (options.use_system_proxy) {
    // The environment first, then the Windows user's Internet settings; libcurl copies both.
    const ProxySettings settings = update_proxy_settings();
    set(easy, CURLOPT_PROXY, settings.proxy.c_str());  // empty: a direct connection
    set(easy, CURLOPT_NOPROXY, settings.no_proxy.c_str());
  } else {
    set(easy, CURLOPT_PROXY, "");
    set(easy, CURLOPT_NOPROXY, "*");
  }
}

void set_tls(CURL* easy, const HttpClientOptions& options, const TlsSetup& setup) {
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(easy, CURLOPT_SSL_CTX_FUNCTION, &harden_tls);
  set(easy, CURLOPT_SSL_CTX_DATA, &setup);
  // Neither form of trust takes libcurl's compiled-in bundle: an anchor is all there is, and
  // the system's roots come from OpenSSL's own defaults in harden_tls.
  set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (options.trust == HttpTrust::anchor_only) {
    curl_blob anchor{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    set(easy, CURLOPT_CAINFO_BLOB, &anchor);
  }
}

std::string transfer_error(CURLcode code, const char* detail) {
  return detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// The two limits a running transfer must keep.
struct Pace {
  std::chrono::milliseconds timeout;
  std::size_t min_bytes_per_second;

  // The moment by which the transfer must have moved more bytes: two timeouts of grace from
  // the connection, plus the time its bytes so far earn at the minimum rate. A single timeout
  // would race the silence rule for a peer that never answers, and a silent peer is reported
  // as silent.
  Clock::time_point rate_deadline(const Transfer& transfer) const {
    auto earned = std::chrono::milliseconds(transfer.moved * 1000 / min_bytes_per_second);
    return *transfer.connected_at + 2 * timeout + earned;
  }

  // Fails the transfer that broke a limit; otherwise how long the next poll may sleep.
  std::chrono::milliseconds check(const Transfer& transfer) const {
    auto now = Clock::now();
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.last_activity);
    if (idle >= timeout) {
      throw IoError("Timed out after " + std::to_string(timeout.count()) + " ms without data");
    }
    auto wait = std::min<std::chrono::milliseconds>(timeout - idle, std::chrono::milliseconds(1000));
    if (!transfer.connected_at) return wait;
    auto deadline = rate_deadline(transfer);
    if (now >= deadline) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *transfer.connected_at);
      throw IoError("Timed out after " + std::to_string(elapsed.count()) + " ms below " +
                    std::to_string(min_bytes_per_second) + " bytes per second");
    }
    return std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
};

// Runs the transfer on the lane, failing when no byte has moved for the timeout or when the
// transfer falls behind the minimum rate, and ending it with Interrupted once stop is
// requested (the request wakes the lane's wait). kept: the connection the lane keeps after
// it, if any.
CURLcode run(CURLM* lane, CURL* easy, Transfer& transfer, const Pace& pace, const std::stop_token& stop,
             curl_socket_t& kept) {
  kept = CURL_SOCKET_BAD;  // until the transfer has ended cleanly
  Attachment attachment(lane, easy);
  std::stop_callback wake(stop, [lane] { curl_multi_wakeup(lane); });
  transfer.touch();
  int running = 1;
  while (true) {
    throw_if_stopped(stop);
    CURLMcode code = curl_multi_perform(lane, &running);
    if (code != CURLM_OK) throw IoError(curl_multi_strerror(code));
    if (!running) break;
    auto wait = static_cast<int>(pace.check(transfer).count());
    code = curl_multi_poll(lane, nullptr, 0, std::max(wait, 1), nullptr);
    if (code != CURLM_OK) throw IoError(curl_multi_strerror(code));
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(lane, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // Only while the transfer is attached does libcurl tell which connection it left cached.
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) kept = CURL_SOCKET_BAD;
    return message->data.result;
  }
  throw IoError("The HTTP transfer ended without a result");
}

Multi new_lane() {
  Multi lane(curl_multi_init());
  if (!lane) throw IoError("Cannot start an HTTP transfer");
  // One transfer at a time runs on a lane, so one connection is all it can reuse.
  if (curl_multi_setopt(lane.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
    throw IoError("Cannot start an HTTP transfer");
  }
  return lane;
}

// Whether anything waits on an idle connection's socket: bytes, the end of the stream or a
// reset. libcurl polls the socket for us, on every system it runs on.
bool has_input(CURLM* lane, curl_socket_t socket) {
  curl_waitfd watched{socket, CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI, 0};
  int ready = 0;
  if (curl_multi_wait(lane, &watched, 1, 0, &ready) != CURLM_OK) return true;
  return watched.revents != 0;
}

// The pool's state: lanes idle and filed by route, the share handle, the counters.
class PoolState {
 public:
  PoolState(std::size_t capacity, std::chrono::seconds idle_timeout)
      : capacity_(capacity), idle_timeout_(idle_timeout), share_(curl_share_init()) {
    if (!share_) throw IoError("Cannot start the HTTP connection pool");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &PoolState::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &PoolState::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        curl_share_cleanup(share_);
        throw IoError("Cannot start the HTTP connection pool");
      }
    }
  }
  ~PoolState() {
    idle_.clear();  // the lanes close their connections before the share they used goes
    curl_share_cleanup(share_);
  }
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  CURLSH* share() const { return share_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  std::atomic<std::uint64_t>& requests() { return requests_; }
  void count_connections(long opened) { connections_ += static_cast<std::uint64_t>(std::max(opened, 0L)); }
  HttpPoolCounters counters() const { return {requests_.load(), connections_.load()}; }

  // The lane idle most recently under route whose connection has had nothing arrive since,
  // or a new lane without a connection.
  Multi take(const std::string& route) {
    while (std::optional<Idle> idle = take_latest(route)) {
      if (!has_input(idle->lane.get(), idle->socket)) return std::move(idle->lane);
    }
    return new_lane();
  }

  // Files a lane under route after an exchange; one whose connection was not kept is closed.
  void give_back(const std::string& route, Multi lane, curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) return;
    Multi pushed_out;  // closed once the lock is released
    std::lock_guard guard(mutex_);
    idle_.push_back(Idle{route, std::move(lane), socket, Clock::now()});
    if (idle_.size() > capacity_) {
      pushed_out = std::move(idle_.front().lane);
      idle_.erase(idle_.begin());
    }
  }

 private:
  struct Idle {
    std::string route;
    Multi lane;
    curl_socket_t socket;
    Clock::time_point since;
  };

  std::optional<Idle> take_latest(const std::string& route) {
    std::vector<Idle> expired;  // closed once the lock is released
    std::lock_guard guard(mutex_);
    const auto now = Clock::now();
    auto unexpired =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return now - idle.since < idle_timeout_; });
    expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(unexpired));
    idle_.erase(idle_.begin(), unexpired);
    auto found = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& idle) { return idle.route == route; });
    if (found == idle_.rend()) return std::nullopt;
    Idle taken = std::move(*found);
    idle_.erase(std::next(found).base());
    return taken;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<PoolState*>(context)->share_locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* context) {
    static_cast<PoolState*>(context)->share_locks_[data].unlock();
  }

  const std::size_t capacity_;
  const std::chrono::seconds idle_timeout_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  CURLSH* share_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::mutex mutex_;
  std::vector<Idle> idle_;  // longest idle first
};

// A lane lent to one exchange: filed back with the connection it keeps, closed otherwise
// (a transfer cut short by a timeout or an exception leaves nothing worth keeping).
class BorrowedLane {
 public:
  BorrowedLane(PoolState& pool, std::string route) : pool_(pool), route_(std::move(route)), lane_(pool.take(route_)) {}
  ~BorrowedLane() { pool_.give_back(route_, std::move(lane_), kept_); }
  BorrowedLane(const BorrowedLane&) = delete;
  BorrowedLane& operator=(const BorrowedLane&) = delete;

  CURLM* get() const { return lane_.get(); }
  curl_socket_t& kept() { return kept_; }

 private:
  PoolState& pool_;
  std::string route_;
  Multi lane_;
  curl_socket_t kept_ = CURL_SOCKET_BAD;
};

// What, besides the origin, a connection must share with the client that reuses it.
std::string trust_route_of(const HttpClientOptions& options) {
  std::string route = options.trust == HttpTrust::system_roots ? "system roots\n" : "anchor\n" + options.ca_pem + "\n";
  route += options.use_system_proxy ? "system proxy\n" : "direct\n";
  for (const auto& entry : options.connect_to) route += entry + "\n";
  return route;
}

// Everything the transfers of one exchange share.
struct Plan {
  const HttpClientOptions& options;
  const HttpExchange& exchange;
  const curl_slist* headers;
  const curl_slist* connect_to;
  const TlsSetup& tls;
  PoolState& pool;
};

void set_callbacks(CURL* easy, Transfer& transfer) {
  set(easy, CURLOPT_WRITEFUNCTION, &on_body);
  set(easy, CURLOPT_WRITEDATA, &transfer);
  set(easy, CURLOPT_HEADERFUNCTION, &on_header);
  set(easy, CURLOPT_HEADERDATA, &transfer);
  set(easy, CURLOPT_PREREQFUNCTION, &on_request_ready);
  set(easy, CURLOPT_PREREQDATA, &transfer);
  set(easy, CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
  set(easy, CURLOPT_SOCKOPTDATA, &transfer);
}

void set_pooling(CURL* easy, PoolState& pool, bool fresh) {
  set(easy, CURLOPT_SHARE, pool.share());
  set(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(pool.idle_timeout().count()));
  set(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
}

// Counts the connections a transfer opened, however it ended.
class ConnectionCount {
 public:
  ConnectionCount(CURL* easy, PoolState& pool) : easy_(easy), pool_(pool) {}
  ~ConnectionCount() {
    long opened = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) pool_.count_connections(opened);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  CURL* easy_;
  PoolState& pool_;
};

// One transfer of the exchange on the lane; fresh: on a new connection, not the one it keeps.
CURLcode attempt(const Plan& plan, BorrowedLane& lane, Transfer& transfer, bool fresh) {
  Easy easy(curl_easy_init());
  if (!easy) throw IoError("Cannot start an HTTP transfer");
  transfer.easy = easy.get();
  transfer.max_body = plan.options.max_body;
  transfer.sink = &plan.exchange.body_sink;
  transfer.requests_sent = &plan.pool.requests();
  set(easy.get(), CURLOPT_URL, plan.exchange.url.c_str());
  set(easy.get(), CURLOPT_ERRORBUFFER, transfer.detail.data());
  set(easy.get(), CURLOPT_HTTPHEADER, plan.headers);
  set_callbacks(easy.get(), transfer);
  set_transport(easy.get(), plan.options);
  set_pooling(easy.get(), plan.pool, fresh);
  if (plan.connect_to) set(easy.get(), CURLOPT_CONNECT_TO, plan.connect_to);
  set_tls(easy.get(), plan.options, plan.tls);
  set_method(easy.get(), plan.exchange, transfer);

  ConnectionCount count(easy.get(), plan.pool);
  const CURLcode result =
      run(lane.get(), easy.get(), transfer, Pace{plan.options.timeout, plan.options.min_bytes_per_second},
          plan.exchange.stop, lane.kept());
  long request_bytes = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &request_bytes);
  transfer.nothing_sent = request_bytes == 0 && transfer.uploaded == 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  return result;
}

constexpr const char* NOT_SENT_AGAIN = "The connection closed without an answer; the request was not sent again";

HttpReply reply_of(Transfer& transfer, CURLcode result) {
  if (transfer.callback_failure) std::rethrow_exception(transfer.callback_failure);
  if (transfer.resend_refused) throw IoError(NOT_SENT_AGAIN);
  bool stopped_at_limit = result == CURLE_WRITE_ERROR && transfer.reply.body_exceeded;
  if (result != CURLE_OK && !stopped_at_limit) throw IoError(transfer_error(result, transfer.detail.data()));
  return std::move(transfer.reply);
}

}  // namespace

bool HttpReply::is_redirect() const {
  static constexpr long redirects[] = {301, 302, 303, 307, 308};
  return !location.empty() && std::find(std::begin(redirects), std::end(redirects), status) != std::end(redirects);
}

UrlParts split_url(const std::string& url) {
  ensure_curl_ready();
  ParsedUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) throw IoError("Out of memory for a URL");
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code == CURLUE_OUT_OF_MEMORY) throw IoError("Out of memory for a URL");
  if (code != CURLUE_OK) throw InvalidInput(curl_url_strerror(code));
  UrlParts parts;
  parts.scheme = url_part(parsed.get(), CURLUPART_SCHEME).value_or("");
  parts.user = url_part(parsed.get(), CURLUPART_USER);
  parts.password = url_part(parsed.get(), CURLUPART_PASSWORD);
  parts.host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  parts.port = url_part(parsed.get(), CURLUPART_PORT);
  parts.path = url_part(parsed.get(), CURLUPART_PATH).value_or("/");
  parts.query = url_part(parsed.get(), CURLUPART_QUERY);
  parts.fragment = url_part(parsed.get(), CURLUPART_FRAGMENT);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return parts;
}

struct HttpConnectionPool::Impl : PoolState {
  using PoolState::PoolState;
};

HttpConnectionPool::HttpConnectionPool(std::size_t idle_connections, std::chrono::seconds idle_timeout) {
  ensure_curl_ready();
  impl_ = std::make_unique<Impl>(idle_connections, idle_timeout);
}

HttpConnectionPool::~HttpConnectionPool() = default;

HttpPoolCounters HttpConnectionPool::counters() const { return impl_->counters(); }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_ready();
  if (options_.min_bytes_per_second == 0) throw InvalidInput("The minimum transfer rate must be positive");
  if (options_.trust == HttpTrust::anchor_only && !options_.ca_pem.empty() &&
      !holds_certificate(options_.ca_pem)) {
    throw IoError("The trusted certificate text holds no readable certificate");
  }
  if (!options_.pool) options_.pool = std::make_shared<HttpConnectionPool>();
  trust_route_ = trust_route_of(options_);
}

HttpReply HttpClient::send(const HttpExchange& exchange) const {
  const HeaderList headers = build_headers(exchange);
  HeaderList connect_to;
  for (const auto& entry : options_.connect_to) append_header(connect_to, entry);
  // libcurl takes the URL as a C string: a NUL would send the request somewhere shorter.
  if (exchange.url.find('\0') != std::string::npos) throw InvalidInput("Invalid URL");
  const Destination destination = destination_of(exchange.url);
  check_method(exchange);

  const TlsSetup tls{destination.certificate_host, options_.trust == HttpTrust::system_roots};
  PoolState& pool = *options_.pool->impl_;
  const Plan plan{options_, exchange, headers.get(), connect_to.get(), tls, pool};
  BorrowedLane lane(pool, destination.origin + "\n" + trust_route_);
  Transfer first;
  const CURLcode result = attempt(plan, lane, first, false);
  if (!first.resend_refused || !first.nothing_sent) return reply_of(first, result);
  // The kept connection was found closed before a byte of the request went out: once more,
  // on a connection of its own.
  Transfer second;
  return reply_of(second, attempt(plan, lane, second, true));
}

}  // namespace zelvo
