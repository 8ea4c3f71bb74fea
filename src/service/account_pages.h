// The account pages for people, at "/": sign up, sign in, see the account's devices, create
// an enrolment code, block or unblock one's own device, sign out. Plain HTML forms with a
// session cookie and a CSRF token on every form; pages are embedded in the binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "service/service_store.h"

namespace zelvo {

// Limits on what one process admits, kept in its memory only: a restart or a second serve
// process starts counting afresh. Sign-in attempts are counted per source address, and
// failed ones per e-mail address, so that someone guessing from one address cannot keep
// another account's owner out for longer than the window.
inline constexpr std::int64_t SIGN_IN_WINDOW_SECONDS = 15 * 60;
inline constexpr std::size_t SIGN_INS_PER_ADDRESS = 10;
inline constexpr std::size_t FAILED_SIGN_INS_PER_ACCOUNT = 5;
inline constexpr std::int64_t SIGN_UP_WINDOW_SECONDS = 60 * 60;
inline constexpr std::size_t SIGN_UPS_PER_ADDRESS = 5;
// Password hashes computed at once; each holds 32 MiB for tens of milliseconds.
inline constexpr std::ptrdiff_t PASSWORD_HASHES_AT_ONCE = 4;

inline constexpr std::int64_t SESSION_SECONDS = 12 * 60 * 60;
inline constexpr std::int64_t ENROLMENT_CODE_SECONDS = 24 * 60 * 60;

struct AccountPagesOptions {
  std::string origin;               // the public origin written into pages, without trailing "/"
  std::vector<std::string> hosts;   // Host header values admitted: the origin's and the listen address
  bool open_signup = false;         // sign-up approves the account at once
  bool secure_cookies = false;      // served over TLS: cookies carry Secure
  std::function<std::int64_t()> now;
};

class AccountPages {
 public:
  AccountPages(ServiceStore& store, AccountPagesOptions options);
  ~AccountPages();
  HttpResponse handle(HttpRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
