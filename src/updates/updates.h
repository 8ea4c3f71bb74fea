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
#include <vector>

#include "common/bytes.h"
#include "common/files.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"

namespace zelvo {

inline constexpr std::int64_t MAX_PACKAGE = 268435456;
inline constexpr std::string_view RELEASE_PLATFORM = "windows-x64";

using VersionTriple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The SHA-256, in lower-case hex, of what is left to read of an open file.
std::string remaining_sha256_hex(File& file);

// The canonical JSON of a value as bytes; NaN and the infinities fail with InvalidInput.
Bytes canonical(const Json& value);
// InvalidInput "Invalid release version" for anything but three groups of 1-5 digits.
VersionTriple version(const Json& text);
// The lower-case host of an https URL on port 443 without user information or fragment;
// InvalidInput "An HTTPS release URL on port 443 is required" otherwise. The URL is read by
// the client core's split_url, as the connection will read it; a port that is no number from
// 0 to 65535 fails with that reader's own message.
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

inline constexpr std::size_t PACKAGE_BLOCK = 1048576;

// Receives a package a block at a time, as a stream yields it or a download pushes it, into
// an owner-only ".download-" file of the update folder, counting and hashing as it goes. The
// temporary is removed on every way out unless finish() has published it.
class PackageStager {
 public:
  // release must name a valid package digest and size; the folder is created when missing.
  PackageStager(const Json& release, const std::filesystem::path& root);
  ~PackageStager();
  PackageStager(const PackageStager&) = delete;
  PackageStager& operator=(const PackageStager&) = delete;

  // The largest block worth reading next: one byte past the signed size shows an overrun.
  std::size_t wanted() const;
  // InvalidInput "Package exceeds signed size" once more than the signed size has arrived.
  void feed(BytesView block);
  // Syncs and checks size and digest ("Downloaded package failed verification"), then renames
  // the file to digest + ".package", replacing any file of that name; returns that path.
  std::filesystem::path finish();

 private:
  std::filesystem::path root_;
  std::string digest_;
  std::int64_t size_;
  std::int64_t received_ = 0;
  std::filesystem::path temporary_;
  File file_;
  Sha256 hash_;
  bool published_ = false;
};

// Copies the package from the stream into root under its digest (digest + ".package"),
// checking size and digest as it goes; returns the package's path. No partial file remains.
std::filesystem::path stage_stream(const ByteStream& stream, const Json& release,
                                   const std::filesystem::path& root);

// The redirect policy of update traffic: an answer 301, 302, 303, 307 or 308 that names a
// location fails with InvalidInput "Update redirects are not allowed", whatever it points to.
struct NoRedirect {
  static void check(long status, const std::string& location);
};

// How update traffic reaches the release service. The default is the only production setting:
// tests map the URL's host and port 443 to a local server here ("host:443:127.0.0.1:port"),
// so that the URL itself still passes the port rule.
struct UpdateTransport {
  std::vector<std::string> connect_to;
};

// One check of the release service for this computer; the agent builds one per check and
// never runs two checks on one update folder at a time.
class UpdateChecker {
 public:
  // Fails with the https_origin message when url is not acceptable.
  UpdateChecker(std::filesystem::path root, std::string url, Bytes public_key,
                std::string current, std::string device_id, UpdateTransport transport = {});
  // {"status": "no_eligible_update" | "verified_download_pending_installer", "version": ...}
  Json check();

 private:
  Json read_state() const;
  HttpClientOptions traffic_options(std::chrono::milliseconds timeout, std::size_t max_body) const;
  Json fetch_envelope() const;
  bool staged_package_matches(const Json& release) const;
  void download_package(const Json& release) const;

  std::filesystem::path root_;
  std::string url_;
  Bytes key_;
  std::string current_;
  std::string device_id_;
  std::string origin_;
  UpdateTransport opener_;
  std::filesystem::path state_path_;
};

}  // namespace zelvo
