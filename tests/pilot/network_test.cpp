#include "pilot/network.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/records.h"
#include "common/errors.h"
#include "common/timestamp.h"
#include "pilot/pilot_support.h"
#include "common/openssl_handles.h"
#include "support/test_support.h"
#include "support/tls_cert.h"
#include "support/vault_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto DAY = std::chrono::hours(24);
// This test binary's own loopback address, apart from the four-agent network's.
const std::string LISTENER_ADDRESS = "127.0.0.6";

long seconds_between(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, from, to) != 1) throw std::runtime_error("bad time");
  return days * 86400L + seconds;
}

long seconds_from_epoch(const ASN1_TIME* when) {
  using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>>;
  TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  return seconds_between(epoch.get(), when);
}

std::string octets(const ASN1_OCTET_STRING* value) {
  return value ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<std::size_t>(ASN1_STRING_length(value)))
               : std::string();
}

// Verified by OpenSSL's own verifier as its own trust anchor: strict rules, TLS server purpose
// and the IP address entry checked against address.
int verify_as_own_anchor(X509* cert, const std::string& address) {
  std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cert);
  std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>> context(
      X509_STORE_CTX_new());
  X509_STORE_CTX_init(context.get(), store.get(), cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str());
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(context.get());
}

// Files of the profile folder that hold a private key, the secrets record apart.
std::vector<std::string> key_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == SECRETS_FILE) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind("tls-", 0) == 0 || read_text(entry.path()).find("PRIVATE KEY") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

class PilotNetworkTest : public ::testing::Test {
 protected:
  fs::path profile() const { return folder_ / "profile"; }
  std::string certificate() const { return read_text(profile() / "peer.crt"); }

  // Puts a certificate for the agent's own key in place, as if provisioned at when.
  void provisioned_at(InspectableAgent& agent, const std::string& address, Clock::time_point when) {
    write_text(profile() / "peer.crt",
               pilot_certificate(agent.tls_private_key(), agent.store()->id(), address, when));
  }

  TempDir folder_;
};

TEST_F(PilotNetworkTest, TheCertificateCarriesEachFieldAndExtensionAsProvisioned) {
  InspectableAgent agent(profile());
  const long before = Clock::to_time_t(Clock::now());
  configure_tls(agent, "10.1.2.3", 9443);
  const long after = Clock::to_time_t(Clock::now());
  CertPtr cert = certificate_from_pem(certificate());

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_FALSE(BN_is_zero(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 159);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* common_name = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(common_name)), NID_commonName);
  const ASN1_STRING* name_text = X509_NAME_ENTRY_get_data(common_name);
  EXPECT_EQ(ASN1_STRING_type(name_text), V_ASN1_UTF8STRING);
  EXPECT_EQ(octets(name_text), agent.store()->id());
  EXPECT_EQ(octets(name_text).size(), 64u);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  KeyPtr private_key = key_from_pem(agent.tls_private_key());
  ASSERT_TRUE(private_key);
  EXPECT_EQ(X509_check_private_key(cert.get(), private_key.get()), 1);
  EXPECT_EQ(agent.tls_private_key().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(seconds_between(not_before, not_after), 30 * 86400 + 300);
  EXPECT_GE(seconds_from_epoch(not_before), before - 300);
  EXPECT_LE(seconds_from_epoch(not_before), after - 300);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1);

  const std::vector<int> order{NID_basic_constraints, NID_key_usage, NID_subject_key_identifier,
                               NID_authority_key_identifier, NID_subject_alt_name};
  const std::vector<int> critical{1, 1, 0, 0, 0};
  ASSERT_EQ(X509_get_ext_count(cert.get()), 5);
  for (int i = 0; i < 5; ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), order[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), critical[i]) << i;
  }
  EXPECT_TRUE(X509_get_extension_flags(cert.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  ASSERT_EQ(X509_pubkey_digest(cert.get(), EVP_sha1(), digest, &digest_size), 1);
  const std::string key_id = octets(X509_get0_subject_key_id(cert.get()));
  EXPECT_EQ(key_id, std::string(reinterpret_cast<char*>(digest), digest_size));
  EXPECT_EQ(octets(X509_get0_authority_key_id(cert.get())), key_id);
  EXPECT_EQ(X509_get0_authority_issuer(cert.get()), nullptr);
  EXPECT_EQ(X509_get0_authority_serial(cert.get()), nullptr);

  std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), 0);
  ASSERT_EQ(entry->type, GEN_IPADD);
  EXPECT_EQ(octets(entry->d.iPAddress), std::string("\x0a\x01\x02\x03", 4));
}

