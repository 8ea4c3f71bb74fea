#include "service/relay_api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "service/api_support.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BUSY = "The relay is busy; try again later";
constexpr const char* NOT_JSON = "The request body is not JSON";
constexpr const char* TARGET_REFUSAL = "'target' must be text";
constexpr const char* METHOD_REFUSAL = "'method' must be \"GET\" or \"PUT\"";
constexpr const char* PATH_REFUSAL = "'path' must be text";
constexpr const char* PROOF_REFUSAL = "'proof' must be an object";
constexpr const char* BODY_REFUSAL = "'body' must be Base64 text";
constexpr const char* ID_REFUSAL = "'id' must be text";
constexpr const char* STATUS_REFUSAL = "'status' must be an integer from 100 to 599";

// Beside the body, a relay record holds a few short members; capping them keeps what their
// parsed form costs small next to the bytes reserved for the request.
constexpr std::size_t MOST_OTHER_MEMBER_BYTES = MAX_REQUEST_BODY;

// What a body's buffer holds beyond the record read into it, so that the answer that passes
// the body on (a packet, with its id, is longer than the request it came in) is written
// around it in place rather than into a copy.
constexpr std::size_t PASSED_ON_ROOM = 256;

// Which way relay bytes travel: a request to its target, or the target's answer.
enum class Direction { request, answer };

// Relay bytes held in this process: what the requests to each device hold, what the answers
// from each device hold, and all of them together. Requests leave room in the total for
// answers (one device's share), and a device's answers have a share apart from the requests
// addressed to it: held requests never keep out the answers that would end them.
class PendingBytes {
 public:
  explicit PendingBytes(RelayPendingBounds bounds)
      : bounds_(bounds), answer_room_(std::min(bounds.per_target, bounds.total / 2)) {}

  bool take(Direction direction, std::size_t bytes) {
    const std::size_t most = direction == Direction::request ? bounds_.total - answer_room_ : bounds_.total;
    std::lock_guard lock(mutex_);
    if (bytes > most - std::min(total_, most)) return false;
    total_ += bytes;
    return true;
  }
  bool take_for(Direction direction, const std::string& device, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto& shares = shares_of(direction);
    std::size_t& held = shares[device];
    if (bytes > bounds_.per_target - std::min(held, bounds_.per_target)) {
      if (held == 0) shares.erase(device);
      return false;
    }
    held += bytes;
    return true;
  }
  void give_back(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    total_ -= bytes;
  }
  // Devices holding nothing leave the map, so made-up target names do not pile up.
  void give_back_for(Direction direction, const std::string& device, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto& shares = shares_of(direction);
    const auto found = shares.find(device);
    if ((found->second -= bytes) == 0) shares.erase(found);
  }

 private:
  std::unordered_map<std::string, std::size_t>& shares_of(Direction direction) {
    return direction == Direction::request ? to_device_ : from_device_;
  }

  const RelayPendingBounds bounds_;
  const std::size_t answer_room_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> to_device_;
  std::unordered_map<std::string, std::size_t> from_device_;
};

// Bytes of one call held against the bounds until the call is answered: taken from the total
// before the body is read, and from a device's share once the device is known.
class PendingHold {
 public:
  PendingHold(PendingBytes& ledger, Direction direction, std::size_t bytes)
      : ledger_(ledger), direction_(direction), bytes_(bytes) {
    if (!ledger_.take(direction_, bytes_)) throw Refusal(503, BUSY);
  }
  ~PendingHold() {
    if (device_) ledger_.give_back_for(direction_, *device_, bytes_);
    ledger_.give_back(bytes_);
  }
  PendingHold(const PendingHold&) = delete;
  PendingHold& operator=(const PendingHold&) = delete;

  // Charges the device's share instead of the one charged before, if another.
  void charge(const std::string& device) {
    if (device_ == device) return;
    if (device_) ledger_.give_back_for(direction_, *std::exchange(device_, std::nullopt), bytes_);
    if (!ledger_.take_for(direction_, device, bytes_)) throw Refusal(503, BUSY);
    device_ = device;
  }

 private:
  PendingBytes& ledger_;
  const Direction direction_;
  const std::size_t bytes_;
  std::optional<std::string> device_;
};

