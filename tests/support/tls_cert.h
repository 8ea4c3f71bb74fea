// Throwaway TLS identities for tests: a fresh P-256 key and a self-signed certificate naming
// one IP address, as PEM text or as files. Options drop the extensions or change the address,
// so client tests can check that such certificates are refused.
#pragma once

#include <string>

#include "common/openssl_handles.h"
#include "support/test_support.h"

namespace zelvo::testing {

struct TlsCertOptions {
  std::string ip = "127.0.0.1";  // the subjectAltName address, also the subject's common name
  // false: a version-3 certificate with no extension at all (no CA flag, no key usage, no key
  // identifiers, no subjectAltName)
  bool extensions = true;
};

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS#8
};

struct TlsFiles {
  fs::path cert;
  fs::path key;
};

TlsIdentity make_tls_identity(const TlsCertOptions& options = {});

// The first certificate, or private key, of PEM text; throws when it holds none.
CertPtr certificate_from_pem(const std::string& pem);
KeyPtr key_from_pem(const std::string& pem);

// Writes <stem>.crt and <stem>.key into folder.
TlsFiles write_tls_identity(const TlsIdentity& identity, const fs::path& folder,
                            const std::string& stem = "server");

}  // namespace zelvo::testing
