/*
 * Turns a recovery kit file into a working vault and back, and supplies the vault's encryption and
 * its storage of single objects. Loading runs from raw bytes through encoding detection and
 * conversion to UTF-8, then JSON parsing and one reader per member, and ends in the constructor.
 * Creating a vault ends there too, so the checks on key, peers and contribution hold for both
 * routes. Encrypting and decrypting share one layout, the nonce in front of the sealed data.
 * Placing or fetching one object builds a short-lived Overlap and blocks on its result.
 */
#include "vault/vault.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "vault/overlap.h"

namespace zelvo {

namespace {

constexpr std::string_view MANIFEST_CONTEXT_PREFIX = "manifest/v1/";

// How a kit's text is encoded, as told by its first bytes.
struct TextEncoding {
  std::size_t unit = 1;  // bytes per code unit: 1, 2 or 4
  bool big_endian = false;
  std::size_t bom = 0;  // bytes of byte-order mark to skip
};

// A byte-order mark decides; without one, JSON's first two characters are ASCII, so the
// pattern of zero bytes among the first four tells UTF-16 from UTF-32 and the byte order.
TextEncoding detect_encoding(BytesView data) {
  using namespace std::string_view_literals;
  // The four-byte marks must be tried before the two-byte ones: FF FE 00 00 also begins with FF FE
  // and would otherwise pass for little-endian UTF-16. The sv suffix keeps the embedded zero
  // bytes, at which a plain C string would end.
  if (data.starts_with("\x00\x00\xFE\xFF"sv)) return {4, true, 4};
  if (data.starts_with("\xFF\xFE\x00\x00"sv)) return {4, false, 4};
  if (data.starts_with("\xFE\xFF"sv)) return {2, true, 2};
  if (data.starts_with("\xFF\xFE"sv)) return {2, false, 2};
  if (data.starts_with("\xEF\xBB\xBF"sv)) return {1, false, 3};
  if (data.size() >= 4) {
    if (data[0] == '\0') {
      // The opening {" is 00 7B 00 22 in big-endian UTF-16 but 00 00 00 7B in UTF-32, so the
      // second byte settles it.
      bool utf16 = data[1] != '\0';
      return utf16 ? TextEncoding{2, true, 0} : TextEncoding{4, true, 0};
    }
    if (data[1] == '\0') {
      // In little-endian UTF-16 {" is 7B 00 22 00, while UTF-32 gives 7B 00 00 00. Either byte of
      // the second unit being set is enough for UTF-16.
      bool utf16 = data[2] != '\0' || data[3] != '\0';
      return utf16 ? TextEncoding{2, false, 0} : TextEncoding{4, false, 0};
    }
  } else if (data.size() == 2) {
    // Two bytes can hold a single UTF-16 character, such as the digit 7 as 00 37. Other short
    // inputs fall through to the default of one-byte units.
    if (data[0] == '\0') return {2, true, 0};
    if (data[1] == '\0') return {2, false, 0};
  }
  return {};
}

[[noreturn]] void refuse_kit() { throw InvalidInput("Unsupported recovery kit"); }

std::uint32_t read_unit(BytesView data, std::size_t offset, const TextEncoding& encoding) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < encoding.unit; ++i) {
    // Bytes are taken from the most significant down, whichever end they are stored from: 3D D8 in
    // little-endian order is read as D8, then 3D, giving 0xD83D. The caller must make sure that a
    // whole unit lies at offset.
    std::size_t index = encoding.big_endian ? i : encoding.unit - 1 - i;
    value = (value << 8) | static_cast<unsigned char>(data[offset + index]);
  }
  return value;
}

