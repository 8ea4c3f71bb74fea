// The TLS pilot: a self-signed TLS identity for one computer's IPv4 address on a private
// network, and the agent's TLS peer listener that presents it. Peers trust exactly the
// certificates handed to them in descriptors; no system trust store takes part.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "agent/agent.h"
#include "common/http_server.h"
#include "pilot/pilot_port.h"

namespace zelvo {

inline constexpr std::string_view PILOT_CERTIFICATE_FILE = "peer.crt";
// A certificate this close to its end is renewed by pilot-init and warned about at start.
inline constexpr std::chrono::hours PILOT_RENEWAL_WINDOW{24 * 7};

// Provisions the identity of an agent that is open but not started. A rerun with the same
// address and port changes nothing unless the certificate has expired or is within the
// renewal window, when a fresh certificate for the same key replaces it.
void configure_tls(Agent& agent, const std::string& address, std::int64_t port = DEFAULT_PILOT_PORT);

// The agent's TLS peer listener on the configured address and port, bound and not yet
// serving; the private key reaches the TLS context from memory only.
std::unique_ptr<HttpServer> start_tls_server(Agent& agent);

// The canonical dotted-quad text of address, or InvalidInput; addresses that no peer can
// reach (unspecified, broadcast, multicast) are refused too.
std::string pilot_address(const std::string& address);

// Whether this computer answers on the IPv4 address (canonical dotted-quad text): an interface
// has it, or it lies in the network of a loopback interface, all of which the system answers
// on (127.0.0.0/8 on Linux). IoError when the interfaces cannot be listed.
bool computer_has_address(const std::string& address);

// A fresh unencrypted PKCS#8 PEM text of a new P-256 private key.
std::string new_pilot_key();

// The self-signed pilot certificate in PEM form for the key, naming common_name and the IPv4
// address, valid from 5 minutes before now to 30 days after it.
std::string pilot_certificate(const std::string& key_pem, const std::string& common_name,
                              const std::string& address, std::chrono::system_clock::time_point now);

// The not-after time of a PEM certificate, to the second.
std::chrono::system_clock::time_point certificate_expiry(const std::string& cert_pem);

// The one warning line an agent prints when its pilot certificate has expired or is within
// the renewal window at now; nothing while it is further from its end.
std::optional<std::string> pilot_expiry_warning(const std::string& cert_pem,
                                                std::chrono::system_clock::time_point now);

// The command-line handlers: each opens the profile without starting it, says on out what it
// did, and closes the profile again. pilot_init refuses an address that this computer does
// not have (after the refusals of configure_tls for the address itself), since no peer could
// reach the listener there; pilot_peers takes one descriptor object as well as a list.
void pilot_init(const std::filesystem::path& profile, const std::string& address, std::int64_t port,
                const std::filesystem::path& export_path, std::ostream& out);
void pilot_peers(const std::filesystem::path& profile, const std::filesystem::path& descriptors_file,
                 std::ostream& out);

}  // namespace zelvo
