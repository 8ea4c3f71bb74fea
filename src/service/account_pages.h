// The account pages for people, at "/": sign up, sign in, see the account's devices, create
// an enrolment code, block or unblock one's own device, sign out. Plain HTML forms with a
// session cookie and a CSRF token on every form; pages are embedded in the binary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "service/service_store.h"

namespace zelvo {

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
