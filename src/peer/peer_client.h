// The owner's handle on one storage peer. It reaches a peer only over plain HTTP to
// 127.0.0.1 or HTTPS against an explicitly given trust anchor, never through a proxy or a
// redirect, and checks everything the peer returns: its identity, object digests, and every
// upload by reading it back. Every failure that comes from the peer is a PeerError.
// All traffic goes through request(); variants override request() and describe(), and
// carries_concurrent_requests() when their transport is not safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/http_client.h"
#include "common/json.h"

namespace zelvo {

class Client {
 public:
  // Validates the address and identity (InvalidInput) and prepares the HTTP client
  // (IoError when ca_pem holds no readable certificate). An empty ca_pem counts as none.
  Client(std::string url, std::string token, std::string peer_id, std::string ca_pem = {});
  // Accepts exactly the members "url", "token", "peer_id" and optionally "ca_pem".
  static std::shared_ptr<Client> from_descriptor(const Json& descriptor);
  virtual ~Client() = default;

  const std::string& id() const { return id_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::string& ca_pem() const { return ca_pem_; }

  virtual Json describe() const;
  // Whether request() may be called from several threads at once. Each HTTP exchange has
  // a transfer of its own, so this client can; a transport that cannot says false and the
  // vault then talks to its peers one request at a time.
  virtual bool carries_concurrent_requests() const { return true; }
  // What this client's requests cost in connections: one client keeps its connections to the
  // peer and reuses them across the requests of an operation, however many run at once.
  virtual HttpPoolCounters connection_counters() const;
  // GET when data is absent, PUT with the data otherwise; returns the response body.
  virtual Bytes request(const std::string& path, std::optional<BytesView> data = std::nullopt);

  Json status();
  Bytes get(std::string_view kind, std::string_view object_id);
  void put(std::string_view kind, std::string_view object_id, BytesView payload);
  std::vector<std::string> snapshots();

 protected:
  // For variants that replace the transport and keep only an identity and an address.
  struct IdentityOnly {};
  Client(IdentityOnly, std::string peer_id, std::string url);
  // The pool of this client's transport, for a variant to send through as well; none
  // without a transport.
  std::shared_ptr<HttpConnectionPool> connection_pool() const;

 private:
  std::string url_;
  std::string token_;
  std::string id_;
  std::string ca_pem_;
  std::optional<HttpClient> opener_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace zelvo