// The declared length of a relay body, refused before any of it is read.
std::size_t relay_body_length(const HttpRequest& request) { return json_body_length(request, RELAY_BODY_LIMIT); }

// What a byte is within a JSON string of Base64, as bits: a body is checked by OR-ing the
// classes of all its bytes, a block at a time, and looking at the result once.
enum ByteClass : unsigned char {
  ALPHABET = 0,     // A-Z a-z 0-9 + / =
  PRINTABLE = 1,    // other printable ASCII
  BEYOND_ASCII = 2, // DEL and every byte from 0x80
  CONTROL = 4,      // below 0x20: JSON allows none in a string
  SPECIAL = 8,      // the quotation mark and the backslash, which end a string or start an escape
};

constexpr std::array<unsigned char, 256> BYTE_CLASSES = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=';
    classes[c] = c < 0x20                ? CONTROL
                 : c >= 0x7F             ? BEYOND_ASCII
                 : c == '"' || c == '\\' ? SPECIAL
                 : alphabet              ? ALPHABET
                                         : PRINTABLE;
  }
  return classes;
}();

unsigned char byte_class(char c) { return BYTE_CLASSES[static_cast<unsigned char>(c)]; }

// The classes found in text; it stops early, after the block where one of stop_at turns up.
// Two accumulators, so that the OR of one byte does not wait for the one before.
unsigned char classes_in(std::string_view text, unsigned char stop_at) {
  constexpr std::size_t BLOCK = 256;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  unsigned found = 0;
  for (std::size_t at = 0; at < text.size() && !(found & stop_at);) {
    const std::size_t end = std::min(text.size(), at + BLOCK);
    unsigned even = 0, odd = 0;
    for (; at + 2 <= end; at += 2) {
      even |= BYTE_CLASSES[bytes[at]];
      odd |= BYTE_CLASSES[bytes[at + 1]];
    }
    if (at < end) even |= BYTE_CLASSES[bytes[at++]];
    found |= even | odd;
  }
  return static_cast<unsigned char>(found);
}

struct Extent {
  std::size_t begin = 0;
  std::size_t end = 0;  // past the last byte
  bool plain_base64 = false;  // of a string: no escapes, and nothing but the alphabet between its quotes
  std::size_t size() const { return end - begin; }
};

// A relay record: its members, but for the Base64 "body", whose text is found in place and
// never parsed into a copy of its own.
struct RelayRecord {
  Json members = Json::object();
  std::optional<std::string> body;
};

