/*
 * Gives a backup agent its TLS identity: a P-256 key kept in the agent's secrets and a self-signed
 * certificate, naming one IPv4 address, kept as a file under the agent's root. pilot_init checks
 * the address, has configure_tls create or renew the identity, then exports the descriptor that
 * pilot_peers takes in on another computer. start_tls_server builds the listener from the stored
 * address, port, certificate and key, so configure_tls must have succeeded first. Both of these
 * hold the agent's lock while they use its configuration and secrets. OpenSSL failures become
 * exceptions, with OpenSSL's error queue emptied first.
 */
#include "pilot/network.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <ctime>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "common/platform_windows.h"
#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#endif
// <wincrypt.h>, which these bring in after OpenSSL's headers, names a macro X509_NAME;
// OpenSSL's headers remove it only when they come last.
#undef X509_NAME
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include "agent/persistence.h"
#include "agent/records.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/openssl_handles.h"
#include "common/timestamp.h"
#include "peer/peer_server.h"
#include "vault/vault.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::int64_t MIN_PORT = 1024;
constexpr std::int64_t MAX_PORT = 65535;
// A peer whose clock runs up to five minutes behind still finds a new certificate valid.
constexpr long BACKDATE_SECONDS = 5 * 60;
// Thirty days, or 2,592,000 seconds, counted from the moment of issue and not from the backdated
// start.
constexpr long VALIDITY_SECONDS = 30L * 24 * 60 * 60;
constexpr std::size_t SERIAL_BYTES = 20;

// OpenSSL's failures leave a queue behind that would confuse the next caller's diagnosis.
[[noreturn]] void fail_openssl(const std::string& what) {
  ERR_clear_error();
  throw StateError("Cannot build the pilot certificate: " + what);
}

// For OpenSSL calls that report success as exactly 1; zero and negative results both fail.
// X509_sign returns a length instead, so it is tested separately.
void check(int result, const char* what) {
  if (result != 1) fail_openssl(what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // the caller's handle frees them.
  return std::string(data, static_cast<std::size_t>(size));
}

// The first PEM block of `pem` that `read` understands, or InvalidInput `unreadable`.
template <typename Handle, typename Read>
Handle read_pem(const std::string& pem, Read read, const char* unreadable) {
  // The BIO reads the string in place without copying it, so `pem` must stay alive and unchanged
  // until the read is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A failed BIO gives an empty handle too, so both failures end in the same InvalidInput.
  Handle handle(bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!handle) {
    ERR_clear_error();
    throw InvalidInput(unreadable);
  }
  return handle;
}

KeyPtr read_key(const std::string& key_pem) {
  return read_pem<KeyPtr>(key_pem, PEM_read_bio_PrivateKey,
                          "The stored TLS private key cannot be read");
}

CertPtr read_certificate(const std::string& cert_pem) {
  return read_pem<CertPtr>(cert_pem, PEM_read_bio_X509, "The pilot certificate cannot be read");
}

// 20 random bytes shifted right by one bit: positive as DER reads it, at most 159 bits.
void set_serial(X509* cert) {
  BignumPtr serial;
  // Another round is needed only when the shifted number is zero, that is when the random value
  // was 0 or 1: a certificate's serial must be positive.
  do {
    const Bytes random = random_bytes(SERIAL_BYTES);
    serial.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(random.data()),
                           static_cast<int>(random.size()), nullptr));
    if (!serial || BN_rshift1(serial.get(), serial.get()) != 1) fail_openssl("serial number");
  } while (BN_is_zero(serial.get()));
  // The serial is written into the certificate's own integer, which the certificate continues to
  // own.
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) fail_openssl("serial number");
}

// The subject is edited in place inside the certificate and then copied as the issuer. Equal names
// are what a self-signed certificate needs, so the copy must come after the common name is added.
void set_name(X509* cert, const std::string& common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0),
        "subject");
  check(X509_set_issuer_name(cert, name), "issuer");
}

