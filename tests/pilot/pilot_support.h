// Tools of the pilot tests: an agent whose TLS key the test can read, an OpenSSL client of
// the test's own that trusts one pinned certificate, plain TCP to any loopback address, and a
// port free on several loopback addresses at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace zelvo::testing {

// The agent with its secrets record in reach, to compare or reuse the key of its certificate.
class InspectableAgent : public Agent {
 public:
  using Agent::Agent;
  std::string tls_private_key() {
    std::lock_guard<std::recursive_mutex> guard(agent_lock());
    return secrets().value("tls_private_key", "");
  }
};

struct PinnedTlsOptions {
  int max_version = 0;                    // 0: the highest OpenSSL offers
  std::optional<std::string> tls12_ciphers{};  // unset: OpenSSL's defaults
  std::string request = "GET /v1/status HTTP/1.0\r\nHost: pilot\r\n\r\n";
};

struct PinnedTlsOutcome {
  bool connected = false;
  bool handshake = false;
  long verify_result = -1;  // X509_V_OK when the pinned certificate and the address verified
  std::string version;
  std::string cipher;
  std::string reply;        // the whole answer to the request, after a handshake
};

// One TLS connection to address:port trusting only ca_pem, with strict X.509 rules and the
// address checked against the certificate's IP address entry.
PinnedTlsOutcome pinned_tls_exchange(const std::string& address, std::uint16_t port,
                                     const std::string& ca_pem, const PinnedTlsOptions& options = {});

// Sends bytes on a plain TCP connection and returns what comes back before the server closes
// it (a few seconds at most); nullopt when nothing accepted the connection.
std::optional<std::string> plain_exchange(const std::string& address, std::uint16_t port,
                                          const std::string& bytes);

// A TCP port that could be bound on every one of the addresses a moment ago.
std::uint16_t port_free_on(const std::vector<std::string>& addresses);

}  // namespace zelvo::testing
