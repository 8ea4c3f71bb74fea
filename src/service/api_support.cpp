/*
 * Every answer leaves through json_answer(), and every check throws Refusal, which answering()
 * turns into a status and a "detail" body. The body checks build on one another:
 * json_object_body() calls json_body_length(), which calls content_length(), so the headers are
 * judged before read_body() runs. calling_device() follows the bearer credential to a device and
 * on to its account. Nothing is kept here between calls; the only state used belongs to the store.
 */
#include "service/api_support.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <system_error>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace zelvo {

namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view BEARER = "Bearer ";

// Parameters are cut off and case is ignored, so "Application/JSON; charset=utf-8" counts as JSON.
// The sizes are compared first because std::equal reads as many characters of JSON_TYPE as the
// type has.
bool is_json_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string_view type = media_type(*content_type);
  return type.size() == JSON_TYPE.size() &&
         std::equal(type.begin(), type.end(), JSON_TYPE.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

HttpResponse json_answer(int status, const Json& value) {
  HttpResponse response;
  response.status = status;
  response.body = write_json(value, JsonForm::compact);
  // Set after the body, since Content-Length is the size in bytes of the text just written.
  response.headers = {
      {"Content-Type", std::string(JSON_TYPE)},
      {"Content-Length", std::to_string(response.body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  return response;
}

HttpResponse detail_answer(int status, std::string_view detail) {
  return json_answer(status, Json{{"detail", valid_utf8(detail)}});
}

HttpResponse refused_head_answer(const RefusedHead& refused) {
  switch (refused.reason) {
    case HeadRefusal::unparseable: return detail_answer(refused.status, "Malformed request");
    case HeadRefusal::too_large: return detail_answer(refused.status, "Request header is too large");
    case HeadRefusal::conflicting_framing: return detail_answer(refused.status, "Use a JSON request");
    case HeadRefusal::method_not_allowed: return detail_answer(refused.status, "Use POST");
  }
  // Reached only by a reason outside the enumerators above; without it such a value would run off
  // the end of the function.
  return detail_answer(refused.status, "Malformed request");
}

// The result is a view into the caller's text and must not outlive it. Text of nothing but white
// space gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Counts the bytes that don't continue a character, those not of the form 10xxxxxx: "é" is C3 A9,
// of which only C3 counts, so the result is 1.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cast matters where char is signed: bytes from 0x80 up would be negative, and every accented
// letter would pass for a control character.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string_view media_type(std::string_view content_type) {
  return trimmed(content_type.substr(0, content_type.find(';')));
}

// from_chars takes digits only, so an empty value, a sign or a leading space gives 400. It stops
// at the first other character, which is why the end is compared too: "12abc" yields 12 but is
// refused. A number too big for size_t is answered as a body that is too large, not as a malformed
// one.
std::size_t content_length(const HttpRequest& request) {
  const auto text = request.header("Content-Length");
  if (!text) throw Refusal(411, "Send the request with a Content-Length");
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error == std::errc::result_out_of_range) throw Refusal(413, "The request body is too large");
  if (error != std::errc() || end != text->data() + text->size()) throw Refusal(400, "Malformed request");
  return value;
}

std::size_t json_body_length(const HttpRequest& request, std::size_t most_bytes) {
  // Transfer-Encoding is refused because the body is measured by Content-Length alone.
  if (!is_json_type(request.header("Content-Type")) || request.header("Transfer-Encoding")) {
    throw Refusal(400, "Use a JSON request");
  }
  const std::size_t length = content_length(request);
  if (length > most_bytes) throw Refusal(413, "The request body is too large");
  return length;
}

Json json_object_body(HttpRequest& request, std::size_t most_bytes) {
  const std::size_t length = json_body_length(request, most_bytes);
  const auto body = request.read_body(length);
  if (!body) throw Refusal(400, "The request body did not arrive in time");
  Json value;
  try {
    value = parse_json(*body);
  } catch (const InvalidInput&) {
    throw Refusal(400, "The request body is not JSON");
  }
  if (!value.is_object()) throw Refusal(400, "Expected a JSON object");
  return value;
}

// The pointer refers into the object and holds only while that object lives unchanged. A member
// whose value is null is still found; nullptr means that the name is absent.
const Json* member(const Json& object, const std::string& name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string text_or_refuse(const Json& object, const std::string& name, const char* refusal) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) throw Refusal(400, refusal);
  return value->get<std::string>();
}

HttpResponse answering(const std::function<HttpResponse()>& route) {
  try {
    return route();
  } catch (const Refusal& refusal) {
    return detail_answer(refusal.status(), refusal.what());
  } catch (const std::exception& error) {
    // The store's failures are the operator's to see; the client learns only that it failed.
    const auto* kinded = dynamic_cast<const Error*>(&error);
    std::cerr << "Zelvo Backup service: request failed: " << (kinded ? kinded->kind() : "Error") << ": "
              << error.what() << std::endl;
    return detail_answer(500, "The service failed; try again later");
  }
}

DeviceRecord calling_device(ServiceStore& store, const HttpRequest& request) {
  const std::string authorization = request.header("Authorization").value_or("");
  // "Bearer " with nothing after it has exactly the prefix's size and is refused like a missing
  // header.
  if (!authorization.starts_with(BEARER) || authorization.size() == BEARER.size()) {
    throw Refusal(401, "Send this device's credential");
  }
  // The store is asked by the digest of the credential's text, so this must stay the same hash
  // that enrolment hands to the store.
  const auto device = store.device_by_credential(sha256_hex(authorization.substr(BEARER.size())));
  if (!device) throw Refusal(401, "Unknown device credential");
  if (device->blocked) throw Refusal(403, "This device is blocked");
  const auto account = store.find_account(device->account_id);
  // An account that can't be found is answered as a blocked one. Device and account are looked up
  // on each call, not remembered here from an earlier one.
  if (!account || account->blocked) throw Refusal(403, "This account is blocked");
  if (!account->approved) throw Refusal(403, "This account is not approved");
  return *device;
}

}  // namespace zelvo
