// The storage-peer protocol server: status, snapshot catalogue, object read and object
// write for one store, to bearers of the store's token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "peer/store.h"

namespace zelvo {

struct PeerServerOptions {
  std::uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::filesystem::path> certfile;
  std::optional<std::filesystem::path> keyfile;
  // Or the identity as PEM text, which keeps the private key off the disk.
  std::optional<std::string> cert_pem{};
  std::optional<std::string> key_pem{};
  HttpServerLimits limits{};
};

// Bound and listening on return, not serving yet. Any host but "127.0.0.1" needs both
// certificate and key, as files or as text (InvalidInput); the files are read before this returns.
std::unique_ptr<HttpServer> make_server(std::shared_ptr<Store> store,
                                        const PeerServerOptions& options = {});

}  // namespace zelvo
