/*
 * Serves the account web pages: sign-up, sign-in, the list of computers, enrolment codes and
 * blocking. A request passes the host check, then route() picks a page or, for a POST, runs the
 * origin check and parses the body before a handler checks the form's token. Handlers return a
 * page or throw PageRefusal, which handle() turns into a message page. Text reaches a template
 * only as Html, so outside text passes escaped() first. Sessions and codes go to the store as
 * SHA-256 digests, while the rate limits and the hashing gate live in Impl and are shared by the
 * requests it handles.
 */
#include "service/account_pages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/embedded_asset.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "service/accounts.h"
#include "service/api_support.h"
#include "service/password.h"

// The pages' templates and stylesheet, compiled in from src/service/web.
ZELVO_EMBEDDED_ASSET(account_css);
ZELVO_EMBEDDED_ASSET(account_layout_html);
ZELVO_EMBEDDED_ASSET(account_signed_in_html);
ZELVO_EMBEDDED_ASSET(account_signin_html);
ZELVO_EMBEDDED_ASSET(account_signup_html);
ZELVO_EMBEDDED_ASSET(account_home_html);
ZELVO_EMBEDDED_ASSET(account_device_html);
ZELVO_EMBEDDED_ASSET(account_code_html);
ZELVO_EMBEDDED_ASSET(account_message_html);

namespace zelvo {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;
// 32 bytes make 44 Base64 characters, the last of them one "=" of padding; without it 43 remain.
// Changing TOKEN_BYTES means changing this too, or is_token() turns down the tokens that
// new_token() makes.
constexpr std::size_t TOKEN_CHARACTERS = 43;  // 32 bytes in unpadded Base64url
// Keys tracked by one rate limit; past it, keys whose events have all expired are dropped,
// then the key least recently used.
constexpr std::size_t MOST_TRACKED_KEYS = 100000;
constexpr std::string_view FORM_TYPE = "application/x-www-form-urlencoded";
// What a session's form token is the keyed digest of.
constexpr std::string_view FORM_TOKEN_PURPOSE = "zelvo-account-form-v1";

constexpr const char* WRONG_SIGN_IN = "The e-mail address or password is not correct";
constexpr const char* WAITING = "Your account is waiting for approval";
constexpr const char* BLOCKED = "This account is blocked";
constexpr const char* TAKEN = "An account with this e-mail address exists already";
constexpr const char* PASSWORDS_DIFFER = "The two passwords differ";
constexpr const char* FORM_EXPIRED = "This form has expired. Reload the page and try again.";

// ---- Markup -------------------------------------------------------------------------------

// Markup ready to send: a template of ours, or outside text that went through escaped().
class Html {
 public:
  // Takes the markup as it stands and escapes nothing, so a caller must have built it from
  // literals, templates and the output of escaped().
  static Html trusted(std::string markup) { return Html(std::move(markup)); }
  const std::string& markup() const { return markup_; }

 private:
  // Private, so that a plain string cannot turn into Html by itself; code must go through
  // trusted() or escaped() and thereby say which of the two it means.
  explicit Html(std::string markup) : markup_(std::move(markup)) {}
  std::string markup_;
};

// Works in one pass over the input, so an ampersand it writes is not escaped again: a<b & c
// becomes a&lt;b &amp; c. Both kinds of quotes are covered because the result also has to fit
// inside a quoted attribute value. The text goes through valid_utf8() first, as the pages are
// declared UTF-8.
Html escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : valid_utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return Html::trusted(std::move(out));
}

using Slots = std::vector<std::pair<std::string_view, Html>>;

// The template with each "{{name}}" replaced; a name without a value is a fault of ours.
Html filled(const unsigned char* bytes, std::size_t size, const Slots& slots) {
  // The asset is used through pointer and size, with no reliance on a terminating zero.
  const std::string_view page(reinterpret_cast<const char*>(bytes), size);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = page.find("{{", at);
    // An opening mark that is missing or has no closing mark ends the loop, and the rest of the
    // template is copied as plain text.
    if (open == std::string_view::npos) break;
    const std::size_t close = page.find("}}", open);
    if (close == std::string_view::npos) break;
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.first == name; });
    // Surfaces as a 500 page through handle(), so a slot added to a template needs a value at each
    // place that fills that template. A value for which the template has no slot is simply
    // ignored.
    if (slot == slots.end()) throw std::logic_error("No value for the page's slot " + std::string(name));
    out.append(page.substr(at, open - at));
    // The value goes straight to the output and is not searched for slots, so an e-mail address or
    // computer name that contains "{{token}}" is shown literally and pulls in nothing.
    out += slot->second.markup();
    at = close + 2;
  }
  out.append(page.substr(at));
  return Html::trusted(std::move(out));
}

