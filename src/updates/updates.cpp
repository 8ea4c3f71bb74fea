/*
 * Takes a release from its signed announcement to a package file kept ready under its digest.
 * UpdateChecker::check drives the path: it reads the stored state, fetches the envelope, has
 * verify_release test the signature and then the record, and saves the new state before it
 * considers a download. The bytes then pass through a PackageStager, which counts and hashes them
 * in a temporary file and renames that file once size and digest agree. release-state.json carries
 * the highest sequence and its record digest from one check to the next, which is how rollbacks
 * and reused sequences are noticed.
 */
#include "updates/updates.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <span>

#include "agent/persistence.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/timestamp.h"

namespace zelvo {
namespace {

constexpr char URL_REFUSED[] = "An HTTPS release URL on port 443 is required";
constexpr char PACKAGE_SUFFIX[] = ".package";
constexpr char DOWNLOAD_PREFIX[] = ".download-";
constexpr std::size_t MAX_ENVELOPE = 65536;
constexpr std::chrono::seconds ENVELOPE_TIMEOUT{20};
constexpr std::chrono::seconds PACKAGE_TIMEOUT{30};

constexpr const char* ENVELOPE_MEMBERS[] = {"release", "signature"};
// The match is exact in both directions: a signed record with one member more than these is
// refused as unsupported, even if its schema number is still 1.
constexpr const char* RECORD_MEMBERS[] = {
    "schema", "version", "minimum_version", "platform", "sequence",
    "expires", "url", "sha256", "bytes", "rollout_percent",
};

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holds for bytes above 127 where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Equal counts plus the presence of each listed name leave no room for an extra member, so no
// second loop over the object's own keys is needed.
bool has_exactly(const Json& object, std::span<const char* const> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](const char* name) { return object.contains(name); });
}

// The digest also becomes the package's file name under the update folder, so its form is checked
// before a path is built from it.
std::string package_digest(const Json& release) {
  const Json& digest = release.at("sha256");
  if (!digest.is_string() || !is_identifier(digest.get_ref<const std::string&>())) {
    throw InvalidInput("Invalid package digest");
  }
  return digest.get<std::string>();
}

std::int64_t package_size(const Json& release) {
  const auto size = whole_number(release.at("bytes"));
  if (!size || *size <= 0 || *size > MAX_PACKAGE) throw InvalidInput("Invalid package size");
  return *size;
}

// Compared with a cohort of 0-99 by "less than": 0 offers the release to no device, 100 to every
// one.
std::int64_t rollout_percent(const Json& release) {
  const auto percent = whole_number(release.at("rollout_percent"));
  if (!percent || *percent < 0 || *percent > 100) throw InvalidInput("Invalid rollout percentage");
  return *percent;
}

// Where a device falls in a staged rollout: fixed per device, spread evenly over 0-99.
std::int64_t rollout_cohort(std::string_view device_id) {
  // Eight hex digits are 32 bits, which fit an unsigned long on Windows too. A hash starting
  // 000000ff gives 255 % 100 = 55, so that device joins once the rollout reaches 56 percent and
  // stays in as it grows.
  return static_cast<std::int64_t>(std::stoul(sha256_hex(device_id).substr(0, 8), nullptr, 16) % 100);
}

void check_sequence(const Json& release, std::int64_t highest_sequence) {
  const auto sequence = whole_number(release.at("sequence"));
  // A sequence equal to the highest one passes, because the same release is met again on later
  // checks: with 7 stored, 7 and 8 pass and 6 fails. UpdateChecker::check then compares the
  // content of an equal one.
  if (!sequence || *sequence <= 0 || *sequence < highest_sequence) {
    throw InvalidInput("Release metadata rollback rejected");
  }
}

void check_expiry(const Json& release, std::chrono::system_clock::time_point now) {
  const Json& expires = release.at("expires");
  if (!expires.is_string()) throw InvalidInput("Release expiry is not a date and time");
  std::string text = expires.get<std::string>();
  // Rewrites 12:00:00Z as 12:00:00+00:00 before parsing; the search resumes six characters on,
  // just past the inserted offset.
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
    text.replace(at, 1, "+00:00");
  }
  const ParsedTimestamp parsed = parse_timestamp(text);
  // A time without an offset names no definite instant, so it is refused like a past one. An
  // expiry equal to now counts as expired.
  if (!parsed.has_offset || parsed.when <= now) throw InvalidInput("Release metadata has expired");
}