// Finds the members of the JSON object a relay record is. Every member but a string "body" is
// handed to the JSON parser, which checks it strictly; the scanner checks what lies between
// them and finds where the body's text is.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view text) : text_(text) {}

  std::optional<Extent> scan(Json& members) {
    skip_space();
    if (peek() != '{') refuse_start();
    ++at_;
    skip_space();
    std::optional<Extent> body;
    if (peek() == '}') {
      ++at_;
    } else {
      while (member(members, body)) {
      }
    }
    skip_space();
    if (at_ != text_.size()) not_json();
    return body;
  }

 private:
  [[noreturn]] static void not_json() { throw Refusal(400, NOT_JSON); }

  // Text that is no object: JSON of another kind, or not JSON at all.
  [[noreturn]] void refuse_start() const {
    if (text_.size() <= MAX_REQUEST_BODY) parsed(text_);
    throw Refusal(400, "Expected a JSON object");
  }

  static Json parsed(std::string_view text) {
    try {
      return parse_json(text);
    } catch (const InvalidInput&) {
      not_json();
    }
  }

  // One member and what follows it; false after the closing brace.
  bool member(Json& members, std::optional<Extent>& body) {
    if (peek() != '"') not_json();
    const Extent key = string_extent();
    skip_space();
    if (peek() != ':') not_json();
    ++at_;
    skip_space();
    const bool text_value = peek() == '"';
    const Extent value = value_extent();
    const std::string name = parsed(text_.substr(key.begin, key.size())).get<std::string>();
    other_bytes_ += key.size();
    if (name == "body" && text_value) {
      body = Extent{value.begin + 1, value.end - 1, value.plain_base64};
      members.erase(name);
    } else {
      if (name == "body") body.reset();
      other_bytes_ += value.size();
      if (other_bytes_ > MOST_OTHER_MEMBER_BYTES) {
        throw Refusal(400, "The members beside 'body' may hold at most " + std::to_string(MOST_OTHER_MEMBER_BYTES) +
                               " bytes");
      }
      members[name] = parsed(text_.substr(value.begin, value.size()));
    }
    skip_space();
    const char next = peek();
    if (next != ',' && next != '}') not_json();
    ++at_;
    skip_space();
    return next == ',';
  }

  Extent value_extent() {
    const char first = peek();
    if (first == '"') return string_extent();
    if (first == '{' || first == '[') return container_extent();
    const std::size_t begin = at_;
    while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
    if (at_ == begin) not_json();
    return {begin, at_};
  }

  // Brackets of either kind are counted alike: the parser refuses a value they do not match.
  Extent container_extent() {
    const std::size_t begin = at_;
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        string_extent();
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return {begin, at_};
    }
    not_json();
  }

  // From the opening quotation mark to past the closing one. The first quotation mark ends
  // the string unless a backslash comes before it; only then are escapes followed one by one.
  Extent string_extent() {
    const std::size_t begin = at_++;
    const void* quote = std::memchr(text_.data() + at_, '"', text_.size() - at_);
    if (!quote) not_json();
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
    const unsigned char found = classes_in(text_.substr(at_, end - at_), CONTROL | SPECIAL);
    if (found & SPECIAL) return escaped_string_extent(begin);
    if (found & CONTROL) not_json();
    at_ = end + 1;
    return {begin, at_, found == ALPHABET};
  }

  Extent escaped_string_extent(std::size_t begin) {
    at_ = begin + 1;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return {begin, ++at_};
      if (c < 0x20) not_json();
      at_ += c == '\\' ? 2 : 1;
    }
    not_json();
  }

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t other_bytes_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw Refusal(400, NOT_JSON);
}

// The character an escape within the body's text stands for; at moves past the escape. Only
// "\/" and "\u00XX" can stand for a Base64 character; the rest are refused as such.
char unescaped(const std::string& raw, std::size_t& at, std::size_t end) {
  const char kind = raw[at + 1];
  if (kind == '/') {
    at += 2;
    return '/';
  }
  if (kind == 'u') {
    if (end - at < 6) throw Refusal(400, NOT_JSON);
    int value = 0;
    for (std::size_t i = 2; i < 6; ++i) value = value * 16 + hex_value(raw[at + i]);
    at += 6;
    if (value >= 0x80) throw Refusal(400, BODY_REFUSAL);
    return static_cast<char>(value);
  }
  if (std::string_view("\"\\bfnrt").find(kind) == std::string_view::npos) throw Refusal(400, NOT_JSON);
  throw Refusal(400, BODY_REFUSAL);
}

// The body's text, made from the whole record in place: the record's bytes are the body's.
std::string body_text(std::string raw, Extent body) {
  if (body.plain_base64) {
    raw.resize(body.end);
    raw.erase(0, body.begin);
    return raw;
  }
  std::size_t out = 0;
  for (std::size_t at = body.begin; at < body.end;) {
    const char c = raw[at] == '\\' ? unescaped(raw, at, body.end) : raw[at++];
    if (byte_class(c) != ALPHABET) throw Refusal(400, BODY_REFUSAL);
    raw[out++] = c;  // out never passes at, which starts past the opening quotation mark
  }
  raw.resize(out);
  return raw;
}

// Reads a body into one buffer, a block at a time: holding it costs its length (and room for
// the JSON that goes around its Base64 when it is passed on), never a second buffer of it
// while it grows. first sees the first block before any more is read.
Bytes read_in_blocks(HttpRequest& request, std::size_t length, const std::function<void(std::string_view)>& first) {
  constexpr std::size_t BLOCK = 64 * 1024;
  Bytes body;
  body.reserve(length + PASSED_ON_ROOM);
  while (body.size() < length) {
    const std::optional<Bytes> block = request.read_body(std::min(BLOCK, length - body.size()));
    if (!block) throw Refusal(400, "The request body did not arrive in time");
    body += *block;
    if (first && body.size() == block->size()) first(body);
  }
  return body;
}

