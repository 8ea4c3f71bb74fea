// What every part of the service's HTTP surface shares: JSON answers with a "detail" for the
// person who sees a refusal, the checks of a JSON request body before any of it is held, and
// the device a bearer credential names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/json.h"
#include "service/service_store.h"

namespace zelvo {

// Bodies of every request but the relay's.
inline constexpr std::size_t MAX_REQUEST_BODY = 65536;

// A refusal that the boundary answers with its status and detail.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

HttpResponse json_answer(int status, const Json& value);
// Details may quote what the client sent, which need not be UTF-8; the answer is always written.
HttpResponse detail_answer(int status, std::string_view detail);
// The answers the server core gives itself, in the service's JSON form.
HttpResponse refused_head_answer(const RefusedHead& refused);
// Runs a route; a Refusal becomes its answer, any other failure is logged (kind and message,
// never the request) and answered 500.
HttpResponse answering(const std::function<HttpResponse()>& route);

std::string_view trimmed(std::string_view text);
// Code points of valid UTF-8 text, which is what the JSON parser hands over.
std::size_t characters(std::string_view text);
bool has_control_character(std::string_view text);
std::string_view media_type(std::string_view content_type);

// The declared body length: 411 without one, 400 when it does not parse.
std::size_t content_length(const HttpRequest& request);
// The declared length of a body declared as JSON, without Transfer-Encoding, of at most
// most_bytes: 400, 411 or 413 otherwise, before any of it is read.
std::size_t json_body_length(const HttpRequest& request, std::size_t most_bytes);
// The request body as a JSON object, of at most most_bytes, refused before any of it is held
// when it is not declared as JSON or is longer.
Json json_object_body(HttpRequest& request, std::size_t most_bytes = MAX_REQUEST_BODY);
const Json* member(const Json& object, const std::string& name);
std::string text_or_refuse(const Json& object, const std::string& name, const char* refusal);

// The device whose "Authorization: Bearer" credential the request bears: 401 when it is
// missing or unknown, 403 when the device or its account may not call.
DeviceRecord calling_device(ServiceStore& store, const HttpRequest& request);

}  // namespace zelvo