void check_package_origin(const Json& release, std::string_view origin) {
  const Json& url = release.at("url");
  if (!url.is_string()) throw InvalidInput(URL_REFUSED);
  // https_origin puts the package URL through the same scheme, port and user rules as the release
  // URL. The comparison is exact, so the origin passed in must already be in the lower-case form
  // that function returns.
  if (https_origin(url.get_ref<const std::string&>()) != origin) {
    throw InvalidInput("Package must use the configured release origin");
  }
}

// Triples compare number by number, so 1.10.0 is newer than 1.9.0. With 1.4.0 installed, a target
// of 2.0.0 with minimum 1.5.0 is valid but not eligible; a minimum above the target is an error in
// the release itself.
bool is_eligible(const Json& release, std::string_view current, std::string_view device_id) {
  const VersionTriple target = version(release.at("version"));
  // The installed version goes through the same parser, so one with a suffix, such as 1.4.0-beta,
  // fails the whole check with InvalidInput.
  const VersionTriple installed = version(Json(current));
  const VersionTriple minimum = version(release.at("minimum_version"));
  if (minimum > target) throw InvalidInput("Invalid compatibility requirement");
  return target > installed && minimum <= installed &&
         rollout_cohort(device_id) < rollout_percent(release);
}

// A 2xx answer or an error: redirects first, then every other status outside 200-299.
void require_success(const HttpReply& reply) {
  NoRedirect::check(reply.status, reply.location);
  if (!reply.is_success()) throw HttpStatusError(static_cast<int>(reply.status), reply.body);
}

// Hashes the same canonical bytes that the signature covers.
std::string release_digest(const Json& release) { return sha256_hex(canonical(release)); }

std::string file_sha256_hex(const fs::path& path) {
  File file = open_for_reading(path);
  return remaining_sha256_hex(file);
}

}  // namespace

std::string remaining_sha256_hex(File& file) {
  Sha256 hash;
  // Reading in blocks keeps memory use at about one block, however large the package is.
  for (Bytes block = file.read_up_to(PACKAGE_BLOCK); !block.empty(); block = file.read_up_to(PACKAGE_BLOCK)) {
    hash.update(block);
  }
  return hash.finish_hex();
}

Bytes canonical(const Json& value) { return write_json(value, JsonForm::canonical); }

VersionTriple version(const Json& text) {
  static const std::regex shape(R"(([0-9]{1,5})\.([0-9]{1,5})\.([0-9]{1,5}))");
  std::smatch groups;
  // The match must cover the whole string, and five digits at most keep std::stoll below from
  // overflowing. The groups point into the string held by the JSON value, so it has to be read by
  // reference, not from a temporary copy.
  if (!text.is_string() || !std::regex_match(text.get_ref<const std::string&>(), groups, shape)) {
    throw InvalidInput("Invalid release version");
  }
  return {std::stoll(groups[1]), std::stoll(groups[2]), std::stoll(groups[3])};
}

std::string https_origin(std::string_view url) {
  UrlParts parts;
  try {
    parts = split_url(std::string(url));
  } catch (const InvalidInput& error) {
    // A bad port is the one parse failure whose own words help the reader more than ours.
    if (std::string_view(error.what()) == curl_url_strerror(CURLUE_BAD_PORT_NUMBER)) throw;
    throw InvalidInput(URL_REFUSED);
  }
  // A missing port and an explicit 443 are equivalent here, and an empty fragment (a bare # at the
  // end) is accepted.
  const bool acceptable = parts.scheme == "https" && !parts.host.empty() && !parts.user && !parts.password &&
                          (!parts.fragment || parts.fragment->empty()) && (!parts.port || *parts.port == "443");
  if (!acceptable) throw InvalidInput(URL_REFUSED);
  // Scheme and port are fixed by the test above, so the host alone identifies the origin; host
  // names ignore case, hence the lower-casing.
  return lower(parts.host);
}