// Expands to two arguments, the bytes and their size, for the first two parameters of filled(); it
// relies on each embedded symbol having a companion named with _size.
#define ZELVO_TEMPLATE(symbol) symbol, symbol##_size

// The role tells assistive software how urgent the text is: an alert interrupts, a status waits.
// The text is escaped here, so callers pass it plain.
Html notice(std::string_view text, bool error) {
  return Html::trusted(std::string("<p class=\"notice") + (error ? " error" : "") + "\" id=\"notice\" role=\"" +
                       (error ? "alert" : "status") + "\">" + escaped(text).markup() + "</p>");
}

Html no_notice() { return Html::trusted(""); }

// ---- Answers ------------------------------------------------------------------------------

HttpResponse answer(int status, std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  // The length is read while body still holds the text; moving the body into the response before
  // this would announce a length that no longer matches.
  response.headers = {{"Content-Type", std::string(content_type)},
                      {"Content-Length", std::to_string(body.size())}};
  response.body = std::move(body);
  return response;
}

HttpResponse page(int status, std::string_view title, Html account, Html content) {
  const Html whole = filled(ZELVO_TEMPLATE(account_layout_html),
                            {{"title", escaped(title)}, {"account", std::move(account)}, {"content", std::move(content)}});
  return answer(status, "text/html; charset=utf-8", whole.markup());
}

HttpResponse message_page(int status, std::string_view title, std::string_view message) {
  return page(status, title, no_notice(),
              filled(ZELVO_TEMPLATE(account_message_html), {{"title", escaped(title)}, {"message", escaped(message)}}));
}

