/*
 * Builds a P-256 key and a certificate signed with that same key, then exports both as PEM text.
 * make_tls_identity drives the steps in order: key, certificate, export. The OpenSSL objects sit
 * in owning handles, so a failure that throws midway still frees them. The two readers at the end
 * go the other way, from PEM text back to a handle.
 */
#include "support/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "common/openssl_handles.h"

namespace zelvo::testing {

namespace {

// Success is exactly 1. Calls that return a pointer or a length are turned into 1 or 0 by the
// caller: X509_sign returns the signature's size, so it is compared with 0 first.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

KeyPtr make_p256_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("test certificate: P-256 key generation failed");
  return key;
}

void set_random_serial(X509* cert) {
  BignumPtr serial(BN_new());
  check(serial ? 1 : 0, "BN_new");
  // At most 127 random bits keep the serial positive and within 16 bytes.
  check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) ? 1 : 0, "serial number");
}

void set_name(X509* cert, const std::string& common_name) {
  // This points into the certificate, so the entry added below changes the subject in place. The
  // subject must be complete before it is copied as the issuer.
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
        "subject name");
  check(X509_set_issuer_name(cert, name), "issuer name");
}

// Self-issued: the certificate is its own issuer, so the authority key id repeats the
// subject key id, which must therefore be added first.
void add_extensions(X509* cert, const std::string& ip) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject. The "hash" key id is computed from its
  // public key, so the key must be set before this runs.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_subject_alt_name, "IP:" + ip},
  };
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension ? 1 : 0, "extension");
    // The certificate takes a copy, so the handle still frees its own; -1 appends, which keeps the
    // order of the list.
    check(X509_add_ext(cert, extension.get(), -1), "X509_add_ext");
  }
}

CertPtr make_certificate(EVP_PKEY* key, const TlsCertOptions& options) {
  CertPtr cert(X509_new());
  check(cert ? 1 : 0, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  set_random_serial(cert.get());
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ? 1 : 0, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) ? 1 : 0, "notAfter");
  set_name(cert.get(), options.ip);
  check(X509_set_pubkey(cert.get(), key), "public key");
  if (options.extensions) add_extensions(cert.get(), options.ip);
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it invalid.
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0 ? 1 : 0, "signing");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1 ? 1 : 0, "PEM export");
  char* data = nullptr;
  // The data belongs to the BIO and has no closing nul, so it is copied by size before the handle
  // frees it.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TlsIdentity make_tls_identity(const TlsCertOptions& options) {
  KeyPtr key = make_p256_key();
  CertPtr cert = make_certificate(key.get(), options);
  TlsIdentity identity;
  identity.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  identity.key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
}

TlsFiles write_tls_identity(const TlsIdentity& identity, const fs::path& folder, const std::string& stem) {
  TlsFiles files{folder / (stem + ".crt"), folder / (stem + ".key")};
  write_text(files.cert, identity.cert_pem);
  write_text(files.key, identity.key_pem);
  return files;
}

CertPtr certificate_from_pem(const std::string& pem) {
  // The BIO reads the caller's text without copying it, so the text must outlive the BIO, as it
  // does here.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("no certificate in the PEM text");
  return cert;
}

KeyPtr key_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("no private key in the PEM text");
  return key;
}

}  // namespace zelvo::testing