// Both ends are offsets from the same instant. Issued at 12:00:00, the certificate is valid from
// 11:55:00 that day until 12:00:00 UTC thirty days later.
void set_validity(X509* cert, std::time_t now) {
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -BACKDATE_SECONDS, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), 0, VALIDITY_SECONDS, &now)) {
    fail_openssl("validity");
  }
}

// Parses the value in the syntax of OpenSSL's configuration files and appends the result. The
// certificate takes a copy, so the handle still frees its own extension. A failure is reported
// under the extension's short name.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) fail_openssl(OBJ_nid2sn(nid));
}

// The order matters: the authority key identifier is read from the subject key identifier.
void add_extensions(X509* cert, const std::string& address) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here. The subject key identifier is a hash of its
  // public key, so the key must be set before the extensions are added.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // The certificate signs itself and so is marked as a CA; a path length of 0 allows no further CA
  // beneath it.
  add_extension(cert, context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(cert, context, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  add_extension(cert, context, NID_subject_key_identifier, "hash");
  add_extension(cert, context, NID_authority_key_identifier, "keyid:always");
  // A client that connects by IP address is checked against this entry, not against the common
  // name.
  add_extension(cert, context, NID_subject_alt_name, "IP:" + address);
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail_openssl("PEM form");
  return bio_text(bio.get());
}

std::string certificate_text(const Agent& agent) {
  return read_file(agent.root() / PILOT_CERTIFICATE_FILE);
}

// The limit itself counts as inside the window, and so does an expiry already past, whose
// difference is negative.
bool in_renewal_window(Clock::time_point expiry, Clock::time_point now) {
  return expiry - now <= PILOT_RENEWAL_WINDOW;
}

// One IPv4 address of an interface, in host byte order.
struct InterfaceAddress {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  bool loopback = false;
};

// The caller must have checked that the family is AF_INET, since the cast relies on it. Host order
// lets addresses be masked and compared as plain numbers.
std::uint32_t host_order(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

#ifdef _WIN32
std::uint32_t prefix_netmask(unsigned length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(length, 32u));
}

std::vector<InterfaceAddress> interface_addresses() {
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // When the buffer is too small, the call stores the size it needs in `size`, and the next
    // round allocates that much. After four such rounds the overflow is reported as an error.
    result = GetAdaptersAddresses(AF_INET, FLAGS, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Having no addresses at all is an empty list, not a failure.
  if (result == ERROR_NO_DATA) return {};
  if (result != NO_ERROR) throw IoError("Cannot list the network interfaces: " + windows::message_of(result));
  std::vector<InterfaceAddress> found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      found.push_back({host_order(address), prefix_netmask(unicast->OnLinkPrefixLength), loopback});
    }
  }
  return found;
}
#else
std::vector<InterfaceAddress> interface_addresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) throw_system_error("Cannot list the network interfaces", {});
  // Takes ownership at once, so the list is freed even if filling the vector throws.
  const std::unique_ptr<ifaddrs, Freer<ifaddrs, freeifaddrs>> list(first);
  std::vector<InterfaceAddress> found;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address appears with a null pointer, which must be ruled out before
    // its family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // Without a netmask all bits count, so the entry stands for its own address alone.
    const std::uint32_t netmask = entry->ifa_netmask ? host_order(entry->ifa_netmask) : ~std::uint32_t{0};
    found.push_back({host_order(entry->ifa_addr), netmask, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  return found;
}
#endif

// The date part of the timestamp, which is in UTC.
std::string expiry_date(const std::string& cert_pem) {
  return format_timestamp(certificate_expiry(cert_pem)).substr(0, 10);
}

// One descriptor object, as pilot-init exports it, stands for a list of one.
Json descriptor_list(Json parsed) {
  // Anything but a single object, a list included, passes through unchanged.
  if (!parsed.is_object()) return parsed;
  Json list = Json::array();
  list.push_back(std::move(parsed));
  return list;
}

}  // namespace