VerifiedRelease verify_release(const Json& envelope, BytesView public_key, std::string_view current,
                               std::int64_t highest_sequence, std::string_view device_id,
                               std::string_view origin,
                               std::optional<std::chrono::system_clock::time_point> now,
                               std::string_view platform) {
  if (!has_exactly(envelope, ENVELOPE_MEMBERS)) throw InvalidInput("Malformed signed release");
  const Json& signature_text = envelope.at("signature");
  if (!signature_text.is_string()) throw InvalidInput("Invalid Base64 text");
  const Bytes signature = base64_decode(signature_text.get_ref<const std::string&>());
  const Ed25519PublicKey key(public_key);
  const Json& release = envelope.at("release");
  // The signature is checked over the re-serialised record before any of its members is
  // interpreted, so the record checks below work on authenticated data.
  key.verify(canonical(release), signature);

  // Once the member list matches, the at() calls below cannot fail for a missing name.
  if (!has_exactly(release, RECORD_MEMBERS) || !release.at("schema").is_number() || release.at("schema") != 1) {
    throw InvalidInput("Unsupported release metadata");
  }
  check_sequence(release, highest_sequence);
  check_expiry(release, now.value_or(std::chrono::system_clock::now()));
  if (release.at("platform") != Json(std::string(platform))) throw InvalidInput("Release is for another platform");
  check_package_origin(release, origin);
  // These three calls are made for their exceptions. is_eligible stops at its first false
  // condition and might not read the rollout percentage, so a bad value would otherwise pass
  // unnoticed.
  package_digest(release);
  package_size(release);
  rollout_percent(release);
  return {release, is_eligible(release, current, device_id)};
}

// Digest and size are validated in the initialisers, before the folder or the temporary is
// created, so a bad record leaves nothing on disk.
PackageStager::PackageStager(const Json& release, const fs::path& root)
    : root_(root), digest_(package_digest(release)), size_(package_size(release)) {
  create_private_folders(root_);
  // The temporary lies in the same folder as the final package, so publishing it is a rename
  // within one directory.
  temporary_ = root_ / (DOWNLOAD_PREFIX + random_hex(16));
  file_ = create_exclusive(temporary_, 0600);
}

PackageStager::~PackageStager() {
  std::error_code ignored;  // nothing useful can be done about a temporary that will not go
  if (!published_) fs::remove(temporary_, ignored);
}

// With a signed size of 10 and 10 bytes received it still asks for 1: an empty answer means a
// clean end, one byte makes feed() throw. The clamp to 0 keeps an overrun from wrapping round in
// the unsigned conversion.
std::size_t PackageStager::wanted() const {
  const auto left = static_cast<std::size_t>(std::max<std::int64_t>(size_ - received_, 0));
  return std::min(PACKAGE_BLOCK, left + 1);
}

void PackageStager::feed(BytesView block) {
  // Counting comes before writing, so a block that overruns the size reaches neither the file nor
  // the hash. The count stays too high afterwards, so finish() would fail as well.
  received_ += static_cast<std::int64_t>(block.size());
  if (received_ > size_) throw InvalidInput("Package exceeds signed size");
  file_.write_all(block);
  hash_.update(block);
}

fs::path PackageStager::finish() {
  // Content is synced before the rename, so the final name does not appear ahead of the data it
  // stands for. The file is closed first because Windows can refuse to rename an open one. This
  // can run once per stager, as it also ends the hash.
  file_.sync();
  file_.close();
  if (received_ != size_ || hash_.finish_hex() != digest_) {
    throw InvalidInput("Downloaded package failed verification");
  }
  const fs::path package = root_ / (digest_ + PACKAGE_SUFFIX);
  publish_rename(temporary_, package);
  // Set after the rename has succeeded; if verification or the rename throws, the destructor still
  // removes the temporary.
  published_ = true;
  return package;
}

fs::path stage_stream(const ByteStream& stream, const Json& release, const fs::path& root) {
  PackageStager stager(release, root);
  for (Bytes block = stream(stager.wanted()); !block.empty(); block = stream(stager.wanted())) {
    stager.feed(block);
  }
  return stager.finish();
}

void NoRedirect::check(long status, const std::string& location) {
  // A reply is filled in just to apply HttpReply's own redirect rule. A redirect status without a
  // location passes here and is caught by the success test in require_success.
  HttpReply reply;
  reply.status = status;
  reply.location = location;
  if (reply.is_redirect()) throw InvalidInput("Update redirects are not allowed");
}

// Members are initialised in the order the class declares them, so origin_ and state_path_ can
// read url_ and root_, which are already set. The parameters themselves have been moved from by
// then.
UpdateChecker::UpdateChecker(fs::path root, std::string url, Bytes public_key, std::string current,
                             std::string device_id, UpdateTransport transport)
    : root_(std::move(root)), url_(std::move(url)), key_(std::move(public_key)), current_(std::move(current)),
      device_id_(std::move(device_id)), origin_(https_origin(url_)), opener_(std::move(transport)),
      state_path_(root_ / "release-state.json") {}