// Status 303 makes the browser fetch the location with GET, so reloading the page it lands on does
// not send the form again.
HttpResponse see_other(std::string location) {
  HttpResponse response = answer(303, "text/plain; charset=utf-8", "");
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

// A refusal the boundary answers with a message page.
class PageRefusal : public std::runtime_error {
 public:
  // The message becomes what() and is shown to the visitor, so it must be fit for them to read. A
  // retry_after of 0 means that no Retry-After header is sent.
  PageRefusal(int status, std::string title, const std::string& message, std::int64_t retry_after = 0)
      : std::runtime_error(message), status_(status), title_(std::move(title)), retry_after_(retry_after) {}

  HttpResponse answer() const {
    HttpResponse response = message_page(status_, title_, what());
    if (retry_after_ > 0) response.headers.push_back({"Retry-After", std::to_string(retry_after_)});
    return response;
  }

 private:
  int status_;
  std::string title_;
  std::int64_t retry_after_;
};

// One answer for a wrong origin, a missing or wrong token and a session that has ended, so the
// visitor is told to reload whichever check failed.
PageRefusal form_expired() { return PageRefusal(403, "This form has expired", FORM_EXPIRED); }

PageRefusal too_many(std::string_view what, std::int64_t wait_seconds) {
  // Rounds up, so that the visitor is not told to return too early: 60 seconds give 1 minute, 61
  // give (61 + 59) / 60 = 2. The Retry-After header keeps the exact seconds.
  const std::int64_t minutes = std::max<std::int64_t>(1, (wait_seconds + 59) / 60);
  return PageRefusal(429, "Too many attempts",
                     std::string(what) + " Try again in " + std::to_string(minutes) +
                         (minutes == 1 ? " minute." : " minutes."),
                     wait_seconds);
}

// ---- Text forms ---------------------------------------------------------------------------

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts to unsigned char are needed since std::tolower is undefined for negative values other
  // than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Turns standard Base64 into the URL alphabet, whose characters need no quoting in a cookie or a
// form. The padding goes too: the single byte "A" gives "QQ==" and then "QQ".
std::string base64url(BytesView data) {
  std::string text = base64_encode(data);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  // For empty text find_last_not_of() gives npos, and npos + 1 wraps to 0, so the erase is still
  // valid.
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

// Checks only the shape, not whether the token was ever issued. It keeps empty or odd cookie
// values from being compared with a form field, looked up as a session or written back into a
// page.
bool is_token(std::string_view text) {
  return text.size() == TOKEN_CHARACTERS && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

std::string new_token() { return base64url(random_bytes(TOKEN_BYTES)); }

// The token a session's forms carry: bound to that session, and of no use without its cookie.
std::string session_form_token(const std::string& session_token) {
  // The session token is the key and the fixed purpose text the message. The form token can thus
  // be recomputed from the cookie at each request and needs no storage, and it does not reveal the
  // session token to whoever sees the page's markup.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), session_token.data(), static_cast<int>(session_token.size()),
           reinterpret_cast<const unsigned char*>(FORM_TOKEN_PURPOSE.data()), FORM_TOKEN_PURPOSE.size(), digest,
           &length) == nullptr) {
    throw IoError("The form token could not be computed");
  }
  // The 32 bytes of SHA-256 come out as 43 characters, the same shape as new_token() gives.
  return base64url(BytesView(reinterpret_cast<const char*>(digest), length));
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, which form_decoded() uses
// as its sign of a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PageRefusal malformed_form() { return PageRefusal(400, "Malformed form", "The form did not arrive as this page sends it."); }

// One name or value of a form body: "+" is a space, "%XX" a byte; the result must be UTF-8.
std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // Both digits must lie inside the text. For "%4" the size is 2 and i + 2 is 2, so high
      // becomes -1 and the form is refused; for "%41" the digits give 4 * 16 + 1 = 65, the letter
      // A.
      const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      // Reads the second digit only when the first was valid, which also proves that the index is
      // in range.
      const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
      if (low < 0) throw malformed_form();
      out += static_cast<char>(high * 16 + low);
      // Steps over the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    }
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9" for é, and no single byte of it would pass alone.
  if (valid_utf8(out) != out) throw malformed_form();
  return out;
}

using Form = std::map<std::string, std::string, std::less<>>;

// An application/x-www-form-urlencoded body. A name given twice is refused: our forms never
// send one twice, and which of the two counts would be a guess.
Form parse_form(std::string_view body) {
  Form form;
  while (!body.empty()) {
    // Without another "&", find() gives npos and min() turns that into the rest of the body, so
    // the last pair needs no separate handling.
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    // Removes the pair and its "&"; the bound matters for the last pair, where end + 1 would reach
    // past the text.
    body.remove_prefix(std::min(end + 1, body.size()));
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Names are decoded before they are compared, so "a=1&%61=2" counts as the same name twice and
    // is refused.
    std::string name = form_decoded(pair.substr(0, equals));
    // A name without "=" gets an empty value. Only the first "=" separates, so later ones belong
    // to the value.
    std::string value = equals == std::string_view::npos ? "" : form_decoded(pair.substr(equals + 1));
    if (!form.emplace(std::move(name), std::move(value)).second) throw malformed_form();
  }
  return form;
}

// A missing field and an empty one both come back as an empty string, so a handler needs no
// separate case for a field that was left out.
std::string field(const Form& form, std::string_view name) {
  const auto found = form.find(name);
  return found == form.end() ? std::string() : found->second;
}

// Walks the "name=value" parts between semicolons and returns the first whose name matches
// exactly, case included. Parts without "=" are passed over, and a value may itself contain "=".
std::optional<std::string> cookie(const HttpRequest& request, std::string_view name) {
  const std::optional<std::string> header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view pair = trimmed(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name) {
      return std::string(trimmed(pair.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

// ---- Figures as people read them ------------------------------------------------------------

std::string readable_size(const Json& figure) {
  // Heartbeat figures come from the device's report and may be absent, so null or anything that
  // whole_number() does not accept is shown as "not reported" and does not break the page.
  const std::optional<std::int64_t> bytes = figure.is_null() ? std::nullopt : whole_number(figure);
  if (!bytes) return "not reported";
  char text[64];
  if (*bytes >= GiB) {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(*bytes) / static_cast<double>(GiB));
  } else if (*bytes >= MiB) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(*bytes) / static_cast<double>(MiB));
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(*bytes));
  }
  return text;
}

// "2026-01-01 09:30 UTC"
std::string readable_time(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds(seconds)};
  // floor rounds towards the past, also for times before 1970, so the remainder in time lies
  // between 0 and just under 24 hours. For 5400 seconds the day is 1970-01-01 and the time 01:30.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
  return text;
}

// Gives null when the device has no heartbeat object or the heartbeat lacks this figure;
// readable_size() turns that into "not reported".
Json heartbeat_figure(const DeviceRecord& device, const char* name) {
  return device.last_heartbeat.is_object() ? device.last_heartbeat.value(name, Json()) : Json();
}

// ---- Rate limits ----------------------------------------------------------------------------

// Events per key within a sliding window, in this process's memory.
class WindowLimit {
 public:
  // most must be at least 1, because take() reads the oldest event as soon as the count has
  // reached it. The window is in seconds, the same unit as the times passed to take().
  WindowLimit(std::size_t most, std::int64_t window) : most_(most), window_(window) {}