bool is_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Code points of UTF-16 or UTF-32 text; malformed text is not a kit.
icu::UnicodeString decode_wide(BytesView data, const TextEncoding& encoding) {
  // Whole units only, so that read_unit never runs past the end.
  if (data.size() % encoding.unit != 0) refuse_kit();
  icu::UnicodeString text;
  for (std::size_t offset = 0; offset < data.size(); offset += encoding.unit) {
    std::uint32_t unit = read_unit(data, offset, encoding);
    if (encoding.unit == 2 && is_high_surrogate(unit)) {
      // Steps onto the second half of the pair; the loop's own increment then moves past it.
      offset += 2;
      if (offset >= data.size()) refuse_kit();
      std::uint32_t low = read_unit(data, offset, encoding);
      if (!is_low_surrogate(low)) refuse_kit();
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (is_surrogate(unit) || unit > 0x10FFFF) {
      refuse_kit();
    }
    text.append(static_cast<UChar32>(unit));
  }
  return text;
}

std::string kit_text_as_utf8(BytesView data) {
  TextEncoding encoding = detect_encoding(data);
  BytesView body = data.substr(encoding.bom);
  if (encoding.unit == 1) return std::string(body);
  std::string utf8;
  decode_wide(body, encoding).toUTF8String(utf8);
  return utf8;
}

// The result points into kit, so kit must outlive it. An absent member is told apart from one of
// the wrong type, which the callers refuse with InvalidInput.
const Json& required_member(const Json& kit, const char* name) {
  auto member = kit.find(name);
  if (member == kit.end()) throw MissingField(name);
  return *member;
}

// Only the type is checked here; the constructor rejects a key of the wrong length.
Bytes kit_key(const Json& kit) {
  const Json& key = required_member(kit, "key");
  if (!key.is_string()) throw InvalidInput("Invalid vault configuration");
  return base64_decode(key.get_ref<const std::string&>());
}

std::vector<ClientPtr> kit_peers(const Json& kit) {
  const Json& descriptors = required_member(kit, "peers");
  if (!descriptors.is_array()) refuse_kit();
  std::vector<ClientPtr> peers;
  for (const Json& descriptor : descriptors) peers.push_back(Client::from_descriptor(descriptor));
  return peers;
}

std::int64_t kit_contribution(const Json& kit) {
  std::optional<std::int64_t> contribution =
      whole_number(required_member(kit, "contribution_bytes"));
  if (!contribution) throw InvalidInput("Invalid vault configuration");
  return *contribution;
}

// Two passes catch two mistakes: one device listed under two addresses, and two ids that share an
// address. Every pointer is dereferenced, so nulls must be ruled out first.
void check_distinct_peers(const std::vector<ClientPtr>& peers) {
  std::set<std::string> ids;
  for (const ClientPtr& peer : peers) {
    if (!ids.insert(peer->id()).second) throw InvalidInput("Each peer must be a distinct device");
  }
  std::set<std::string> urls;
  for (const ClientPtr& peer : peers) {
    if (!urls.insert(peer->url()).second) throw InvalidInput("Peer endpoints must be distinct");
  }
}

// The parser's text says where the kit breaks but not which file; it may quote raw bytes.
Json parse_kit(const std::filesystem::path& kit_path, const std::string& text) {
  try {
    return parse_json(text);
  } catch (const InvalidInput& error) {
    throw InvalidInput(valid_utf8("Recovery kit " + kit_path.string() + " is not valid JSON: " +
                                  error.what()));
  }
}

}  // namespace

std::string manifest_context(std::string_view snapshot_id) {
  return std::string(MANIFEST_CONTEXT_PREFIX) + std::string(snapshot_id);
}

Bytes encode(const Json& value) { return write_json(value, JsonForm::canonical); }

void save_private(const std::filesystem::path& path, const Json& value) {
  // Encoding comes before the file is created, so a value that fails to encode leaves no empty
  // file behind.
  Bytes content = encode(value);
  if (path.has_parent_path()) create_private_folders(path.parent_path());
  File file = create_exclusive(path, 0600);
  file.write_all(content);
  file.sync();
  file.close();
}

std::int64_t allocation(std::int64_t free_bytes, std::int64_t percentage,
                        std::int64_t reserve_bytes) {
  if (percentage <= 0 || percentage > 100 || free_bytes < 0 || reserve_bytes < 0) {
    throw InvalidInput("Invalid storage allocation");
  }
  // The product can exceed 64 bits for large volumes; the quotient never exceeds free_bytes.
  auto share = static_cast<std::int64_t>(static_cast<__int128>(free_bytes) * percentage / 100);
  // Both operands are non-negative, so the subtraction cannot overflow. With 1000 free, 50 percent
  // and a reserve of 700, the share is 500 but only 300 lies above the reserve, so 300 is
  // returned; a reserve larger than the free space gives 0.
  std::int64_t above_reserve = std::max<std::int64_t>(free_bytes - reserve_bytes, 0);
  return std::min(share, above_reserve);
}

