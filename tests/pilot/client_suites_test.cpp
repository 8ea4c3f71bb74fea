/*
 * Checks which TLS 1.2 cipher suites HttpClient accepts. For each case a OneSuiteServer on the
 * loopback address offers a single suite, so the handshake succeeds only if the client offers it
 * too. The client trusts the server's own certificate, which leaves the suite as the difference
 * between the cases. An accepted suite must carry a whole request and reply; a refused one must
 * surface as IoError.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/http_client.h"
#include "common/openssl_handles.h"
#include "support/raw_http.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

// A TLS 1.2 server of the test's own that offers only the suites it is given, for one
// connection, and answers a handshake that succeeds with a fixed 200.
class OneSuiteServer {
 public:
  OneSuiteServer(const TlsIdentity& identity, const std::string& ciphers) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    // The cipher list governs TLS 1.2 and below. Had the two sides agreed on TLS 1.3, the list
    // would decide nothing.
    SSL_CTX_set_max_proto_version(context_.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context_.get(), ciphers.c_str());
    CertPtr cert = certificate_from_pem(identity.cert_pem);
    KeyPtr key = key_from_pem(identity.key_pem);
    // The context takes its own references, so the local handles may release theirs when the
    // constructor ends.
    SSL_CTX_use_certificate(context_.get(), cert.get());
    SSL_CTX_use_PrivateKey(context_.get(), key.get());

    listener_ = open_stream_socket();
    sockaddr_in where = loopback(0);
    socklen_t size = sizeof where;
    bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    listen(listener_, 1);
    // Port 0 let the system choose a free port, and this reads back which one.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = ntohs(where.sin_port);
    // Started last, because the thread uses the context and the listening socket.
    serving_ = std::thread([this] { serve_one(); });
  }
  ~OneSuiteServer() {
    // The thread must have ended before the members go: destroying a joinable std::thread
    // terminates the program.
    close_listener(listener_, serving_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve_one() {
    int connection = static_cast<int>(accept(listener_, nullptr, nullptr));
    if (connection < 0) return;
    limit_receive_wait(connection, std::chrono::seconds(5));
    SslPtr ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), connection);
    if (SSL_accept(ssl.get()) == 1) {
      std::string request;
      char buffer[1024];
      // The request head may arrive in several reads, so they are gathered until the blank line.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    // SSL_set_fd leaves the socket to its caller, so it is closed separately, after the session
    // that uses it.
    ssl.reset();
    close_socket(connection);
  }

  SslContextPtr context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

TEST(ClientTlsSuites, TlsTwelveServersMustOfferAForwardSecretAeadSuite) {
  struct Case {
    std::string ciphers;
    bool accepted;
  };
  // All four suites exchange keys with ECDHE. The refused two protect records with CBC and HMAC
  // instead of an AEAD cipher.
  const std::vector<Case> cases{{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                                {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                                {"ECDHE-ECDSA-AES128-SHA256", false},
                                {"ECDHE-ECDSA-AES256-SHA", false}};
  const TlsIdentity identity = make_tls_identity({.ip = "127.0.0.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    OneSuiteServer server(identity, c.ciphers);
    HttpClient client(HttpClientOptions{.timeout = std::chrono::milliseconds(5000), .ca_pem = identity.cert_pem});
    HttpExchange exchange;
    exchange.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    if (c.accepted) {
      HttpReply reply = client.send(exchange);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "{}");
    } else {
      EXPECT_THROW(client.send(exchange), IoError);
    }
  }
}

}  // namespace
}  // namespace zelvo::testing