  // Counts an event for key at now and returns 0, or returns the seconds until one more
  // would be admitted and counts nothing.
  std::int64_t take(const std::string& key, std::int64_t now) {
    // Held for the whole check and count, so two requests for one key cannot both take the last
    // place.
    std::lock_guard lock(mutex_);
    std::deque<std::int64_t>& events = events_of(key, now);
    while (!events.empty() && events.front() + window_ <= now) events.pop_front();
    // With 2 events per 60 seconds, counted at 0 and 10, a call at 30 returns 0 + 60 - 30 = 30. At
    // 60 the event of 0 has been dropped, and the call is admitted. The result stays at least 1,
    // since 0 means admitted.
    if (events.size() >= most_) return std::max<std::int64_t>(1, events.front() + window_ - now);
    events.push_back(now);
    return 0;
  }

  // Takes back one event that take() counted at when.
  void give_back(const std::string& key, std::int64_t when) {
    std::lock_guard lock(mutex_);
    const auto found = events_.find(key);
    // The key may have been dropped by make_room() since the event was counted; then there is
    // nothing to take back.
    if (found == events_.end()) return;
    auto& events = found->second;
    // Searches from the newest end, where the event just counted normally lies. Events with the
    // same time are interchangeable, so any one of them will do.
    const auto event = std::find(events.rbegin(), events.rend(), when);
    // The base() of a reverse iterator points one element further on, so the iterator is advanced
    // once first to erase the event that was found.
    if (event != events.rend()) events.erase(std::next(event).base());
  }

 private:
  // Call with mutex_ held. Room is made before the key is inserted, so the new entry cannot be the
  // one dropped; a key already tracked never causes a drop.
  std::deque<std::int64_t>& events_of(const std::string& key, std::int64_t now) {
    if (events_.size() >= MOST_TRACKED_KEYS && !events_.contains(key)) make_room(now);
    return events_[key];
  }

  void make_room(std::int64_t now) {
    // Also removes entries left empty by give_back(), which the search below depends on: it calls
    // back() on each remaining entry, and that needs at least one event.
    std::erase_if(events_, [&](const auto& entry) {
      return entry.second.empty() || entry.second.back() + window_ <= now;
    });
    if (events_.size() < MOST_TRACKED_KEYS) return;
    const auto stalest = std::min_element(events_.begin(), events_.end(), [](const auto& a, const auto& b) {
      return a.second.back() < b.second.back();
    });
    // A dropped key starts again with a full allowance. That is the price of bounded memory, and
    // the key whose last counted event is oldest pays it.
    events_.erase(stalest);
  }

  const std::size_t most_;
  const std::int64_t window_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::int64_t>> events_;  // guarded by mutex_
};

}  // namespace

// ---- The pages ------------------------------------------------------------------------------

class AccountPages::Impl {
 public:
  // The initialisers read options_, not the parameter, which has been moved from by then; options_
  // must therefore stay declared before the cookie names. Browsers accept a "__Host-" cookie only
  // with Secure, Path=/ and no Domain, so that prefix is used only when cookie_header() adds
  // Secure.
  Impl(ServiceStore& store, AccountPagesOptions options)
      : store_(store),
        options_(std::move(options)),
        // Checked in place of a stored hash for an unknown address, so that it costs the same.
        stand_in_hash_(hash_password(random_hex(TOKEN_BYTES))),
        session_cookie_(options_.secure_cookies ? "__Host-zelvo_session" : "zelvo_session"),
        form_cookie_(options_.secure_cookies ? "__Host-zelvo_form" : "zelvo_form") {}

  HttpResponse handle(HttpRequest& request) {
    // Before anything else: a page for another name may be a rebinding attack.
    if (!admitted_host(request)) return message_page(400, "Unknown address", "This address is not served here.");
    try {
      return route(request);
    } catch (const PageRefusal& refusal) {
      return refusal.answer();
    } catch (const Refusal& refusal) {
      return message_page(refusal.status(), "This request was refused", refusal.what());
    } catch (const std::exception& error) {
      // The store's failures are the operator's to see; the person learns only that it failed.
      const auto* kinded = dynamic_cast<const Error*>(&error);
      std::cerr << "Zelvo Backup service: page failed: " << (kinded ? kinded->kind() : "Error") << ": "
                << error.what() << std::endl;
      return message_page(500, "Something went wrong", "The service failed; try again later.");
    }
  }

 private:
  // Keeps the plain session token along with the account, because the form token and the store's
  // digest are both derived from it.
  struct SignedIn {
    std::string session_token;
    AccountRecord account;
  };