Vault::Vault(Bytes key, std::vector<ClientPtr> peers, std::int64_t contribution_bytes) {
  // True for an empty list as well, so a vault without peers can be built.
  bool peers_present = std::all_of(peers.begin(), peers.end(),
                                   [](const ClientPtr& peer) { return peer != nullptr; });
  if (key.size() != AES_KEY_BYTES || contribution_bytes < 0 || !peers_present) {
    throw InvalidInput("Invalid vault configuration");
  }
  check_distinct_peers(peers);
  key_ = std::move(key);
  peers_ = std::move(peers);
  contribution_ = contribution_bytes;
}

Vault Vault::create(std::vector<ClientPtr> peers, std::int64_t contribution_bytes) {
  return Vault(random_bytes(AES_KEY_BYTES), std::move(peers), contribution_bytes);
}

Vault Vault::load(const std::filesystem::path& kit_path) {
  Json kit = parse_kit(kit_path, kit_text_as_utf8(read_file(kit_path)));
  if (!kit.is_object()) refuse_kit();
  auto format = kit.find("format");
  // The type test must precede get_ref, which throws the JSON library's own error on a value that
  // is not a string.
  if (format == kit.end() || !format->is_string() ||
      format->get_ref<const std::string&>() != KIT_FORMAT)
    refuse_kit();
  // Separate statements fix the order of the checks, so a kit with several bad members reports the
  // key first; function arguments have no such fixed order.
  Bytes key = kit_key(kit);
  std::vector<ClientPtr> peers = kit_peers(kit);
  std::int64_t contribution = kit_contribution(kit);
  return Vault(std::move(key), std::move(peers), contribution);
}

std::string Vault::identity() const {
  // The prefix makes this digest differ from a plain SHA-256 of the key.
  Bytes tagged = "zelvo-vault-identity:";
  tagged.append(key_);
  return sha256_hex(tagged);
}

void Vault::use_index(std::shared_ptr<PlacementIndex> index, bool reread) {
  index_ = std::move(index);
  reread_ = reread;
}

Json Vault::recovery_kit() const {
  Json descriptors = Json::array();
  for (const ClientPtr& peer : peers_) descriptors.push_back(peer->describe());
  // Vault::load reads these same four members by name, so the two must change together. The kit
  // holds the key itself, hence the owner-only file of save_private.
  return Json{{"format", std::string(KIT_FORMAT)},
              {"key", base64_encode(key_)},
              {"peers", std::move(descriptors)},
              {"contribution_bytes", contribution_}};
}

void Vault::export_kit(const std::filesystem::path& path) const {
  save_private(path, recovery_kit());
}

Bytes Vault::encrypt(BytesView plaintext, std::string_view context) const {
  // GCM must not see a nonce twice under one key, so each call draws a new one. It is stored in
  // front because decrypt needs it.
  Bytes nonce = random_bytes(GCM_NONCE_BYTES);
  return nonce + aes_gcm_seal(key_, nonce, plaintext, context);
}

Bytes Vault::decrypt(BytesView payload, std::string_view context) const {
  // Guards the two slices below. The context must equal the one given to encrypt, or
  // authentication fails.
  if (payload.size() < GCM_NONCE_BYTES) throw InvalidInput("Encrypted object is too short");
  return aes_gcm_open(key_, payload.substr(0, GCM_NONCE_BYTES), payload.substr(GCM_NONCE_BYTES),
                      context);
}

std::vector<std::string> Vault::replicate(std::string_view kind, std::string_view object_id,
                                          BytesView payload) {
  Overlap overlap(*this);
  // The payload is copied into a shared buffer, so the overlapping requests do not depend on the
  // caller's view. Waiting on get also passes on any exception from the placement.
  return overlap
      .place(std::string(kind), std::string(object_id), std::make_shared<const Bytes>(payload))
      .get();
}

Bytes Vault::fetch(std::string_view kind, std::string_view object_id, std::string_view context,
                   const std::vector<std::string>& recorded) {
  Overlap overlap(*this);
  // A lone object may take the whole byte budget, whatever its size.
  return overlap
      .fetch(std::string(kind), std::string(object_id), std::string(context),
             static_cast<std::size_t>(MAX_OBJECT), recorded)
      .get()
      .plaintext;
}

}  // namespace zelvo
