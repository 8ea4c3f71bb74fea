/*
 * Exercises the vault from sealing bytes up to storing and fetching them across peers. The crypto,
 * allocation, construction and kit tests run without a live peer, using clients that are built but
 * not contacted. The replication and fetch tests run against PeerFixture and look into or write to
 * its stores directly, so a result is checked without relying on the vault's own report. Expected
 * placement is recomputed here from SHA-256 digests. Where the kind or wording of a refusal
 * matters, the call goes through outcome_of, which turns an Error into comparable text.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/utf8.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace zelvo::testing {
namespace {

// Well-formed ids that are not the digest of any payload used here. Snapshots may be stored under
// such ids, while chunks are stored under the hash of their sealed bytes.
const std::string SNAPSHOT_A(64, 'a');
const std::string SNAPSHOT_B(64, 'b');

// Different digits give distinct ids of valid length, and repeating a digit gives a deliberate
// duplicate.
std::string fake_id(char digit) { return std::string(64, digit); }

// Port and id vary independently, so a case can make two clients collide on the address, the id or
// both. Constructing one needs no listening peer.
ClientPtr fake_client(int port, char id_digit) {
  return std::make_shared<Client>("http://127.0.0.1:" + std::to_string(port), std::string(32, 't'),
                                  fake_id(id_digit));
}

// The order of indices becomes the configured order of the vault, which fetch follows and
// replicate must ignore.
std::vector<ClientPtr> clients(const PeerFixture& peers, const std::vector<std::size_t>& order) {
  std::vector<ClientPtr> result;
  for (std::size_t i : order) result.push_back(Client::from_descriptor(peers.descriptor(i)));
  return result;
}

// The expected placement order of peer ids: hex digests compare as text exactly as the
// digests compare as unsigned bytes.
std::vector<std::string> expected_order(const std::string& object_id,
                                        const std::vector<std::string>& peer_ids) {
  // The map does the sorting: it iterates in ascending digest order. The digest covers the object
  // id followed by the peer id, so each object gets its own ranking of the same peers.
  std::map<std::string, std::string> by_digest;
  for (const std::string& id : peer_ids) by_digest[sha256_hex(object_id + id)] = id;
  std::vector<std::string> order;
  for (const auto& [digest, id] : by_digest) order.push_back(id);
  return order;
}

// Translates the ranking from peer ids back to fixture indices, which take_offline and store
// expect. A result of {2, 0, 1} means that peer 2 should be tried first.
std::vector<std::size_t> expected_ranking(const PeerFixture& peers, const std::string& object_id) {
  std::map<std::string, std::size_t> index_of;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    index_of[peers.store(i).id()] = i;
    ids.push_back(peers.store(i).id());
  }
  std::vector<std::size_t> ranking;
  for (const std::string& id : expected_order(object_id, ids)) ranking.push_back(index_of[id]);
  return ranking;
}

// Keeps the order given, because replicate's result is compared element by element and its order
// counts.
std::vector<std::string> ids_of(const PeerFixture& peers, const std::vector<std::size_t>& indices) {
  std::vector<std::string> ids;
  for (std::size_t i : indices) ids.push_back(peers.store(i).id());
  return ids;
}

// Looks at the file in the peer's store, not through a client, so the answer does not depend on
// what the peer reports. It proves presence, not content.
bool holds(const PeerFixture& peers, std::size_t i, std::string_view kind, const std::string& id) {
  return fs::exists(peers.store(i).path(kind, id));
}

struct Outcome {
  std::string kind;  // empty when the call succeeded
  std::string message;
};

// Catches Error and its subclasses; any other exception escapes and fails the test. Success gives
// two empty strings, so accepted and refused cases can share one comparison.
Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return {error.kind(), error.what()};
  }
  return {};
}

// ---------------------------------------------------------------- encryption

TEST(VaultCrypto, EmptyPlaintextIsTheSmallestObjectAndBoundToItsContext) {
  // Sealing needs the key alone, so a vault without peers will do.
  Vault vault = Vault::create({}, 0);
  Bytes sealed = vault.encrypt("", CHUNK_CONTEXT);
  // 12 bytes of nonce, no ciphertext and 16 bytes of tag make 28, so any shorter payload cannot be
  // genuine.
  EXPECT_EQ(sealed.size(), 28u);
  EXPECT_EQ(vault.decrypt(sealed, CHUNK_CONTEXT), "");
  EXPECT_THROW(vault.decrypt(sealed, manifest_context(SNAPSHOT_A)), AuthenticationFailure);
}

TEST(VaultCrypto, FramingIsNonceCiphertextTagWithAFreshNonce) {
  Vault vault = Vault::create({}, 0);
  Bytes plaintext = "eleven byte";
  Bytes first = vault.encrypt(plaintext, CHUNK_CONTEXT);
  Bytes second = vault.encrypt(plaintext, CHUNK_CONTEXT);
  ASSERT_EQ(first.size(), plaintext.size() + 28);
  // The same plaintext sealed twice must not reuse a nonce: under AES-GCM a repeated nonce with
  // one key leaks information about the plaintexts and undermines the tag.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  // Opens the payload with the bare primitive instead of decrypt. This pins the stored layout
  // itself; a matching change to both encrypt and decrypt would pass a round trip but make
  // existing backups unreadable.
  EXPECT_EQ(aes_gcm_open(vault.key(), first.substr(0, 12), first.substr(12), CHUNK_CONTEXT),
            plaintext);
}

TEST(VaultCrypto, ManifestAuthenticatesOnlyUnderItsOwnSnapshotId) {
  EXPECT_EQ(manifest_context(SNAPSHOT_A), "manifest/v1/" + SNAPSHOT_A);
  // The prefix takes 12 characters and the id 64, giving 76.
  EXPECT_EQ(manifest_context(SNAPSHOT_A).size(), 76u);
  Vault vault = Vault::create({}, 0);
  Bytes sealed = vault.encrypt("{}", manifest_context(SNAPSHOT_A));
  EXPECT_EQ(vault.decrypt(sealed, manifest_context(SNAPSHOT_A)), "{}");
  // The id is part of the authenticated data, so a peer cannot pass off one snapshot's manifest as
  // another's.
  EXPECT_THROW(vault.decrypt(sealed, manifest_context(SNAPSHOT_B)), AuthenticationFailure);
}

TEST(VaultCrypto, RefusesAlteredShortOrForeignPayloads) {
  Vault vault = Vault::create({}, 0);
  Vault other = Vault::create({}, 0);
  Bytes sealed = vault.encrypt("content", CHUNK_CONTEXT);
  Bytes altered = sealed;
  // Index 14 lies past the 12-byte nonce and inside the 7 bytes of ciphertext, which occupy
  // indices 12 to 18. One flipped bit there must break the tag check.
  altered[14] ^= 0x01;
  EXPECT_THROW(vault.decrypt(altered, CHUNK_CONTEXT), AuthenticationFailure);
  EXPECT_THROW(other.decrypt(sealed, CHUNK_CONTEXT), AuthenticationFailure);
  // Eleven bytes cannot even hold the nonce, so this is refused as malformed input and not as a
  // failed authentication.
  EXPECT_THROW(vault.decrypt(sealed.substr(0, 11), CHUNK_CONTEXT), InvalidInput);
}

// ---------------------------------------------------------------- allocation

TEST(VaultAllocation, TakesTheShareWithinTheReserve) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t free, percentage, reserve, expected;
  };
  // The expected value is the smaller of the percentage of free space and the space left above the
  // reserve, and not below zero. With 1.5 GiB free, 100 percent and a 1 GiB reserve, the share
  // would be 1.5 GiB but only 0.5 GiB lies above the reserve. With 199 bytes at 1 percent, 1.99
  // becomes 1.
  const Case cases[] = {
      {100 * GiB, 10, GiB, 10 * GiB},
      {3 * GiB / 2, 100, GiB, GiB / 2},
      {GiB / 2, 50, GiB, 0},
      {GiB, 50, GiB, 0},
      {0, 100, 0, 0},
      {199, 1, 0, 1},  // rounded down
      {max, 100, 0, max},
      {max, 50, 0, max / 2},  // the product needs more than 64 bits
      {max, 99, 0, static_cast<std::int64_t>(static_cast<__int128>(max) * 99 / 100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allocation(c.free, c.percentage, c.reserve), c.expected)
        << c.free << " " << c.percentage << " " << c.reserve;
  }
}

TEST(VaultAllocation, RefusesOutOfRangeArguments) {
  struct Case {
    std::int64_t free, percentage, reserve;
  };
  // 0 and 101 sit just outside the accepted percentages 1 to 100. Free space and reserve may be
  // zero, as the previous test shows, but not negative.
  const Case cases[] = {{GiB, 0, 0}, {GiB, 101, 0}, {GiB, -5, 0}, {-1, 10, 0}, {GiB, 10, -1}};
  for (const Case& c : cases) {
    Outcome outcome = outcome_of([&] { allocation(c.free, c.percentage, c.reserve); });
    EXPECT_EQ(outcome.kind, "InvalidInput") << c.free << " " << c.percentage << " " << c.reserve;
    EXPECT_EQ(outcome.message, "Invalid storage allocation");
  }
}

// ---------------------------------------------------------------- construction

TEST(VaultConstruction, ChecksKeyPeersAndContributionInOrder) {
  const Bytes key(32, 'k');
  struct Case {
    const char* label;
    Bytes key;
    std::vector<ClientPtr> peers;
    std::int64_t contribution;
    std::string message;  // empty: accepted
  };
  // The cases with two faults fix the order of the checks. A short key with duplicate ids reports
  // the configuration, so the key is checked before the peers; peers sharing both id and url
  // report the device, so ids are checked before urls.
  const std::vector<Case> cases = {
      {"no peers", key, {}, 0, ""},
      {"distinct", key, {fake_client(1001, '1'), fake_client(1002, '2')}, 5, ""},
      {"short key", Bytes(31, 'k'), {}, 0, "Invalid vault configuration"},
      {"long key", Bytes(33, 'k'), {}, 0, "Invalid vault configuration"},
      {"negative contribution", key, {}, -1, "Invalid vault configuration"},
      {"null peer", key, {nullptr}, 0, "Invalid vault configuration"},
      {"same id",
       key,
       {fake_client(1001, '1'), fake_client(1002, '1')},
       0,
       "Each peer must be a distinct device"},
      {"same url",
       key,
       {fake_client(1001, '1'), fake_client(1001, '2')},
       0,
       "Peer endpoints must be distinct"},
      {"same id and url",
       key,
       {fake_client(1001, '1'), fake_client(1001, '1')},
       0,
       "Each peer must be a distinct device"},
      {"short key and same id",
       Bytes(31, 'k'),
       {fake_client(1001, '1'), fake_client(1002, '1')},
       0,
       "Invalid vault configuration"},
  };
  for (const Case& c : cases) {
    Outcome outcome = outcome_of([&] { Vault(c.key, c.peers, c.contribution); });
    EXPECT_EQ(outcome.message, c.message) << c.label;
    // Each refusal here is InvalidInput, so the expected kind follows from whether a message is
    // expected.
    EXPECT_EQ(outcome.kind, c.message.empty() ? "" : "InvalidInput") << c.label;
  }
}

TEST(VaultConstruction, CreateDrawsANewKeyEachTime) {
  Vault first = Vault::create({fake_client(1001, '1')}, 7);
  Vault second = Vault::create({fake_client(1001, '1')}, 7);
  EXPECT_EQ(first.key().size(), 32u);
  // Peers and contribution are identical in both vaults, so a difference can come from the key
  // draw alone.
  EXPECT_NE(first.key(), second.key());
  EXPECT_EQ(first.contribution(), 7);
  EXPECT_THROW(Vault::create({}, -1), InvalidInput);
}

// ---------------------------------------------------------------- recovery kit

Json valid_kit() {
  // The accepted baseline from which the refusal cases each depart. Two peers are enough to load a
  // kit, although replicate needs three copies.
  return Json{{"format", "zelvo-backup-recovery-v1"},
              {"key", base64_encode(Bytes(32, 'k'))},
              {"peers", Json::array({fake_client(1001, '1')->describe(),
                                     fake_client(1002, '2')->describe()})},
              {"contribution_bytes", 4096}};
}

// Takes the kit by value, so the shared baseline stays intact for the next case.
Json without(Json kit, std::initializer_list<const char*> members) {
  for (const char* member : members) kit.erase(member);
  return kit;
}

// Replaces the member or adds it if absent, again on a copy. It also serves to add an unknown
// member to a peer descriptor.
Json with(Json kit, const char* member, Json value) {
  kit[member] = std::move(value);
  return kit;
}

TEST(VaultKit, ExportedKitLoadsAsTheSameVault) {
  TempDir dir;
  // The peers are listed as 3, 1, 2 so that a loader that sorted them would be caught, and the
  // contribution is too large for 32 bits.
  Vault vault = Vault::create(
      {fake_client(1003, '3'), fake_client(1001, '1'), fake_client(1002, '2')}, 123456789012345);
  // Neither parent folder exists yet, so export_kit has to create them.
  fs::path kit = dir / "nested" / "folder" / "kit.json";
  vault.export_kit(kit);

  Vault loaded = Vault::load(kit);
  EXPECT_EQ(loaded.key(), vault.key());
  EXPECT_EQ(loaded.contribution(), vault.contribution());
  // Must stop the test on a mismatch, because the loop below indexes three peers.
  ASSERT_EQ(loaded.peers().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded.peers()[i]->describe(), vault.peers()[i]->describe()) << i;
  }
}

TEST(VaultKit, ExportWritesCanonicalJsonToAnOwnerOnlyFile) {
  TempDir dir;
  Vault vault = Vault::create({fake_client(1001, '1')}, 10);
  fs::path kit = dir / "kit.json";
  vault.export_kit(kit);

  // Members come in alphabetical order with no whitespace, at both levels. The comparison is byte
  // for byte, so a change in formatting fails here even if the JSON means the same.
  std::string expected =
      "{\"contribution_bytes\":10,\"format\":\"zelvo-backup-recovery-v1\","
      "\"key\":\"" +
      base64_encode(vault.key()) +
      "\",\"peers\":[{"
      "\"peer_id\":\"" +
      fake_id('1') + "\",\"token\":\"" + std::string(32, 't') +
      "\",\"url\":\"http://127.0.0.1:1001\"}]}";
  EXPECT_EQ(read_text(kit), expected);
#ifndef _WIN32  // Windows keeps no permission bits
  // The kit holds the vault key and the peer tokens in readable form, so no other user may have
  // access.
  EXPECT_EQ(mode_of(kit), 0600u);
#endif
}

TEST(VaultKit, ExportNeverReplacesAnExistingFile) {
  TempDir dir;
  fs::path kit = dir / "kit.json";
  write_text(kit, "precious");
  Vault vault = Vault::create({}, 0);
  EXPECT_THROW(vault.export_kit(kit), AlreadyExists);
  EXPECT_EQ(read_text(kit), "precious");
  // The lower-level writer must refuse as well, so the protection does not hang on a check made in
  // export_kit alone.
  EXPECT_THROW(save_private(kit, Json::object()), AlreadyExists);
  EXPECT_EQ(read_text(kit), "precious");
}

TEST(VaultKit, RefusesKitsWithTheirMessages) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string text;
    std::string kind;
    std::string message;  // empty: any message of that kind
  };
  const Json kit = valid_kit();
  // Indented text differs from the canonical form that export writes, so the loader must not
  // depend on exact formatting.
  auto text = [](const Json& value) { return write_json(value, JsonForm::indented); };
  // The missing-member cases show the reading order: key, then peers, then contribution, with the
  // first absent one named. 32 bytes encode to 44 base64 characters ending in one padding sign, so
  // keeping 43 removes just the padding. The largest contribution is 2^64 - 1, which fits an
  // unsigned 64-bit number but not the signed one the vault uses.
  const std::vector<Case> cases = {
      {"managed format", text(with(kit, "format", "zelvo-backup-managed-recovery-v1")),
       "InvalidInput", "Unsupported recovery kit"},
      {"no format", text(without(kit, {"format"})), "InvalidInput", "Unsupported recovery kit"},
      {"numeric format", text(with(kit, "format", 1)), "InvalidInput", "Unsupported recovery kit"},
      {"array", text(Json::array({kit})), "InvalidInput", "Unsupported recovery kit"},
      {"not json", "{\"format\": ", "InvalidInput", ""},
      // Two bytes with one zero are UTF-16 text: a number, not a kit.
      {"utf-16le number", std::string("7\0", 2), "InvalidInput", "Unsupported recovery kit"},
      {"utf-16be number",
       std::string("\0"
                   "7",
                   2),
       "InvalidInput", "Unsupported recovery kit"},
      {"short key", text(with(kit, "key", base64_encode(Bytes(31, 'k')))), "InvalidInput",
       "Invalid vault configuration"},
      {"bad base64 character",
       text(with(kit, "key", "!" + base64_encode(Bytes(32, 'k')).substr(1))), "InvalidInput", ""},
      {"base64 without padding",
       text(with(kit, "key", base64_encode(Bytes(32, 'k')).substr(0, 43))), "InvalidInput", ""},
      {"missing all", text(without(kit, {"key", "peers", "contribution_bytes"})), "MissingField",
       "'key'"},
      {"missing peers and contribution", text(without(kit, {"peers", "contribution_bytes"})),
       "MissingField", "'peers'"},
      {"missing contribution", text(without(kit, {"contribution_bytes"})), "MissingField",
       "'contribution_bytes'"},
      {"peers an object", text(with(kit, "peers", kit["peers"][0])), "InvalidInput", ""},
      {"descriptor with extra member",
       text(with(kit, "peers", Json::array({with(kit["peers"][0], "extra", 1)}))), "InvalidInput",
       ""},
      {"duplicate peer", text(with(kit, "peers", Json::array({kit["peers"][0], kit["peers"][0]}))),
       "InvalidInput", "Each peer must be a distinct device"},
      {"fractional contribution", text(with(kit, "contribution_bytes", 1.5)), "InvalidInput", ""},
      {"textual contribution", text(with(kit, "contribution_bytes", "10")), "InvalidInput", ""},
      {"boolean contribution", text(with(kit, "contribution_bytes", true)), "InvalidInput", ""},
      {"negative contribution", text(with(kit, "contribution_bytes", -1)), "InvalidInput",
       "Invalid vault configuration"},
      {"contribution beyond 64 bits", text(with(kit, "contribution_bytes", 18446744073709551615u)),
       "InvalidInput", "Invalid vault configuration"},
  };
  for (const Case& c : cases) {
    fs::path path = dir / (std::string(c.label) + ".json");
    write_text(path, c.text);
    Outcome outcome = outcome_of([&] { Vault::load(path); });
    EXPECT_EQ(outcome.kind, c.kind) << c.label;
    // Where no wording is given, the kind is still checked above.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message) << c.label;
    }
  }
  // A file that cannot be read is an I/O failure, distinct from a kit with bad content.
  EXPECT_THROW(Vault::load(dir / "absent.json"), IoError);
}

// The parser says where the text breaks; the message says which file, and stays valid
// UTF-8 for the JSON it travels in when the name or the quoted text is not.
TEST(VaultKit, TextThatIsNotJsonNamesTheKit) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string name;
    std::string text;
  };
  // In the second text, C3 announces a two-byte sequence but 28 cannot continue it, and FF never
  // occurs in UTF-8. The third puts such a byte in the file name, so the path in the message needs
  // repair too.
  const std::vector<Case> cases = {
      {"cut short", "kit.json", "{\"format\": "},
      {"raw bytes quoted by the parser", "kit.json", "{\"format\": \xC3\x28\xFF}"},
      {"a name that is not UTF-8", "kit-\xFF.json", "[1,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path path = dir / c.name;
    write_text(path, c.text);
    Outcome outcome = outcome_of([&] { Vault::load(path); });
    EXPECT_EQ(outcome.kind, "InvalidInput");
    // The path may hold the FF byte, so the expected prefix gets the same repair as the message.
    std::string prefix = valid_utf8("Recovery kit " + path.string() + " is not valid JSON: ");
    EXPECT_TRUE(outcome.message.starts_with(prefix)) << outcome.message;
    EXPECT_GT(outcome.message.size(), prefix.size()) << "the parser's text follows";
    // Repairing the message again must change nothing, which holds only if it was already valid
    // UTF-8.
    EXPECT_EQ(valid_utf8(outcome.message), outcome.message);
    fs::remove(path);
  }
}

// Encodes text of code points as UTF-16 or UTF-32 in either byte order.
std::string encode_wide(const std::u32string& text, int unit, bool big_endian, bool bom) {
  std::vector<std::uint32_t> units;
  // The mark passes through the same byte loop as the text, so it comes out in the chosen order:
  // FF FE for little-endian UTF-16 and FE FF for big-endian.
  if (bom) units.push_back(0xFEFF);
  for (char32_t c : text) {
    // UTF-16 needs two units above U+FFFF. For U+1D11E the offset is D11E: its upper bits give 34
    // and its lower ten give 11E, so the pair is D834 DD1E. UTF-32 holds the value in one unit.
    if (unit == 2 && c > 0xFFFF) {
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units.push_back(c);
    }
  }
  std::string out;
  for (std::uint32_t value : units) {
    for (int i = 0; i < unit; ++i) {
      // For two-byte units the shifts run 8, 0 in big-endian order and 0, 8 in little-endian
      // order.
      int shift = 8 * (big_endian ? unit - 1 - i : i);
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  return out;
}

TEST(VaultKit, RecognisesTheTextEncodingFromTheFirstBytes) {
  TempDir dir;
  std::string ascii = write_json(valid_kit(), JsonForm::wire);
  // An ignored member outside the BMP shows that surrogate pairs and wide units decode.
  std::u32string text(ascii.begin(), ascii.end() - 1);
  // The closing brace was left off above, so the member can be appended and the object closed
  // again. Widening byte by byte works because the kit is pure ASCII.
  text += U", \"note\": \"Z\u00fcrich \U0001D11E\"}";
  // Here the note goes in front, replacing the opening brace that substr(1) drops. Its escapes
  // spell the same two characters in UTF-8.
  std::string utf8 = "{\"note\": \"Z\xC3\xBCrich \xF0\x9D\x84\x9E\", " + ascii.substr(1);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // Without a mark, the zero bytes around the opening brace tell the encodings apart: 7B 00
  // against 00 7B, and 7B 00 00 00 against 00 00 00 7B. With one, UTF-32LE starts FF FE 00 00,
  // which also begins with the UTF-16LE mark, so the longer mark has to be tried first.
  const Case cases[] = {
      {"utf-8", utf8},
      {"utf-8 with bom", "\xEF\xBB\xBF" + utf8},
      {"utf-16le", encode_wide(text, 2, false, false)},
      {"utf-16be", encode_wide(text, 2, true, false)},
      {"utf-16le with bom", encode_wide(text, 2, false, true)},
      {"utf-16be with bom", encode_wide(text, 2, true, true)},
      {"utf-32le", encode_wide(text, 4, false, false)},
      {"utf-32be", encode_wide(text, 4, true, false)},
      {"utf-32le with bom", encode_wide(text, 4, false, true)},
      {"utf-32be with bom", encode_wide(text, 4, true, true)},
  };
  for (const Case& c : cases) {
    fs::path path = dir / (std::string(c.label) + ".json");
    write_text(path, c.bytes);
    Outcome outcome = outcome_of([&] {
      Vault vault = Vault::load(path);
      EXPECT_EQ(vault.key(), Bytes(32, 'k')) << c.label;
      EXPECT_EQ(vault.contribution(), 4096) << c.label;
      EXPECT_EQ(vault.peers().size(), 2u) << c.label;
    });
    EXPECT_EQ(outcome.kind, "") << c.label << ": " << outcome.message;
  }
}

// Each text is a valid kit but for one malformed unit inside an ignored member.
TEST(VaultKit, RefusesMalformedWideText) {
  TempDir dir;
  std::string ascii = write_json(valid_kit(), JsonForm::wire);
  std::u32string head(ascii.begin(), ascii.end() - 1);
  head += U", \"note\": \"";
  auto utf16 = [](const std::u32string& text) { return encode_wide(text, 2, false, false); };
  auto utf32 = [](const std::u32string& text) { return encode_wide(text, 4, false, false); };
  // The bad units are written as raw little-endian bytes with explicit lengths, since they contain
  // zeros that would end a C string. They read as D800 followed by a quote instead of a low
  // surrogate, DC00 in UTF-32, and 110000, one past the last code point.
  const std::string cases[] = {
      utf16(head + U"\"}") + "x",                                        // odd length
      utf16(head) + std::string("\x00\xD8", 2) + utf16(U"\"}"),          // lone surrogate
      utf32(head) + std::string("\x00\xDC\x00\x00", 4) + utf32(U"\"}"),  // surrogate
      utf32(head) + std::string("\x00\x00\x11\x00", 4) + utf32(U"\"}"),  // beyond U+10FFFF
  };
  fs::path path = dir / "kit.json";
  // The unspoiled text must load first; otherwise the refusals below could stem from the
  // surrounding kit and prove nothing about the bad unit.
  write_text(path, utf16(head + U"\"}"));
  ASSERT_NO_THROW(Vault::load(path));
  for (const std::string& bytes : cases) {
    write_text(path, bytes);
    EXPECT_THROW(Vault::load(path), InvalidInput);
  }
}

// ---------------------------------------------------------------- replication

struct StoredObject {
  std::string id;
  Bytes payload;
};

// The id is the hash of the sealed bytes, not of the plaintext. Sealing the same text twice gives
// two ids, because the nonce differs, so a test must keep the returned object and not rebuild it.
StoredObject chunk_for(const Vault& vault, std::string_view plaintext) {
  Bytes payload = vault.encrypt(plaintext, CHUNK_CONTEXT);
  return {sha256_hex(payload), payload};
}

TEST(VaultReplicate, RankingIsTheSameWhateverTheConfiguredOrder) {
  PeerFixture peers(5);
  Vault forward(Bytes(32, 'k'), clients(peers, {0, 1, 2, 3, 4}), 0);
  Vault backward(Bytes(32, 'k'), clients(peers, {4, 3, 2, 1, 0}), 0);
  Vault shuffled(Bytes(32, 'k'), clients(peers, {2, 4, 0, 3, 1}), 0);
  for (const char* plaintext : {"one", "two", "three", "four"}) {
    StoredObject object = chunk_for(forward, plaintext);
    std::vector<std::size_t> ranking = expected_ranking(peers, object.id);
    std::vector<std::string> first_three = ids_of(peers, {ranking[0], ranking[1], ranking[2]});
    // This call makes the copies. The two after it find them already in place and must still
    // report the same three ids in the same order.
    EXPECT_EQ(forward.replicate("objects", object.id, object.payload), first_three);
    EXPECT_EQ(backward.replicate("objects", object.id, object.payload), first_three);
    EXPECT_EQ(shuffled.replicate("objects", object.id, object.payload), first_three);
    // Checked after all three calls, so a vault that placed a copy by its configured order would
    // have left one here.
    for (std::size_t i : {ranking[3], ranking[4]})
      EXPECT_FALSE(holds(peers, i, "objects", object.id));
  }
}

TEST(VaultReplicate, SkipsTheFirstRankedPeersWhenOffline) {
  PeerFixture peers(5);
  Vault vault = vault_on(peers, 0);
  StoredObject object = chunk_for(vault, "payload");
  std::vector<std::size_t> ranking = expected_ranking(peers, object.id);
  peers.take_offline(ranking[0]);
  peers.take_offline(ranking[1]);
  // Exactly three peers remain, so each must take a copy, and the ids still come back in ranking
  // order.
  EXPECT_EQ(vault.replicate("objects", object.id, object.payload),
            ids_of(peers, {ranking[2], ranking[3], ranking[4]}));
  for (std::size_t i : {ranking[2], ranking[3], ranking[4]}) {
    EXPECT_EQ(read_file(peers.store(i).path("objects", object.id)), object.payload);
  }
}

TEST(VaultReplicate, FailsWithFewerThanThreeCopiesAndKeepsThoseMade) {
  PeerFixture peers(5);
  Vault vault = vault_on(peers, 0);
  Bytes payload = vault.encrypt("{}", manifest_context(SNAPSHOT_A));
  std::vector<std::size_t> ranking = expected_ranking(peers, SNAPSHOT_A);
  // Leaves ranks 1 and 3 online, so replicate has to carry on past each failure and still ends one
  // copy short.
  for (std::size_t i : {ranking[0], ranking[2], ranking[4]}) peers.take_offline(i);

  Outcome outcome = outcome_of([&] { vault.replicate("snapshots", SNAPSHOT_A, payload); });
  EXPECT_EQ(outcome.kind, "PeerError");
  EXPECT_EQ(outcome.message, "Backup incomplete: three verified peer copies are required");
  // Copies already made are not rolled back when the call fails.
  EXPECT_TRUE(holds(peers, ranking[1], "snapshots", SNAPSHOT_A));
  EXPECT_TRUE(holds(peers, ranking[3], "snapshots", SNAPSHOT_A));
}

TEST(VaultReplicate, GivesNoCopyToAPeerReportingAnotherIdentity) {
  PeerFixture peers(4);
  std::vector<ClientPtr> configured = clients(peers, {0, 1, 2});
  // The fourth address answers with its own store id, not the one this client expects.
  configured.push_back(std::make_shared<Client>(peers.url(3), peers.token(3), fake_id('9')));
  Vault vault = Vault::create(configured, 0);
  for (const char* plaintext : {"one", "two", "three"}) {
    StoredObject object = chunk_for(vault, plaintext);
    // A peer's digest depends on its own id and the object's, so leaving out the fourth peer does
    // not change the order of the other three. Several plaintexts vary the ranking, and the three
    // real peers suffice for success each time.
    std::vector<std::string> real = expected_order(object.id, ids_of(peers, {0, 1, 2}));
    EXPECT_EQ(vault.replicate("objects", object.id, object.payload), real);
    EXPECT_FALSE(holds(peers, 3, "objects", object.id));
  }
}

// ---------------------------------------------------------------- fetching

TEST(VaultFetch, WalksThePeersInVaultOrder) {
  PeerFixture peers(3);
  Vault forward(Bytes(32, 'k'), clients(peers, {0, 1, 2}), 0);
  Vault backward(Bytes(32, 'k'), clients(peers, {2, 1, 0}), 0);
  // Three different authentic manifests under one id tell which peer answered.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // Writes straight into each store, because replicate would give all peers the same bytes. Both
    // vaults share one key, so backward can open what forward sealed.
    peers.store(i).put("snapshots", SNAPSHOT_A,
                       forward.encrypt("peer " + std::to_string(i), manifest_context(SNAPSHOT_A)));
  }
  // Fetching follows the configured order, unlike replicate, which ranks peers by digest.
  EXPECT_EQ(forward.fetch("snapshots", SNAPSHOT_A, manifest_context(SNAPSHOT_A)), "peer 0");
  EXPECT_EQ(backward.fetch("snapshots", SNAPSHOT_A, manifest_context(SNAPSHOT_A)), "peer 2");
}

TEST(VaultFetch, SkipsOfflineAndAlteredCopies) {
  PeerFixture peers(4);
  Vault vault = vault_on(peers, 0);
  StoredObject object = chunk_for(vault, "the content");
  for (std::size_t i = 0; i < peers.size(); ++i)
    peers.store(i).put("objects", object.id, object.payload);

  // From here the usable copies shrink step by step. With peer 0 offline and peer 1 altered, peer
  // 2 must answer.
  peers.take_offline(0);
  Bytes altered = object.payload;
  // The last byte belongs to the tag, so the ciphertext stays whole and authentication still has
  // to fail.
  altered.back() ^= 0x01;
  write_text(peers.store(1).path("objects", object.id), altered);
  EXPECT_EQ(vault.fetch("objects", object.id, CHUNK_CONTEXT), "the content");

  // Now only peer 3 holds a good copy, so the fetch has to pass three bad ones.
  write_text(peers.store(2).path("objects", object.id), altered);
  EXPECT_EQ(vault.fetch("objects", object.id, CHUNK_CONTEXT), "the content");

  // No good copy is left: two peers are offline and two hold altered bytes. Both kinds of failure
  // end in the same single error.
  peers.take_offline(3);
  Outcome outcome = outcome_of([&] { vault.fetch("objects", object.id, CHUNK_CONTEXT); });
  EXPECT_EQ(outcome.kind, "PeerError");
  EXPECT_EQ(outcome.message, "No available, authentic copy of a required object");
}

TEST(VaultFetch, TreatsForeignKeysWrongContextsAndBadIdsAsMissing) {
  PeerFixture peers(2);
  Vault vault = vault_on(peers, 0);
  Vault stranger = vault_on(peers, 0);
  // Peer 0, asked first, holds a manifest under the right id and context but sealed with the other
  // vault's key. The vault must pass over it and go on to peer 1.
  peers.store(0).put("snapshots", SNAPSHOT_A,
                     stranger.encrypt("theirs", manifest_context(SNAPSHOT_A)));
  peers.store(1).put("snapshots", SNAPSHOT_A, vault.encrypt("ours", manifest_context(SNAPSHOT_A)));
  // Sealed for SNAPSHOT_A but filed under SNAPSHOT_B, as if a peer had moved it.
  peers.store(0).put("snapshots", SNAPSHOT_B, vault.encrypt("moved", manifest_context(SNAPSHOT_A)));

  EXPECT_EQ(vault.fetch("snapshots", SNAPSHOT_A, manifest_context(SNAPSHOT_A)), "ours");
  EXPECT_EQ(stranger.fetch("snapshots", SNAPSHOT_A, manifest_context(SNAPSHOT_A)), "theirs");
  // A malformed id or unknown kind gives the same message as an absent object, so callers of fetch
  // have one failure to handle.
  const std::pair<std::string, std::string> missing[] = {
      {"snapshots", SNAPSHOT_B},                  // authentic only under another id
      {"snapshots", fake_id('c')},                // held by no peer
      {"snapshots", "A" + SNAPSHOT_A.substr(1)},  // not an identifier
      {"manifests", SNAPSHOT_A},                  // not a kind
  };
  for (const auto& entry : missing) {
    // Plain references: lambdas may not capture structured bindings on every compiler.
    const std::string& kind = entry.first;
    const std::string& id = entry.second;
    // The context is built from the id asked for, so the moved manifest is opened with
    // SNAPSHOT_B's context and fails authentication.
    Outcome outcome = outcome_of([&] { vault.fetch(kind, id, manifest_context(id)); });
    EXPECT_EQ(outcome.message, "No available, authentic copy of a required object") << kind << id;
  }
}

}  // namespace
}  // namespace zelvo::testing