  HttpResponse route(HttpRequest& request) {
    // Drops the query; without a "?" find() gives npos and the whole target is kept.
    const std::string path = request.target().substr(0, request.target().find('?'));
    if (request.method() == "GET") {
      if (path == "/") return home(request);
      if (path == "/signup") return signup_page(request);
      if (path == "/account.css") return answer(200, "text/css", embedded_text(account_css, account_css_size));
    } else if (request.method() == "POST" && is_form_path(path)) {
      // The origin is checked before the body is read, and both happen before any handler runs. A
      // new form path has to be added to is_form_path() as well as to the list below, or it ends
      // as 404.
      check_origin(request);
      const Form form = read_form(request);
      if (path == "/signin") return sign_in(request, form);
      if (path == "/signup") return sign_up(request, form);
      if (path == "/signout") return sign_out(request, form);
      if (path == "/code") return create_code(request, form);
      if (path == "/device/block") return set_device_blocked(request, form, true);
      if (path == "/device/unblock") return set_device_blocked(request, form, false);
    }
    // Reached for unknown paths and for known paths asked for with another method.
    throw PageRefusal(404, "Page not found", "There is no page at this address.");
  }

  static bool is_form_path(const std::string& path) {
    return path == "/signin" || path == "/signup" || path == "/signout" || path == "/code" ||
           path == "/device/block" || path == "/device/unblock";
  }

  // ---- Checks of every request ----

  bool admitted_host(const HttpRequest& request) const {
    // The header is compared whole, so a port in it must also be part of the configured host. A
    // request without a Host header is refused.
    const std::optional<std::string> host = request.header("Host");
    return host && std::any_of(options_.hosts.begin(), options_.hosts.end(),
                               [&](const std::string& admitted) { return same_text_ignoring_case(*host, admitted); });
  }

  // A browser names the page a form was sent from; one of another site's is refused. Under
  // "Referrer-Policy: no-referrer" it names even our own pages "null", so an opaque origin is
  // judged by where the browser says the request came from.
  void check_origin(const HttpRequest& request) const {
    // A missing header is not a refusal here, since not every client sends both; such a request
    // still has to pass the token check of its handler.
    const std::optional<std::string> origin = request.header("Origin");
    if (origin && *origin != "null" && !same_text_ignoring_case(*origin, options_.origin)) throw form_expired();
    const std::optional<std::string> site = request.header("Sec-Fetch-Site");
    if (site && *site != "same-origin" && *site != "none") throw form_expired();
  }

  static Form read_form(HttpRequest& request) {
    const std::optional<std::string> type = request.header("Content-Type");
    // The body is read by its Content-Length, so a request with a transfer coding is refused and
    // not misread.
    if (!type || !same_text_ignoring_case(media_type(*type), FORM_TYPE) || request.header("Transfer-Encoding")) {
      throw malformed_form();
    }
    const std::size_t length = content_length(request);
    // Judged by the announced length, before any of the body is read into memory.
    if (length > MAX_REQUEST_BODY) throw PageRefusal(413, "Form too large", "The form is too large to be sent.");
    const std::optional<Bytes> body = request.read_body(length);
    if (!body) throw PageRefusal(400, "Form incomplete", "The form did not arrive in time; send it again.");
    return parse_form(*body);
  }

  // Before sign-in the form's token must repeat the form cookie: another site can make a
  // browser send the cookie, but cannot read it to write it into the form.
  void check_signed_out_token(const HttpRequest& request, const Form& form) const {
    const std::optional<std::string> expected = cookie(request, form_cookie_);
    const std::string sent = field(form, "token");
    // The is_token() check comes first so that an empty cookie cannot match a form that lacks its
    // token field, which field() also returns as empty.
    if (!expected || !is_token(*expected) || !constant_time_equal(*expected, sent)) throw form_expired();
  }

  // Recomputes the token from the visitor's own session, so a form loaded under an earlier session
  // is refused after a new sign-in.
  static void check_session_token(const SignedIn& visitor, const Form& form) {
    if (!constant_time_equal(session_form_token(visitor.session_token), field(form, "token"))) throw form_expired();
  }

  // Looks the visitor up afresh at each request, so blocking an account takes effect at its next
  // request, without waiting for the session to end.
  std::optional<SignedIn> signed_in(const HttpRequest& request) {
    const std::optional<std::string> token = cookie(request, session_cookie_);
    if (!token || !is_token(*token)) return std::nullopt;
    // The store holds only digests, so its contents do not yield a usable session cookie.
    const std::string digest = sha256_hex(*token);
    const std::optional<SessionRecord> session = store_.find_session(digest, options_.now());
    if (!session) return std::nullopt;
    std::optional<AccountRecord> account = store_.find_account(session->account_id);
    if (!account || account->blocked || !account->approved) {
      // The session is removed and not merely ignored, so it does not come back to life if the
      // account is later unblocked.
      store_.remove_session(digest);
      return std::nullopt;
    }
    return SignedIn{*token, std::move(*account)};
  }

  // ---- Cookies ----

