// Signed release checks: whether a newer release exists for this computer, proof that it is
// authentic (an Ed25519 signature over the canonical release record), and its package
// downloaded, verified and kept ready for the installer. Nothing here ever runs a package.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/bytes.h"
#include "common/json.h"

namespace zelvo {

inline constexpr std::int64_t MAX_PACKAGE = 268435456;
inline constexpr std::string_view RELEASE_PLATFORM = "windows-x64";

using VersionTriple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The canonical JSON of a value as bytes; NaN and the infinities fail with InvalidInput.
Bytes canonical(const Json& value);
// InvalidInput "Invalid release version" for anything but three groups of 1-5 digits.
VersionTriple version(const Json& text);
// The lower-case host of an https URL on port 443 without user information or fragment;
// InvalidInput "An HTTPS release URL on port 443 is required" otherwise.
std::string https_origin(std::string_view url);

struct VerifiedRelease {
  Json record;    // the release record, as signed
  bool eligible;  // whether this computer should take it
};

// Checks a parsed release envelope in a fixed order; the first failing check decides the
// error (InvalidInput with its message, AuthenticationFailure for a bad signature).
VerifiedRelease verify_release(const Json& envelope, BytesView public_key, std::string_view current,
                               std::int64_t highest_sequence, std::string_view device_id,
                               std::string_view origin,
                               std::optional<std::chrono::system_clock::time_point> now = {},
                               std::string_view platform = RELEASE_PLATFORM);

// Reads at most max bytes; an empty result means the stream has ended.
using ByteStream = std::function<Bytes(std::size_t max)>;
// Copies the package from the stream into root under its digest (digest + ".package"),
// checking size and digest as it goes; returns the package's path. No partial file remains.
std::filesystem::path stage_stream(const ByteStream& stream, const Json& release,
                                   const std::filesystem::path& root);

class UpdateChecker {
 public:
  // Fails with the https_origin message when url is not acceptable.
  UpdateChecker(std::filesystem::path root, std::string url, Bytes public_key,
                std::string current, std::string device_id);
  // {"status": "no_eligible_update" | "verified_download_pending_installer", "version": ...}
  Json check();

 private:
  std::filesystem::path root_;
  std::string url_;
  Bytes key_;
  std::string current_;
  std::string device_id_;
  std::string origin_;
  std::filesystem::path state_path_;
};

}  // namespace zelvo
