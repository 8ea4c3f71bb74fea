// The storage-peer protocol server: status, snapshot catalogue, object read and object
// write for one store, to bearers of the store's token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The routes of the peer protocol, shared by every server that speaks it.
// Splits at every "/", keeping empty pieces: "/v1/objects/x" gives "", "v1", "objects", "x".
std::vector<std::string_view> split_path(std::string_view path);
// Four pieces, the second "v1": an object route, kind and id in the last two.
bool is_object_route(const std::vector<std::string_view>& pieces);
// The identifiers in the store's "snapshots" folder, sorted; IoError when it cannot be listed.
std::vector<std::string> snapshot_names(const Store& store);

}  // namespace zelvo