  std::string cookie_header(const std::string& name, const std::string& value, std::int64_t max_age) const {
    // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps browsers from sending it
    // with requests that other sites start. A max_age of 0 makes the browser delete the cookie,
    // which is how sign_out() uses it.
    std::string header = name + "=" + value + "; Max-Age=" + std::to_string(max_age) +
                         "; Path=/; HttpOnly; SameSite=Strict";
    if (options_.secure_cookies) header += "; Secure";
    return header;
  }

  // The form cookie the request brought, or a new one with the header that sets it.
  struct FormCookie {
    std::string token;
    std::optional<std::string> set_cookie;
  };

  // A well-formed cookie is reused, so forms open in several tabs share one token and loading one
  // page does not invalidate another.
  FormCookie form_cookie_for(const HttpRequest& request) const {
    const std::optional<std::string> existing = cookie(request, form_cookie_);
    if (existing && is_token(*existing)) return {*existing, std::nullopt};
    std::string token = new_token();
    std::string header = cookie_header(form_cookie_, token, SESSION_SECONDS);
    return {std::move(token), std::move(header)};
  }

  HttpResponse start_session(const AccountRecord& account, const HttpRequest& request) {
    // The session this browser had before is ended, since the new cookie replaces its token and
    // nobody could sign it out afterwards.
    if (const auto previous = cookie(request, session_cookie_); previous && is_token(*previous)) {
      store_.remove_session(sha256_hex(*previous));
    }
    const std::string token = new_token();
    store_.add_session(sha256_hex(token), account.id, options_.now() + SESSION_SECONDS);
    HttpResponse response = see_other("/");
    response.headers.push_back({"Set-Cookie", cookie_header(session_cookie_, token, SESSION_SECONDS)});
    return response;
  }

  // ---- Signed-out pages ----

  template <class Fill>
  HttpResponse signed_out_page(const HttpRequest& request, int status, std::string_view title, Fill fill) {
    // The same token goes into the form and, when new, into the cookie; check_signed_out_token()
    // later compares the two. fill is called exactly once, which lets the callers' lambdas move
    // their notice out.
    const FormCookie form_cookie = form_cookie_for(request);
    HttpResponse response = page(status, title, no_notice(), fill(escaped(form_cookie.token)));
    if (form_cookie.set_cookie) response.headers.push_back({"Set-Cookie", *form_cookie.set_cookie});
    return response;
  }

  HttpResponse signin_form(const HttpRequest& request, int status, Html shown_notice, std::string_view email) {
    return signed_out_page(request, status, "Sign in", [&](Html token) {
      return filled(ZELVO_TEMPLATE(account_signin_html),
                    {{"notice", std::move(shown_notice)}, {"token", std::move(token)}, {"email", escaped(email)}});
    });
  }

  HttpResponse signup_form(const HttpRequest& request, int status, Html shown_notice, std::string_view email) {
    return signed_out_page(request, status, "Sign up", [&](Html token) {
      return filled(ZELVO_TEMPLATE(account_signup_html),
                    {{"notice", std::move(shown_notice)},
                     {"token", std::move(token)},
                     {"email", escaped(email)},
                     {"minimum", escaped(std::to_string(MIN_PASSWORD_CHARACTERS))}});
    });
  }

  HttpResponse home(const HttpRequest& request) {
    if (const std::optional<SignedIn> visitor = signed_in(request)) return account_page(*visitor, no_notice());
    return signin_form(request, 200, no_notice(), "");
  }

  HttpResponse signup_page(const HttpRequest& request) {
    if (signed_in(request)) return see_other("/");
    return signup_form(request, 200, no_notice(), "");
  }

  // ---- Signing in and up ----

  // Holds one of the few places for a password hash while it is computed.
  class HashingTurn {
   public:
    // Blocks until a place is free, so a burst of sign-ins queues here and does not run more
    // hashes at once than allowed.
    explicit HashingTurn(std::counting_semaphore<PASSWORD_HASHES_AT_ONCE>& gate) : gate_(gate) { gate_.acquire(); }
    ~HashingTurn() { gate_.release(); }
    // A copy would release a place it never acquired and so raise the limit.
    HashingTurn(const HashingTurn&) = delete;
    HashingTurn& operator=(const HashingTurn&) = delete;

   private:
    std::counting_semaphore<PASSWORD_HASHES_AT_ONCE>& gate_;
  };

  bool password_matches(std::string_view password, const std::string& stored_hash) {
    const HashingTurn turn(hashing_);
    return verify_password(password, stored_hash.empty() ? stand_in_hash_ : stored_hash);
  }

  std::string new_password_hash(std::string_view password) {
    const HashingTurn turn(hashing_);
    return hash_password(password);
  }

