// Placeholder until the account pages land.
#include "service/account_pages.h"

#include "service/api_support.h"

namespace zelvo {

class AccountPages::Impl {};

AccountPages::AccountPages(ServiceStore&, AccountPagesOptions) : impl_(std::make_unique<Impl>()) {}
AccountPages::~AccountPages() = default;
HttpResponse AccountPages::handle(HttpRequest&) { return detail_answer(404, "Not found"); }

}  // namespace zelvo
