// The relay: a device that admits no incoming connection is reached through the service. A
// requester's exchange waits here until the target's next poll takes it and the target
// responds; the requester then gets that answer. One interface, one engine per database kind:
// in memory beside SQLite (one serve process), and in PostgreSQL, where a requester connected
// to one serve process reaches a target polling another.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "common/json.h"

namespace zelvo {

class ServiceStore;

// The HTTP request bodies of relay requests and responses: a 8 MiB object in Base64 with room.
inline constexpr std::size_t RELAY_BODY_LIMIT = 12582912;
// How long a requester waits for the target's answer before it is told 504.
inline constexpr std::chrono::seconds RELAY_ANSWER_WAIT{30};
// A target that has not polled within this long is absent: its requesters are told 503 at once.
inline constexpr std::chrono::seconds RELAY_PRESENCE_WINDOW{30};
// An empty poll is answered after this long (the agent polls again at once, and reads for 10 s).
inline constexpr std::chrono::seconds POLL_HOLD{8};
// Relay bytes held for requests not yet answered, per target and in all, in one serve process.
inline constexpr std::size_t RELAY_PENDING_PER_TARGET = 64 * MiB;
inline constexpr std::size_t RELAY_PENDING_TOTAL = 256 * MiB;

// The relay's waits; tests shorten them.
struct RelayTiming {
  std::chrono::milliseconds answer_wait = RELAY_ANSWER_WAIT;
  std::chrono::milliseconds presence_window = RELAY_PRESENCE_WINDOW;
  std::chrono::milliseconds poll_hold = POLL_HOLD;
};

// One relayed request, as its sender posted it; body is the Base64 text as received.
struct RelayExchange {
  std::string sender;
  std::string target;
  std::string method;
  std::string path;
  Json proof;
  std::string body;
};

// The target's answer: its status and the Base64 text of its answer body.
struct RelayAnswer {
  int status = 0;
  std::string body;
};

enum class RelayFailure {
  target_absent,  // the target has not polled within the presence window
  no_answer,      // the target did not respond before the deadline
  closing,        // the service is stopping
};

class Relay {
 public:
  virtual ~Relay() = default;

  // Hands the exchange to the target's next poll under a new id (random text of at least 16
  // characters) and waits for the target's answer until deadline. An exchange given up on is
  // never handed to a poll afterwards.
  virtual std::variant<RelayAnswer, RelayFailure> request(RelayExchange exchange,
                                                          std::chrono::steady_clock::time_point deadline) = 0;
  // Notes that device polled now, then waits up to hold for an exchange addressed to it. Each
  // exchange goes to exactly one poll. Returns the packet: id, method, path, proof and body.
  virtual std::optional<Json> poll(const std::string& device, std::chrono::milliseconds hold) = 0;
  // Delivers the answer to the exchange id; false (and nothing delivered) unless device is its
  // target, the exchange was handed to a poll and it has not been answered yet.
  virtual bool respond(const std::string& device, const std::string& id, RelayAnswer answer) = 0;
  // Ends every wait: requesters get closing, held polls return nothing; so do later calls.
  virtual void close() = 0;
};

// The relay engine of the database that url names (as open_service_store takes it); a target
// is present while it has polled within timing.presence_window.
std::unique_ptr<Relay> open_relay(const std::string& url, ServiceStore& store, RelayTiming timing = {});

}  // namespace zelvo