  HttpResponse sign_in(const HttpRequest& request, const Form& form) {
    check_signed_out_token(request, form);
    const std::int64_t now = options_.now();
    // Every attempt with a valid form token counts against the address, successful ones included,
    // as nothing is given back to this limit.
    if (const std::int64_t wait = sign_ins_by_address_.take(request.source_address(), now)) {
      throw too_many("Too many sign-in attempts from your address.", wait);
    }
    const std::string typed_email = field(form, "email");
    std::string email;
    try {
      // The normalised address is also the key of the failure limit, so different spellings that
      // normalise alike share one allowance. The form shows the address again as it was typed.
      email = normalise_email(typed_email);
    } catch (const InvalidInput& invalid) {
      return signin_form(request, 400, notice(invalid.what(), true), typed_email);
    }
    // Counted as a failure until the password is known to match, so that attempts arriving
    // together cannot pass the limit.
    if (const std::int64_t wait = failures_by_account_.take(email, now)) {
      throw too_many("Too many failed sign-ins for this account.", wait);
    }
    const std::optional<AccountRecord> account = store_.find_account(email);
    const std::string stored_hash = account ? store_.password_hash(account->id) : std::string();
    // The password is checked before the account's existence. With the operands swapped, || would
    // skip the hash for an unknown address, and the quicker answer would tell which addresses have
    // accounts.
    if (!password_matches(field(form, "password"), stored_hash) || !account) {
      return signin_form(request, 400, notice(WRONG_SIGN_IN, true), typed_email);
    }
    // Uses the same now that was passed to take(), because the event is found by its time. From
    // here on the password is known to match, so blocked and waiting accounts can be told so
    // without revealing their state to others.
    failures_by_account_.give_back(email, now);
    if (account->blocked) return signin_form(request, 403, notice(BLOCKED, true), typed_email);
    if (!account->approved) return signin_form(request, 403, notice(WAITING, false), typed_email);
    return start_session(*account, request);
  }

  HttpResponse sign_up(const HttpRequest& request, const Form& form) {
    check_signed_out_token(request, form);
    const std::string typed_email = field(form, "email");
    const std::string password = field(form, "password");
    std::string email;
    try {
      email = normalise_email(typed_email);
    } catch (const InvalidInput& invalid) {
      return signup_form(request, 400, notice(invalid.what(), true), typed_email);
    }
    // Counts characters, not bytes, so a letter that takes two bytes in UTF-8 counts once.
    if (characters(password) < MIN_PASSWORD_CHARACTERS) {
      return signup_form(request, 400,
                         notice("Choose a password of at least " + std::to_string(MIN_PASSWORD_CHARACTERS) +
                                    " characters",
                                true),
                         typed_email);
    }
    if (!constant_time_equal(password, field(form, "repeat"))) {
      return signup_form(request, 400, notice(PASSWORDS_DIFFER, true), typed_email);
    }
    const std::int64_t now = options_.now();
    // Comes after the checks of the typed input, so a mistyped address or password does not use up
    // a sign-up, but before the store is asked or a hash computed.
    if (const std::int64_t wait = sign_ups_by_address_.take(request.source_address(), now)) {
      throw too_many("Too many sign-ups from your address.", wait);
    }
    // Spares a hash when the address is plainly taken. Another request can still create the
    // account while the hash is computed, which the AlreadyExists handler below covers with the
    // same message.
    if (store_.find_account(email)) return signup_form(request, 400, notice(TAKEN, true), typed_email);
    std::string account_id;
    try {
      account_id = store_.create_account(email, new_password_hash(password), options_.open_signup, now);
    } catch (const AlreadyExists&) {
      return signup_form(request, 400, notice(TAKEN, true), typed_email);
    }
    // With open sign-up the visitor is signed in at once; otherwise the account waits for
    // approval, and signed_in() would refuse a session for it anyway.
    if (options_.open_signup) {
      const std::optional<AccountRecord> account = store_.find_account(account_id);
      if (account) return start_session(*account, request);
    }
    return signin_form(request, 200, notice(std::string("Your account was created. ") + WAITING + ".", false),
                       typed_email);
  }

  HttpResponse sign_out(const HttpRequest& request, const Form& form) {
    // Without a valid session there is nothing to protect, so no token is asked for and the cookie
    // is merely cleared. With one, the token must match before the session is removed.
    if (const std::optional<SignedIn> visitor = signed_in(request)) {
      check_session_token(*visitor, form);
      store_.remove_session(sha256_hex(visitor->session_token));
    }
    HttpResponse response = see_other("/");
    response.headers.push_back({"Set-Cookie", cookie_header(session_cookie_, "", 0)});
    return response;
  }

  // ---- The signed-in pages ----

  SignedIn signed_in_or_refused(const HttpRequest& request, const Form& form) {
    std::optional<SignedIn> visitor = signed_in(request);
    if (!visitor) throw form_expired();
    check_session_token(*visitor, form);
    return std::move(*visitor);
  }

