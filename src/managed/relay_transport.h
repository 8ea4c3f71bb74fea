// Peer requests through the membership service's relay: RelayedClient is the sending side, a
// Client as the vault sees it; process_packet serves one relayed packet on the receiving side.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/json.h"
#include "managed/managed_storage.h"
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
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  std::shared_ptr<const Membership> membership_;
};

struct PacketAnswer {
  int status = 0;
  Bytes body;
};

// Serves one relay packet from the storage; failures before the store is reached are raised.
PacketAnswer process_packet(ManagedStorage& storage, const Membership& membership, const Json& packet);

}  // namespace zelvo
