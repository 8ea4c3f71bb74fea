// The direct managed transport, for computers that can reach each other over HTTPS without
// the relay: ManagedClient signs every request with a proof header instead of sending a
// token, and make_managed_server serves the peer protocol from a ManagedStorage, admitting a
// request only once the membership service has authorised its proof and named the account
// whose store it may touch. Nothing on disk is touched before that admission.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/http_server.h"
#include "managed/managed_storage.h"
#include "managed/membership.h"
#include "peer/peer_client.h"

namespace zelvo {

inline constexpr const char* MANAGED_PROTOCOL = "managed-v1";
// The longest proof header a server reads.
inline constexpr std::size_t MAX_PROOF_HEADER = 1500;

// An answer of the peer protocol served from a managed storage. The direct server and the
// relay share the routes and their statuses; only the way a request arrives differs.
struct ManagedAnswer {
  int status = 0;
  Bytes body;
};

// GET of path from an admitted account: "/v1/status" (the serving device's managed peer
// identity, all accounts' usage, the storage's quota), "/v1/snapshots" (the account's
// catalogue), or an object of the account; 404 for anything else. An unreadable snapshots
// folder or usage is raised.
ManagedAnswer serve_managed_get(const ManagedStorage& storage, const std::string& serving_device_id,
                                const Store& account, const std::string& path);
// PUT of an object into an admitted account: 201 "{}", or 400, 409 or 507 with no body.
ManagedAnswer serve_managed_put(Store& account, const std::string& path, const DigestedBytes& body);

class ManagedClient : public Client {
 public:
  // The address obeys the Client's rules (loopback HTTP with a port, or HTTPS with ca_pem);
  // the expected identity is the target's managed peer identity. Its signed requests go
  // through the Client's connection pool, so they reuse its kept connections and count there.
  ManagedClient(std::string url, std::string device_id, std::shared_ptr<const Membership> membership,
                std::string ca_pem = {});
  // {"url", "device_id", "ca_pem" (null when none), "protocol": "managed-v1"}
  Json describe() const override;
  // Every failure is a PeerError: "Peer redirects are not allowed", "Oversized peer response",
  // and "Managed peer access denied or unavailable" for any other status or I/O failure.
  Bytes request(const std::string& path, std::optional<BytesView> data = std::nullopt) override;
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  std::shared_ptr<const Membership> membership_;
  HttpClient transport_;
};

struct ManagedServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> certfile{};
  std::optional<std::filesystem::path> keyfile{};
  HttpServerLimits limits{};
};

// Bound and listening on return, not serving yet; the owner runs serve() on a thread and
// closes it. Any host but "127.0.0.1" needs both TLS files (InvalidInput "Managed network
// storage requires HTTPS"; one file alone: "Both certificate and key are required").
// membership is the serving device's.
std::unique_ptr<HttpServer> make_managed_server(std::shared_ptr<ManagedStorage> storage,
                                                std::shared_ptr<const Membership> membership,
                                                const ManagedServerOptions& options = {});

}  // namespace zelvo