Json UpdateChecker::read_state() const {
  // No file means a first check, with a floor of 0. A file holding something other than an object
  // stops the check instead, since starting afresh would forget the highest sequence.
  if (!fs::exists(state_path_)) return Json::object();
  Json state = parse_json(read_file(state_path_));
  if (!state.is_object()) throw InvalidInput("The release state file does not hold a JSON object");
  return state;
}

Json UpdateChecker::check() {
  Json state = read_state();
  std::int64_t floor = 0;
  if (state.contains("highest_sequence")) {
    const auto stored = whole_number(state["highest_sequence"]);
    if (!stored) throw InvalidInput("The release state file holds an invalid sequence");
    floor = *stored;
  }
  const Json envelope = fetch_envelope();
  const VerifiedRelease verified =
      verify_release(envelope, key_, current_, floor, device_id_, origin_, std::chrono::system_clock::now());
  const Json& release = verified.record;
  const std::string digest = release_digest(release);
  // With sequence 7 stored, another 7 must carry the same record digest. A state that has a
  // sequence but no digest yields null here, which equals no digest and is refused too.
  const bool seen_sequence = state.contains("highest_sequence") && floor == whole_number(release.at("sequence"));
  if (seen_sequence && state.value("release_digest", Json()) != Json(digest)) {
    throw InvalidInput("Release sequence was reused with different content");
  }
  state["highest_sequence"] = release.at("sequence");
  state["release_digest"] = digest;
  state["checked_at"] = now_timestamp();
  // Saved before eligibility and download are considered, so the raised floor survives a failed
  // download or a device outside the rollout. The next check meets the same sequence and digest,
  // passes, and tries the download again.
  save_json(state_path_, state);

  if (!verified.eligible) return Json{{"status", "no_eligible_update"}, {"version", release.at("version")}};
  if (!staged_package_matches(release)) download_package(release);
  // Written last, once the package is in place under its digest. It keeps the whole envelope, so
  // the signature stays with the record.
  save_json(root_ / "pending-release.json", envelope);
  return Json{{"status", "verified_download_pending_installer"}, {"version", release.at("version")}};
}

// The file name alone proves nothing about the content, so the file is hashed again. A mismatch or
// an unreadable status returns false, and check() downloads the package anew over the old name.
bool UpdateChecker::staged_package_matches(const Json& release) const {
  const fs::path package = root_ / (package_digest(release) + PACKAGE_SUFFIX);
  std::error_code ignored;
  if (!fs::is_regular_file(package, ignored)) return false;
  return file_sha256_hex(package) == package_digest(release);
}

HttpClientOptions UpdateChecker::traffic_options(std::chrono::milliseconds timeout, std::size_t max_body) const {
  HttpClientOptions options;
  options.timeout = timeout;
  options.max_body = max_body;
  options.trust = HttpTrust::system_roots;
  options.use_system_proxy = true;
  options.connect_to = opener_.connect_to;
  return options;
}

Json UpdateChecker::fetch_envelope() const {
  const HttpClient client(traffic_options(ENVELOPE_TIMEOUT, MAX_ENVELOPE));
  HttpExchange exchange;
  exchange.url = url_;
  exchange.headers = {{"Accept", "application/json"}};
  const HttpReply reply = client.send(exchange);
  require_success(reply);
  // Tested before parsing, so an oversized answer is reported as such and not as malformed JSON.
  if (reply.body_exceeded) throw InvalidInput("Release metadata too large");
  return parse_json(reply.body);
}

void UpdateChecker::download_package(const Json& release) const {
  const std::int64_t size = package_size(release);
  const HttpClient client(traffic_options(PACKAGE_TIMEOUT, static_cast<std::size_t>(size)));
  // Declared before the exchange, whose sink refers to it. The signed size also serves as the
  // client's body limit.
  PackageStager stager(release, root_);
  HttpExchange exchange;
  exchange.url = release.at("url").get<std::string>();
  exchange.body_sink = [&stager](BytesView block) { stager.feed(block); };
  const HttpReply reply = client.send(exchange);
  // The status is judged before finish(), so the body of an error reply cannot be published; the
  // stager's destructor removes what had arrived.
  require_success(reply);
  stager.finish();
}

}  // namespace zelvo
