// A throwaway release signing key for tests, made and used through OpenSSL directly so that
// the signatures do not depend on the verifier under test.
#pragma once

#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "support/ed25519_signer.h"

namespace zelvo::testing {

class ReleaseSigner : public Ed25519Signer {
 public:
  // The record with a signature over its compact form with sorted members, as a release
  // service would publish it.
  Json envelope(const Json& record) const {
    return Json{{"release", record}, {"signature", base64_encode(sign(write_json(record, JsonForm::canonical)))}};
  }
};

}  // namespace zelvo::testing
