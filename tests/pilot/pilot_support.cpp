/*
 * Opens TCP connections to IPv4 addresses for the tests, either plain or wrapped in an OpenSSL
 * client that trusts a single given certificate, and looks for a port number that several
 * addresses can bind. Both exchanges connect through one helper that bounds each socket wait, send
 * one request and read until the peer closes or a read fails. A refused connection or handshake is
 * reported in the returned value, whereas a malformed address throws.
 */
#include "pilot/pilot_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>

#include "common/openssl_handles.h"
#include "support/sockets.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

constexpr int READ_LIMIT_SECONDS = 5;

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  // inet_pton returns 0 for text that is not a dotted address, so a host name such as "localhost"
  // ends in the exception as well.
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return where;
}

// A connected socket with bounded reads, or -1.
int connect_to(const std::string& address, std::uint16_t port) {
  int fd = open_stream_socket();
  if (fd < 0) return -1;
  // The limit covers each single receive, not the whole exchange. A receive that runs out of time
  // ends the reading loops just as a close does.
  limit_receive_wait(fd, std::chrono::seconds(READ_LIMIT_SECONDS));
  limit_send_wait(fd, std::chrono::seconds(READ_LIMIT_SECONDS));
  sockaddr_in where = endpoint(address, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close_socket(fd);
    return -1;
  }
  return fd;
}

SslContextPtr pinned_context(const std::string& address, const std::string& ca_pem,
                             const PinnedTlsOptions& options) {
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // The store takes its own reference to the certificate, so the temporary handle may release it
  // at the end of this statement.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), certificate_from_pem(ca_pem).get());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str());
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(context.get(), options.max_version);
  // This list governs TLS 1.2 and below. TLS 1.3 suites stay on offer unless max_version rules
  // that version out.
  if (options.tls12_ciphers) SSL_CTX_set_cipher_list(context.get(), options.tls12_ciphers->c_str());
  return context;
}

std::string read_all(SSL* ssl) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

PinnedTlsOutcome pinned_tls_exchange(const std::string& address, std::uint16_t port,
                                     const std::string& ca_pem, const PinnedTlsOptions& options) {
  PinnedTlsOutcome outcome;
  SslContextPtr context = pinned_context(address, ca_pem, options);
  int fd = connect_to(address, port);
  if (fd < 0) return outcome;
  outcome.connected = true;
  SslPtr ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  outcome.handshake = SSL_connect(ssl.get()) == 1;
  // Read after a failed handshake too, because it then tells why the certificate was refused.
  outcome.verify_result = SSL_get_verify_result(ssl.get());
  if (outcome.handshake) {
    outcome.version = SSL_get_version(ssl.get());
    outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
    SSL_write(ssl.get(), options.request.data(), static_cast<int>(options.request.size()));
    outcome.reply = read_all(ssl.get());
  }
  // OpenSSL queues errors per thread, and a leftover entry could be taken for the failure of a
  // later call.
  ERR_clear_error();
  ssl.reset();
  close_socket(fd);
  return outcome;
}

std::optional<std::string> plain_exchange(const std::string& address, std::uint16_t port,
                                          const std::string& bytes) {
  int fd = connect_to(address, port);
  if (fd < 0) return std::nullopt;
  send(fd, bytes.data(), static_cast<int>(bytes.size()), NO_SIGPIPE);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  close_socket(fd);
  return reply;
}

std::uint16_t port_free_on(const std::vector<std::string>& addresses) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = open_stream_socket();
    sockaddr_in where = endpoint(addresses.at(0), 0);
    socklen_t size = sizeof where;
    bind(first, reinterpret_cast<sockaddr*>(&where), sizeof where);
    getsockname(first, reinterpret_cast<sockaddr*>(&where), &size);
    const std::uint16_t port = ntohs(where.sin_port);
    // A port below 1024 is given up without trying the other addresses, and the next attempt asks
    // the system for a new one.
    bool free_everywhere = port >= 1024;
    std::vector<int> held{first};
    for (std::size_t i = 1; i < addresses.size() && free_everywhere; ++i) {
      int other = open_stream_socket();
      sockaddr_in there = endpoint(addresses[i], port);
      free_everywhere = bind(other, reinterpret_cast<sockaddr*>(&there), sizeof there) == 0;
      held.push_back(other);
    }
    // The sockets stay bound until every address has been tried, then are closed so that the
    // caller can bind the port itself.
    for (int fd : held) close_socket(fd);
    if (free_everywhere) return port;
  }
  throw std::runtime_error("no port is free on every pilot address");
}

}  // namespace zelvo::testing
