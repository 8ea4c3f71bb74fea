// Peer requests through the membership service's relay: RelayedClient is the sending side, a
// Client as the vault sees it; process_packet serves one relayed packet on the receiving side,
// and relay_step is one turn of a relay worker (poll, serve, respond).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/json.h"
#include "managed/managed_storage.h"
#include "managed/managed_transport.h"
#include "managed/membership.h"
#include "peer/peer_client.h"

namespace zelvo {

inline constexpr const char* RELAY_PROTOCOL = "relay-v1";

class RelayedClient : public Client {
 public:
  // The target's id is its managed peer identity; its url the label origin + "/relay/" + id,
  // never requested.
  RelayedClient(std::string device_id, std::shared_ptr<const Membership> membership);
  // {"device_id", "protocol": "relay-v1"}
  Json describe() const override;
  Bytes request(const std::string& path, std::optional<BytesView> data = std::nullopt) override;
  // The membership's: relayed requests travel as its calls, on its kept connections, beside
  // every other call of that membership.
  HttpPoolCounters connection_counters() const override { return membership_->connection_counters(); }
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  std::shared_ptr<const Membership> membership_;
};

// A relayed request waits this long for the target's answer.
inline constexpr std::chrono::seconds RELAY_REQUEST_TIMEOUT{35};
// After a failed poll or respond, or a packet without an id, a worker waits this long.
inline constexpr std::chrono::seconds RELAY_FAILURE_PAUSE{2};

// The same routes and statuses as the direct server; error bodies are empty.
using PacketAnswer = ManagedAnswer;

// Serves one relay packet from the storage. Everything before the account's store is reached
// (a missing or malformed member, a body over MAX_OBJECT: "Packet too large", a proof that is
// no object, a refused or failed authorisation, a malformed account id) is raised, and no
// file is touched before the service has named the account. A method other than "GET" is a store.
PacketAnswer process_packet(ManagedStorage& storage, const Membership& membership, const Json& packet);

// What one turn of a relay worker came to.
struct RelayStep {
  // "Kind: message" of this turn's failure, for the agent to keep as its last relay error
  // (success clears nothing, so a turn without failure gives none).
  std::optional<std::string> error;
  // The poll or the respond call failed, or the packet had no id: the worker waits
  // RELAY_FAILURE_PAUSE (ended early by its stop event) before the next turn. Otherwise the
  // next turn starts at once: the service paces the polls.
  bool pause = false;
  // A packet was taken from the poll (answered or not).
  bool packet = false;
};

// One turn of a relay worker, the body of the agent's relay loop: polls "/api/relay/poll"
// and, for a packet, runs process_packet and posts its answer to "/api/relay/respond". A
// packet that fails to be served is answered 403 with an empty body; a packet without an id
// (or one that is no JSON object) cannot be answered and is not served. Never throws:
// whatever the service or a requester sends, the worker goes on. A stop requested on `stop`
// ends a poll the service is holding at once, as a turn without a packet or a failure; a
// packet already taken is still served and answered.
RelayStep relay_step(ManagedStorage& storage, const Membership& membership, std::stop_token stop = {}) noexcept;

}  // namespace zelvo