  HttpResponse create_code(const HttpRequest& request, const Form& form) {
    const SignedIn visitor = signed_in_or_refused(request, form);
    const std::string code = new_enrolment_code();
    const std::int64_t expires_at = options_.now() + ENROLMENT_CODE_SECONDS;
    // Only the digest is stored, so the page returned here is the one place where the code can be
    // read. It answers the POST directly, without the redirect the other forms use, because a
    // redirect would lose the code.
    store_.add_code(sha256_hex(code), visitor.account.id, expires_at);
    return account_page(visitor, filled(ZELVO_TEMPLATE(account_code_html),
                                        {{"code", escaped(code)}, {"expires", escaped(readable_time(expires_at))}}));
  }

  HttpResponse set_device_blocked(const HttpRequest& request, const Form& form, bool blocked) {
    const SignedIn visitor = signed_in_or_refused(request, form);
    const std::optional<DeviceRecord> device = store_.find_device(field(form, "device"));
    // Another account's device is answered as one that does not exist.
    if (!device || device->account_id != visitor.account.id) {
      throw PageRefusal(404, "Unknown computer", "This computer is not in your account.");
    }
    store_.set_device_blocked(device->id, blocked);
    return see_other("/");
  }

  HttpResponse account_page(const SignedIn& visitor, Html code) {
    // One token serves the sign-out form, the code form and each device's form, because it depends
    // only on the session.
    const Html token = escaped(session_form_token(visitor.session_token));
    const Html account = filled(ZELVO_TEMPLATE(account_signed_in_html),
                                {{"email", escaped(visitor.account.email)}, {"token", token}});
    const Html content = filled(ZELVO_TEMPLATE(account_home_html),
                                {{"code", std::move(code)}, {"token", token}, {"devices", device_list(visitor, token)}});
    return page(200, "Your computers", account, content);
  }

  Html device_list(const SignedIn& visitor, const Html& token) {
    const std::vector<DeviceRecord> devices = store_.devices(visitor.account.id);
    // An account without computers gets a sentence in place of an empty list.
    if (devices.empty()) {
      return Html::trusted("<p class=\"empty\" id=\"no-devices\">No computers in this account yet.</p>");
    }
    std::string items = "<ul class=\"devices\" id=\"devices\">\n    ";
    for (const DeviceRecord& device : devices) {
      // Name and figures are what the device reported, so they go through escaped() like any other
      // outside text. The action always names the opposite of the current state, matching the
      // paths /device/block and /device/unblock.
      items += filled(ZELVO_TEMPLATE(account_device_html),
                      {{"id", escaped(device.id)},
                       {"name", escaped(device.name)},
                       {"status", escaped(device.blocked ? "blocked" : "active")},
                       {"last_heard", escaped(device.last_heard ? readable_time(*device.last_heard) : "never")},
                       {"stored", escaped(readable_size(heartbeat_figure(device, "stored_bytes")))},
                       {"backed_up", escaped(readable_size(heartbeat_figure(device, "backup_bytes")))},
                       {"action", escaped(device.blocked ? "unblock" : "block")},
                       {"action_label", escaped(device.blocked ? "Unblock" : "Block")},
                       {"token", token}})
                   .markup();
    }
    return Html::trusted(items + "\n  </ul>");
  }

  // Held by reference and not owned, so the store must outlive the pages.
  ServiceStore& store_;
  const AccountPagesOptions options_;
  const std::string stand_in_hash_;
  const std::string session_cookie_;
  const std::string form_cookie_;
  // The limit is shared by sign-in and sign-up, which both hash through HashingTurn.
  std::counting_semaphore<PASSWORD_HASHES_AT_ONCE> hashing_{PASSWORD_HASHES_AT_ONCE};
  // The three limits count separately and start empty with each new object, so a restart of the
  // service forgets earlier attempts.
  WindowLimit sign_ins_by_address_{SIGN_INS_PER_ADDRESS, SIGN_IN_WINDOW_SECONDS};
  WindowLimit failures_by_account_{FAILED_SIGN_INS_PER_ACCOUNT, SIGN_IN_WINDOW_SECONDS};
  WindowLimit sign_ups_by_address_{SIGN_UPS_PER_ADDRESS, SIGN_UP_WINDOW_SECONDS};
};

AccountPages::AccountPages(ServiceStore& store, AccountPagesOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}
// Defined here, where Impl is complete, because deleting it through the unique_ptr needs the full
// type.
AccountPages::~AccountPages() = default;
HttpResponse AccountPages::handle(HttpRequest& request) { return impl_->handle(request); }

}  // namespace zelvo