// The target of a record that names it first, as senders write it, from the record's first
// bytes; nothing when it is not there or not plain text.
std::optional<std::string> leading_target(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  auto after_space = [&](std::size_t at) { return std::min(text.size(), text.find_first_not_of(SPACE, at)); };
  auto take = [&](std::size_t& at, std::string_view expected) {
    at = after_space(at);
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
  };
  std::size_t at = 0;
  if (!take(at, "{") || !take(at, "\"target\"") || !take(at, ":") || !take(at, "\"")) return std::nullopt;
  const std::size_t end = text.find_first_of("\"\\", at);
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return std::string(text.substr(at, end - at));
}

RelayRecord read_record(HttpRequest& request, std::size_t length,
                        const std::function<void(std::string_view)>& first = nullptr) {
  Bytes raw = read_in_blocks(request, length, first);
  RelayRecord record;
  const std::optional<Extent> body = RecordScanner(raw).scan(record.members);
  if (body) record.body = body_text(std::move(raw), *body);
  return record;
}

RelayExchange exchange_of(const std::string& sender, RelayRecord record) {
  RelayExchange exchange;
  exchange.sender = sender;
  exchange.target = text_or_refuse(record.members, "target", TARGET_REFUSAL);
  exchange.method = text_or_refuse(record.members, "method", METHOD_REFUSAL);
  if (exchange.method != "GET" && exchange.method != "PUT") throw Refusal(400, METHOD_REFUSAL);
  exchange.path = text_or_refuse(record.members, "path", PATH_REFUSAL);
  const auto proof = record.members.find("proof");
  if (proof == record.members.end() || !proof->is_object()) throw Refusal(400, PROOF_REFUSAL);
  exchange.proof = std::move(*proof);
  if (!record.body) throw Refusal(400, BODY_REFUSAL);
  exchange.body = std::move(*record.body);
  return exchange;
}

RelayAnswer answer_of(RelayRecord& record) {
  const Json* status = member(record.members, "status");
  const auto number = status ? whole_number(*status) : std::nullopt;
  if (!number || *number < 100 || *number > 599) throw Refusal(400, STATUS_REFUSAL);
  if (!record.body) throw Refusal(400, BODY_REFUSAL);
  return RelayAnswer{static_cast<int>(*number), std::move(*record.body)};
}

bool needs_no_escape(std::string_view text) {
  constexpr unsigned char ESCAPED = BEYOND_ASCII | CONTROL | SPECIAL;
  return !(classes_in(text, ESCAPED) & ESCAPED);
}

// The compact JSON of head with text as the string of its "body", the last member at every
// level (written as "" in head). Megabytes of Base64 are not copied again for this: the JSON
// around them is put into text's own storage where it fits.
Bytes written_around(const Json& head, std::string text) {
  std::string before = write_json(head, JsonForm::compact);
  const std::size_t closing = before.size() - 1 - before.find_last_not_of('}');
  const std::string after = "\"" + before.substr(before.size() - closing);
  before.resize(before.size() - closing - 1);  // keeps the placeholder's opening quotation mark
  if (!needs_no_escape(text)) {
    before.pop_back();
    return before + write_json(Json(std::move(text)), JsonForm::compact) + after.substr(1);
  }
  const std::size_t size = before.size() + text.size() + after.size();
  if (text.capacity() < size) {
    std::string joined;
    joined.reserve(size);
    joined.append(before).append(text).append(after);
    return joined;
  }
  text.insert(0, before);
  text.append(after);
  return text;
}

HttpResponse answer_around(const Json& head, std::string text) {
  HttpResponse response = json_answer(200, Json::object());
  response.body = written_around(head, std::move(text));
  for (HttpHeader& header : response.headers) {
    if (header.name == "Content-Length") header.value = std::to_string(response.body.size());
  }
  return response;
}

HttpResponse answer_of_packet(Json packet) {
  const auto body = packet.find("body");
  if (body == packet.end() || !body->is_string()) return json_answer(200, Json{{"packet", std::move(packet)}});
  std::string text = std::move(body->get_ref<std::string&>());
  packet.erase("body");
  packet["body"] = "";
  return answer_around(Json{{"packet", std::move(packet)}}, std::move(text));
}