TEST_F(PilotNetworkTest, TheCertificateVerifiesAsItsOwnAnchorForItsAddressOnly) {
  InspectableAgent agent(profile());
  configure_tls(agent, "192.168.40.7", 9443);
  CertPtr cert = certificate_from_pem(certificate());
  EXPECT_EQ(verify_as_own_anchor(cert.get(), "192.168.40.7"), X509_V_OK);
  EXPECT_EQ(verify_as_own_anchor(cert.get(), "192.168.40.8"), X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST_F(PilotNetworkTest, ProvisioningWritesTheIdentityAndTheDescriptorNamesIt) {
  InspectableAgent agent(profile());
  configure_tls(agent, "10.20.30.40", 1024);
  const Json config = parse_json(read_text(profile() / CONFIG_FILE));
  EXPECT_EQ(write_json(config["network"], JsonForm::compact), "{\"address\":\"10.20.30.40\",\"port\":1024}");
  const Json descriptor = agent.descriptor();
  EXPECT_EQ(descriptor["url"], "https://10.20.30.40:1024");
  EXPECT_EQ(descriptor["ca_pem"], certificate());
  EXPECT_EQ(agent.summary()["mode"], "TLS pilot");
  EXPECT_EQ(key_files(profile()), std::vector<std::string>{});
  agent.close();
  InspectableAgent reopened(profile());
  EXPECT_NO_THROW(key_from_pem(reopened.tls_private_key()));
}

TEST_F(PilotNetworkTest, EachRefusalComesFromItsCheckAndChangesNothing) {
  struct Case {
    std::string address;
    std::int64_t port;
    std::string failure;
  };
  const std::string not_ipv4 = "' does not appear to be an IPv4 address";
  const std::string unreachable = "' is not an address that peers can reach";
  const std::string port = "InvalidInput: Choose a nonprivileged TCP port";
  const std::vector<Case> cases{
      {"10.0.0.256", 9443, "InvalidInput: '10.0.0.256" + not_ipv4},
      {"10.0.0", 9443, "InvalidInput: '10.0.0" + not_ipv4},
      {"pilot.example", 9443, "InvalidInput: 'pilot.example" + not_ipv4},
      {"fe80::1", 9443, "InvalidInput: 'fe80::1" + not_ipv4},
      {"10.0.0.1 ", 9443, "InvalidInput: '10.0.0.1 " + not_ipv4},
      {"bad", 80, "InvalidInput: 'bad" + not_ipv4},  // the address is checked first
      {"0.0.0.0", 9443, "InvalidInput: '0.0.0.0" + unreachable},
      {"255.255.255.255", 9443, "InvalidInput: '255.255.255.255" + unreachable},
      {"224.0.0.1", 9443, "InvalidInput: '224.0.0.1" + unreachable},
      {"239.255.255.250", 9443, "InvalidInput: '239.255.255.250" + unreachable},
      {"10.0.0.1", 1023, port},
      {"10.0.0.1", 65536, port},
      {"10.0.0.1", 0, port},
      {"10.0.0.1", -1, port},
      {"10.0.0.1", 1024, "no error"},
      {"10.0.0.1", 65535, "no error"},
      {"223.255.255.254", 9443, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    TempDir folder;
    InspectableAgent agent(folder / "profile");
    const auto before = profile_files(folder / "profile");
    EXPECT_EQ(failure_of([&] { configure_tls(agent, c.address, c.port); }), c.failure);
    if (c.failure != "no error") {
      EXPECT_EQ(profile_files(folder / "profile"), before);
      EXPECT_TRUE(agent.tls_private_key().empty());
    }
  }
}

TEST_F(PilotNetworkTest, AProvisionedProfileKeepsItsIdentity) {
  InspectableAgent agent(profile());
  configure_tls(agent, "10.0.0.9", 9443);
  const auto provisioned = profile_files(profile());
  const std::string key = agent.tls_private_key();
  const std::string reprovisioning = "InvalidInput: An existing TLS identity requires deliberate reprovisioning";
  struct Case {
    std::string address;
    std::int64_t port;
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.9", 9443, "no error"},
                                         {"10.0.0.10", 9443, reprovisioning},
                                         {"10.0.0.9", 9444, reprovisioning}}) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    EXPECT_EQ(failure_of([&] { configure_tls(agent, c.address, c.port); }), c.failure);
    EXPECT_EQ(profile_files(profile()), provisioned);
    EXPECT_EQ(agent.tls_private_key(), key);
  }
}

TEST_F(PilotNetworkTest, ARunningListenerIsNotReprovisioned) {
  const std::uint16_t port = port_free_on({LISTENER_ADDRESS});
  InspectableAgent agent(profile());
  configure_tls(agent, LISTENER_ADDRESS, port);
  agent.start();
  const auto before = profile_files(profile());
  EXPECT_EQ(failure_of([&] { configure_tls(agent, LISTENER_ADDRESS, port); }),
            "InvalidInput: Stop the agent before changing its listener");
  EXPECT_EQ(profile_files(profile()), before);
  agent.close();
}

TEST_F(PilotNetworkTest, ARerunRenewsACertificateOnlyNearItsEnd) {
  struct Case {
    const char* label;
    Clock::duration age;
    bool renewed;
  };
  const std::vector<Case> cases{{"fresh", 0 * DAY, false},
                                {"eight days left", 22 * DAY, false},
                                {"six days left", 24 * DAY, true},
                                {"expired", 40 * DAY, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    const fs::path root = folder / "profile";
    InspectableAgent agent(root);
    configure_tls(agent, "10.9.8.7", 9443);
    if (c.age != Clock::duration::zero()) {
      write_text(root / "peer.crt",
                 pilot_certificate(agent.tls_private_key(), agent.store()->id(), "10.9.8.7", Clock::now() - c.age));
    }
    const std::string old_certificate = read_text(root / "peer.crt");
    const std::string key = agent.tls_private_key();
    const auto now = Clock::now();
    configure_tls(agent, "10.9.8.7", 9443);
    const std::string certificate = read_text(root / "peer.crt");
    EXPECT_EQ(agent.tls_private_key(), key);
    EXPECT_EQ(certificate != old_certificate, c.renewed);
    if (c.renewed) {
      const auto left = certificate_expiry(certificate) - now;
      EXPECT_GT(left, 30 * DAY - 1min);
      EXPECT_LE(left, 30 * DAY + 1min);
      CertPtr cert = certificate_from_pem(certificate);
      KeyPtr private_key = key_from_pem(key);
      EXPECT_EQ(X509_check_private_key(cert.get(), private_key.get()), 1);
      EXPECT_EQ(verify_as_own_anchor(cert.get(), "10.9.8.7"), X509_V_OK);
      EXPECT_EQ(agent.descriptor()["ca_pem"], certificate);
    }
  }
}

TEST_F(PilotNetworkTest, TheExpiryWarningNamesTheEndAndTheRenewal) {
  InspectableAgent agent(profile());
  configure_tls(agent, "10.9.8.6", 9443);
  const std::string cert = certificate();
  const Clock::time_point expiry = certificate_expiry(cert);
  EXPECT_EQ(pilot_expiry_warning(cert, expiry - 8 * DAY), std::nullopt);
  const std::string renewal = "; renew it with pilot-init and the same --ip and --peer-port, then "
                              "import the new descriptor on the other computers with pilot-peers";
  EXPECT_EQ(pilot_expiry_warning(cert, expiry - 6 * DAY),
            "Zelvo Backup: the pilot certificate expires on " + format_timestamp(expiry) + renewal);
  EXPECT_EQ(pilot_expiry_warning(cert, expiry + 1s),
            "Zelvo Backup: the pilot certificate expired on " + format_timestamp(expiry) + renewal);
}

TEST_F(PilotNetworkTest, AnAgentNearItsCertificatesEndWarnsOnceAtStart) {
  const std::uint16_t port = port_free_on({LISTENER_ADDRESS});
  {
    InspectableAgent agent(profile());
    configure_tls(agent, LISTENER_ADDRESS, port);
    provisioned_at(agent, LISTENER_ADDRESS, Clock::now() - 25 * DAY);
  }
  InspectableAgent agent(profile());
  ::testing::internal::CaptureStderr();
  agent.start();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  agent.close();
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
  EXPECT_EQ(warning.rfind("Zelvo Backup: the pilot certificate expires on ", 0), 0u) << warning;
}

class PilotListenerTest : public PilotNetworkTest {
 protected:
  void SetUp() override {
    port_ = port_free_on({LISTENER_ADDRESS});
    agent_ = std::make_unique<InspectableAgent>(profile());
    configure_tls(*agent_, LISTENER_ADDRESS, port_);
    server_ = start_tls_server(*agent_);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->close();
    serving_.join();
    agent_->close();
  }
  std::string status_request() const {
    return "GET /v1/status HTTP/1.0\r\nHost: pilot\r\nAuthorization: Bearer " + agent_->store()->token() +
           "\r\n\r\n";
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<InspectableAgent> agent_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(PilotListenerTest, APinnedClientOfItsOwnVerifiesTheListener) {
  EXPECT_EQ(server_->port(), port_);
  const PinnedTlsOutcome outcome =
      pinned_tls_exchange(LISTENER_ADDRESS, port_, certificate(), {.request = status_request()});
  ASSERT_TRUE(outcome.handshake);
  EXPECT_EQ(outcome.verify_result, X509_V_OK);
  EXPECT_EQ(outcome.version, "TLSv1.3");
  EXPECT_EQ(outcome.reply.rfind("HTTP/1.0 200", 0), 0u) << outcome.reply;
  EXPECT_NE(outcome.reply.find(agent_->store()->id()), std::string::npos);
  EXPECT_EQ(key_files(profile()), std::vector<std::string>{});
}

TEST_F(PilotListenerTest, TlsTwelveOffersOnlyForwardSecretAeadSuites) {
  struct Case {
    std::string ciphers;
    bool accepted;
  };
  const std::vector<Case> cases{{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                                {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
                                {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                                {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},
                                {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    const PinnedTlsOutcome outcome = pinned_tls_exchange(
        LISTENER_ADDRESS, port_, certificate(),
        {.max_version = TLS1_2_VERSION, .tls12_ciphers = c.ciphers, .request = status_request()});
    EXPECT_EQ(outcome.handshake, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(outcome.version, "TLSv1.2");
      EXPECT_EQ(outcome.cipher, c.ciphers);
      EXPECT_EQ(outcome.reply.rfind("HTTP/1.0 200", 0), 0u);
    }
  }
}

TEST_F(PilotListenerTest, OtherCertificatesAndPlainHttpAreRefused) {
  const TlsIdentity stranger = make_tls_identity({.ip = LISTENER_ADDRESS});
  const PinnedTlsOutcome pinned_elsewhere = pinned_tls_exchange(LISTENER_ADDRESS, port_, stranger.cert_pem);
  EXPECT_TRUE(pinned_elsewhere.connected);
  EXPECT_FALSE(pinned_elsewhere.handshake);
  EXPECT_NE(pinned_elsewhere.verify_result, X509_V_OK);

  std::optional<std::string> plain = plain_exchange(LISTENER_ADDRESS, port_, status_request());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find("HTTP/"), std::string::npos) << *plain;
}

TEST_F(PilotNetworkTest, AListenerThatCannotBindLeavesNoKeyBehind) {
  const std::uint16_t port = port_free_on({LISTENER_ADDRESS});
  InspectableAgent agent(profile());
  configure_tls(agent, LISTENER_ADDRESS, port);
  auto occupier = start_tls_server(agent);
  EXPECT_THROW(start_tls_server(agent), IoError);
  occupier->close();
  EXPECT_EQ(key_files(profile()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvo::testing