// Throws when the text is not an IPv4 address, so pilot_init runs pilot_address first.
bool computer_has_address(const std::string& address) {
  const std::uint32_t wanted = boost::asio::ip::make_address_v4(address).to_uint();
  for (const InterfaceAddress& held : interface_addresses()) {
    if (held.address == wanted) return true;
    if (held.loopback && (held.address & held.netmask) == (wanted & held.netmask)) return true;
  }
  return false;
}

std::string pilot_address(const std::string& address) {
  boost::system::error_code error;
  const boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(address, error);
  // Only the four-part dotted form, as on every system: Windows' parser also takes shorter
  // forms such as "10.0.0", which would name another computer than the one meant.
  if (error || parsed.to_string() != address) {
    throw InvalidInput("'" + address + "' does not appear to be an IPv4 address");
  }
  const std::string canonical = parsed.to_string();
  if (parsed.is_unspecified() || parsed.is_multicast() || parsed == boost::asio::ip::address_v4::broadcast()) {
    throw InvalidInput("'" + canonical + "' is not an address that peers can reach");
  }
  return canonical;
}

std::string new_pilot_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail_openssl("P-256 key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM text holds the key unencrypted; configure_tls
  // puts it among the agent's secrets.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail_openssl("PKCS#8 form");
  }
  return bio_text(bio.get());
}

// Each call draws a new serial, so a renewal with the same key, name and address still gives a
// distinct certificate.
std::string pilot_certificate(const std::string& key_pem, const std::string& common_name,
                              const std::string& address, Clock::time_point now) {
  KeyPtr key = read_key(key_pem);
  CertPtr cert(X509_new());
  if (!cert) fail_openssl("certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  set_serial(cert.get());
  set_name(cert.get(), common_name);
  set_validity(cert.get(), Clock::to_time_t(now));
  check(X509_set_pubkey(cert.get(), key.get()), "public key");
  add_extensions(cert.get(), address);
  // Signing comes last because the signature covers every field set above. The result is the
  // signature's length, so only zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail_openssl("signature");
  return certificate_pem(cert.get());
}

Clock::time_point certificate_expiry(const std::string& cert_pem) {
  CertPtr cert = read_certificate(cert_pem);
  using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>>;
  TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  // Measuring from the epoch yields whole days and leftover seconds, which avoids any conversion
  // through local time.
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), X509_get0_notAfter(cert.get())) != 1) {
    ERR_clear_error();
    throw InvalidInput("The pilot certificate's expiry cannot be read");
  }
  // The cast comes before the multiplication, which would overflow a 32-bit int from day 24,856
  // on. Two days and 3,600 seconds give 176,400.
  return Clock::from_time_t(static_cast<std::time_t>(days) * 86400 + seconds);
}