HttpResponse answer_of_failure(RelayFailure failure) {
  switch (failure) {
    case RelayFailure::target_absent: return detail_answer(503, "The target device is not reachable now");
    case RelayFailure::no_answer: return detail_answer(504, "The target device did not answer in time");
    case RelayFailure::closing: break;
  }
  return detail_answer(503, "The service is stopping");
}

// Relay bodies are megabytes each, allocated on one connection's thread and freed on another's.
// After the first such buffer is freed glibc raises its threshold for mapping blocks of their
// own, so later ones land in per-thread arenas, where freed memory stays resident and the
// process grows far past what the pending bounds hold. A fixed threshold gives every large
// buffer back to the system as soon as it is freed.
void return_large_buffers_when_freed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
#endif
}

}  // namespace

class RelayApi::Impl {
 public:
  Impl(ServiceStore& store, Relay& relay, RelayTiming timing, RelayPendingBounds bounds)
      : store_(store), relay_(relay), timing_(timing), pending_(bounds) {
    return_large_buffers_when_freed();
  }

  HttpResponse handle(HttpRequest& request) {
    return answering([&] { return route(request); });
  }

 private:
  HttpResponse route(HttpRequest& request) {
    if (request.method() != "POST") throw Refusal(501, "Use POST");
    const std::string& path = request.target();
    if (path == "/api/relay/request") return relay_request(request);
    if (path == "/api/relay/poll") return poll(request);
    if (path == "/api/relay/respond") return respond(request);
    return detail_answer(404, "Not found");
  }

  // The body is held from before it is read until the answer: first against the total, then,
  // once its target is known, against the target's share; a target named first is known
  // from the first block, so a request beyond its share is not read either.
  HttpResponse relay_request(HttpRequest& request) {
    const DeviceRecord sender = calling_device(store_, request);
    const std::size_t length = relay_body_length(request);
    PendingHold hold(pending_, Direction::request, length);
    const auto charge_leading_target = [&](std::string_view first) {
      if (const auto target = leading_target(first)) hold.charge(*target);
    };
    RelayExchange exchange = exchange_of(sender.id, read_record(request, length, charge_leading_target));
    hold.charge(exchange.target);
    auto outcome = relay_.request(std::move(exchange), Clock::now() + timing_.answer_wait);
    if (auto* failure = std::get_if<RelayFailure>(&outcome)) return answer_of_failure(*failure);
    RelayAnswer& answer = std::get<RelayAnswer>(outcome);
    return answer_around(Json{{"status", answer.status}, {"body", ""}}, std::move(answer.body));
  }

  HttpResponse poll(HttpRequest& request) {
    const DeviceRecord device = calling_device(store_, request);
    json_object_body(request);
    std::optional<Json> packet = relay_.poll(device.id, timing_.poll_hold);
    if (!packet) return json_answer(200, Json{{"packet", nullptr}});
    return answer_of_packet(std::move(*packet));
  }

  // The responder is the target, so its answer is charged to its share before it is read.
  HttpResponse respond(HttpRequest& request) {
    const DeviceRecord device = calling_device(store_, request);
    const std::size_t length = relay_body_length(request);
    PendingHold hold(pending_, Direction::answer, length);
    hold.charge(device.id);
    RelayRecord record = read_record(request, length);
    const std::string id = text_or_refuse(record.members, "id", ID_REFUSAL);
    if (!relay_.respond(device.id, id, answer_of(record))) return detail_answer(404, "No such relay request");
    return json_answer(200, Json::object());
  }

  ServiceStore& store_;
  Relay& relay_;
  const RelayTiming timing_;
  PendingBytes pending_;
};

RelayApi::RelayApi(ServiceStore& store, Relay& relay) : RelayApi(store, relay, RelayTiming{}, RelayPendingBounds{}) {}
RelayApi::RelayApi(ServiceStore& store, Relay& relay, RelayTiming timing, RelayPendingBounds bounds)
    : impl_(std::make_unique<Impl>(store, relay, timing, bounds)) {}
RelayApi::~RelayApi() = default;
bool RelayApi::serves(const std::string& path) const { return path.starts_with("/api/relay/"); }
HttpResponse RelayApi::handle(HttpRequest& request) { return impl_->handle(request); }

}  // namespace zelvo