// A first call creates the key, certificate and network entry. A later call must name the same
// address and port; it renews the certificate inside the renewal window and otherwise changes
// nothing.
void configure_tls(Agent& agent, const std::string& address, std::int64_t port) {
  const std::string canonical = pilot_address(address);
  if (port < MIN_PORT || port > MAX_PORT) throw InvalidInput("Choose a nonprivileged TCP port");
  Lock guard(agent.lock_);
  // start_tls_server hands over address, port, certificate and key when it builds the server, so
  // the listener has to be stopped before they change.
  if (agent.peer_server_) throw InvalidInput("Stop the agent before changing its listener");
  const fs::path cert_file = agent.root_ / PILOT_CERTIFICATE_FILE;
  const Clock::time_point now = Clock::now();
  if (is_pilot(agent.config_)) {
    const Json& network = agent.config_["network"];
    if (network["address"] != canonical || network["port"] != port) {
      throw InvalidInput("An existing TLS identity requires deliberate reprovisioning");
    }
    // Renewal keeps the key, so only the certificate that peers import changes.
    if (in_renewal_window(certificate_expiry(read_file(cert_file)), now)) {
      const std::string key = agent.secrets_["tls_private_key"].get<std::string>();
      atomic_bytes(cert_file, pilot_certificate(key, agent.store_->id(), canonical, now));
    }
    return;
  }
  const std::string key = new_pilot_key();
  const std::string cert = pilot_certificate(key, agent.store_->id(), canonical, now);
  // Kept so that a failed save leaves the secrets in memory as they were.
  Json previous_key = agent.secrets_["tls_private_key"];
  agent.secrets_["tls_private_key"] = key;
  try {
    agent.save_secrets();
  } catch (...) {
    agent.secrets_["tls_private_key"] = std::move(previous_key);
    throw;
  }
  // Key, certificate and configuration are stored in that order, so the network entry is recorded
  // only once the identity it relies on is in place.
  atomic_bytes(cert_file, cert);
  agent.config_["network"] = Json{{"address", canonical}, {"port", port}};
  try {
    agent.save_config();
  } catch (...) {
    // Takes back the entry in memory only; the key and certificate stored above remain.
    agent.config_.erase("network");
    throw;
  }
}

// Needs the network entry that configure_tls records. The server comes back listening but not yet
// serving, so the caller has to start it.
std::unique_ptr<HttpServer> start_tls_server(Agent& agent) {
  Lock guard(agent.lock_);
  const Json& network = agent.config_["network"];
  PeerServerOptions options;
  options.host = network["address"].get<std::string>();
  // The narrowing loses nothing for a port that configure_tls accepted, which lies between 1024
  // and 65535.
  options.port = static_cast<std::uint16_t>(network["port"].get<std::int64_t>());
  options.cert_pem = certificate_text(agent);
  options.key_pem = agent.secrets_["tls_private_key"].get<std::string>();
  return make_server(agent.store_, options);
}

std::optional<std::string> pilot_expiry_warning(const std::string& cert_pem, Clock::time_point now) {
  const Clock::time_point expiry = certificate_expiry(cert_pem);
  if (!in_renewal_window(expiry, now)) return std::nullopt;
  // A certificate whose expiry equals `now` is already reported as expired.
  const std::string state = expiry <= now ? "expired on " : "expires on ";
  return "Zelvo Backup: the pilot certificate " + state + format_timestamp(expiry) +
         "; renew it with pilot-init and the same --ip and --peer-port, then import the new "
         "descriptor on the other computers with pilot-peers";
}

// The agent closes itself, giving the profile up, when it goes: on every path.
void pilot_init(const fs::path& profile, const std::string& address, std::int64_t port,
                const fs::path& export_path, std::ostream& out) {
  Agent agent(profile);
  const std::string canonical = pilot_address(address);
  // Checked before anything is stored, because configure_tls refuses to move an existing identity
  // to another address.
  if (!computer_has_address(canonical)) {
    throw InvalidInput("This computer has no interface with address " + canonical);
  }
  configure_tls(agent, canonical, port);
  save_private(export_path, agent.descriptor());
  // The expiry is read back from the certificate file, so it is right whether the certificate was
  // created, renewed or left alone.
  out << "TLS pilot listener: " << canonical << " port " << port << '\n'
      << "Certificate expires: " << expiry_date(certificate_text(agent)) << '\n'
      << "Descriptor written to " << export_path.string() << std::endl;
}

void pilot_peers(const fs::path& profile, const fs::path& descriptors_file, std::ostream& out) {
  Agent agent(profile);
  const Json descriptors = descriptor_list(parse_json(read_file(descriptors_file)));
  // An exception here skips the message below, so the count is printed only for peers that were
  // accepted.
  agent.configure_peers(descriptors);
  const std::size_t count = descriptors.size();
  out << "Configured " << count << (count == 1 ? " peer" : " peers")
      << "; download and confirm the recovery kit again before the next backup" << std::endl;
}

}  // namespace zelvo
