#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/timestamp.h"
#include "updates/release_signer.h"
#include "updates/updates.h"

namespace zelvo {
namespace {

using testing::ReleaseSigner;

constexpr char ORIGIN[] = "releases.zelvo.test";
constexpr char URL_REFUSED[] = "An HTTPS release URL on port 443 is required";
constexpr char AUTHENTICATION[] = "<AuthenticationFailure>";

Json base_record() {
  return Json{
      {"schema", 1},
      {"version", "0.4.0"},
      {"minimum_version", "0.3.0"},
      {"platform", "windows-x64"},
      {"sequence", 5},
      {"expires", "2099-01-01T00:00:00Z"},
      {"url", "https://releases.zelvo.test/packages/zelvo-0.4.0.exe"},
      {"sha256", std::string(64, 'a')},
      {"bytes", 1234},
      {"rollout_percent", 100},
  };
}

// "<Kind>" for an error without a message, the message otherwise; "" when nothing was thrown.
std::string outcome_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AuthenticationFailure&) {
    return AUTHENTICATION;
  } catch (const InvalidInput& error) {
    return error.what();
  }
  return "";
}

TEST(CanonicalForm, SortsMembersCompactsAndEscapesEverythingOutsideAscii) {
  const Json value = Json::parse(R"({"b": [1, 2.5, {"z": null, "a": true}], "a": "\u00e9\ud83d\ude00\n"})");
  EXPECT_EQ(canonical(value), R"({"a":"\u00e9\ud83d\ude00\n","b":[1,2.5,{"a":true,"z":null}]})");
}

TEST(CanonicalForm, RefusesNonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(canonical(Json{{"x", bad}}), InvalidInput);
  }
}

TEST(ReleaseVersion, ReadsThreeGroupsOfUpToFiveDigitsAndNothingElse) {
  EXPECT_EQ(version(Json("0.3.3")), VersionTriple(0, 3, 3));
  EXPECT_EQ(version(Json("1.02.3")), version(Json("1.2.3")));
  EXPECT_EQ(version(Json("99999.0.12345")), VersionTriple(99999, 0, 12345));
  EXPECT_GT(version(Json("0.10.0")), version(Json("0.9.9")));
  const Json refused[] = {"1.2", "1.2.3.4", "1.2.x", "", "v1.2.3", "1.2.3 ", " 1.2.3", "1.2.3\n",
                          "123456.0.0", "1..3", "-1.2.3", "1.2.+3", Json(123), Json(nullptr), Json::array()};
  for (const Json& text : refused) {
    SCOPED_TRACE(text.dump());
    EXPECT_EQ(outcome_of([&] { version(text); }), "Invalid release version");
  }
}

TEST(HttpsOrigin, AcceptsOnlyHttpsOnPort443WithoutUserOrFragment) {
  const struct {
    const char* url;
    const char* outcome;  // the origin, or the refusal
  } cases[] = {
      {"https://releases.zelvo.test/releases/windows.json", "releases.zelvo.test"},
      {"https://releases.zelvo.test:443/releases/windows.json", "releases.zelvo.test"},
      {"HTTPS://Releases.Zelvo.TEST/x?y=1", "releases.zelvo.test"},
      {"https://127.0.0.1/releases/windows.json", "127.0.0.1"},
      {"https://releases.zelvo.test/a#", "releases.zelvo.test"},
      {"https://releases.zelvo.test:8443/x", URL_REFUSED},
      {"https://releases.zelvo.test:80/x", URL_REFUSED},
      {"https://releases.zelvo.test:0/x", URL_REFUSED},
      {"http://releases.zelvo.test/x", URL_REFUSED},
      {"ftp://releases.zelvo.test/x", URL_REFUSED},
      {"https://user@releases.zelvo.test/x", URL_REFUSED},
      {"https://user:secret@releases.zelvo.test/x", URL_REFUSED},
      {"https://:secret@releases.zelvo.test/x", URL_REFUSED},
      {"https://releases.zelvo.test/x#part", URL_REFUSED},
      {"https://:443/x", URL_REFUSED},
      {"releases.zelvo.test/x", URL_REFUSED},
      {"", URL_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string result;
    const std::string error = outcome_of([&] { result = https_origin(c.url); });
    EXPECT_EQ(error.empty() ? result : error, c.outcome);
  }
}

TEST(HttpsOrigin, APortOutOfRangeFailsWithTheParsersMessage) {
  for (const char* url : {"https://releases.zelvo.test:65536/x", "https://releases.zelvo.test:44x3/x"}) {
    SCOPED_TRACE(url);
    const std::string error = outcome_of([&] { https_origin(url); });
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, URL_REFUSED);
  }
}

struct VerifyCase {
  const char* name;
  std::function<void(Json& record)> edit_record = [](Json&) {};
  // Applied after signing, to the whole envelope.
  std::function<void(Json& envelope)> edit_envelope = [](Json&) {};
  std::int64_t highest_sequence = 1;
  const char* current = "0.3.3";
  const char* outcome = "";  // the refusal; "" for a verified release
  bool eligible = true;
};

auto assign(const char* member, Json value) {
  return [member, value](Json& object) { object[member] = value; };
}

std::vector<VerifyCase> verify_cases() {
  return {
      {.name = "a correct release is eligible"},
      {.name = "third envelope member", .edit_envelope = assign("comment", "x"), .outcome = "Malformed signed release"},
      {.name = "no signature", .edit_envelope = [](Json& e) { e.erase("signature"); },
       .outcome = "Malformed signed release"},
      {.name = "envelope not an object", .edit_envelope = [](Json& e) { e = Json::array({e}); },
       .outcome = "Malformed signed release"},
      {.name = "signature not Base64", .edit_envelope = assign("signature", "not base64!"),
       .outcome = "Invalid Base64 text"},
      {.name = "signature not a string", .edit_envelope = assign("signature", 12), .outcome = "Invalid Base64 text"},
      {.name = "signature too short",
       .edit_envelope = [](Json& e) { e["signature"] = base64_encode(Bytes(63, 'x')); },
       .outcome = AUTHENTICATION},
      {.name = "record changed after signing",
       .edit_envelope = [](Json& e) { e["release"]["rollout_percent"] = 99; }, .outcome = AUTHENTICATION},
      {.name = "a bad signature is found before an eleventh member",
       .edit_envelope = [](Json& e) { e["release"]["extra"] = 1; }, .outcome = AUTHENTICATION},
      {.name = "eleventh member", .edit_record = assign("extra", 1), .outcome = "Unsupported release metadata"},
      {.name = "missing member", .edit_record = [](Json& r) { r.erase("rollout_percent"); },
       .outcome = "Unsupported release metadata"},
      {.name = "record not an object", .edit_record = [](Json& r) { r = Json::array({1}); },
       .outcome = "Unsupported release metadata"},
      {.name = "schema 2", .edit_record = assign("schema", 2), .outcome = "Unsupported release metadata"},
      {.name = "schema as text", .edit_record = assign("schema", "1"), .outcome = "Unsupported release metadata"},
      {.name = "sequence below the floor", .edit_record = assign("sequence", 4), .highest_sequence = 5,
       .outcome = "Release metadata rollback rejected"},
      {.name = "sequence equal to the floor", .highest_sequence = 5},
      {.name = "sequence zero", .edit_record = assign("sequence", 0), .highest_sequence = 0,
       .outcome = "Release metadata rollback rejected"},
      {.name = "sequence negative", .edit_record = assign("sequence", -3), .highest_sequence = -5,
       .outcome = "Release metadata rollback rejected"},
      {.name = "sequence true", .edit_record = assign("sequence", true),
       .outcome = "Release metadata rollback rejected"},
      {.name = "sequence 3.0", .edit_record = assign("sequence", 3.0),
       .outcome = "Release metadata rollback rejected"},
      {.name = "rollback is found before expiry", .edit_record =
           [](Json& r) { r["sequence"] = 2; r["expires"] = "2000-01-01T00:00:00Z"; },
       .highest_sequence = 3, .outcome = "Release metadata rollback rejected"},
      {.name = "expiry in the past", .edit_record = assign("expires", "2000-01-01T00:00:00+00:00"),
       .outcome = "Release metadata has expired"},
      {.name = "expiry without offset", .edit_record = assign("expires", "2099-01-01T00:00:00"),
       .outcome = "Release metadata has expired"},
      {.name = "expiry as a date only", .edit_record = assign("expires", "2099-01-01"),
       .outcome = "Release metadata has expired"},
      {.name = "expiry with another offset", .edit_record = assign("expires", "2099-01-01T00:00:00.5-07:30")},
      {.name = "expiry that does not parse", .edit_record = assign("expires", "next year"),
       .outcome = "Invalid ISO 8601 date and time: 'next year'"},
      {.name = "platform differs", .edit_record = assign("platform", "windows-arm64"),
       .outcome = "Release is for another platform"},
      {.name = "package on port 443", .edit_record = assign("url", "https://releases.zelvo.test:443/p.exe")},
      {.name = "package host differs only in case", .edit_record = assign("url", "https://RELEASES.Zelvo.test/p.exe")},
      {.name = "package on another port", .edit_record = assign("url", "https://releases.zelvo.test:8443/p.exe"),
       .outcome = URL_REFUSED},
      {.name = "package with user info", .edit_record = assign("url", "https://me@releases.zelvo.test/p.exe"),
       .outcome = URL_REFUSED},
      {.name = "package with fragment", .edit_record = assign("url", "https://releases.zelvo.test/p.exe#x"),
       .outcome = URL_REFUSED},
      {.name = "package over http", .edit_record = assign("url", "http://releases.zelvo.test/p.exe"),
       .outcome = URL_REFUSED},
      {.name = "package url not text", .edit_record = assign("url", 443), .outcome = URL_REFUSED},
      {.name = "package on another host", .edit_record = assign("url", "https://elsewhere.zelvo.test/p.exe"),
       .outcome = "Package must use the configured release origin"},
      {.name = "digest upper case", .edit_record = assign("sha256", std::string(64, 'A')),
       .outcome = "Invalid package digest"},
      {.name = "digest too short", .edit_record = assign("sha256", std::string(63, 'a')),
       .outcome = "Invalid package digest"},
      {.name = "size zero", .edit_record = assign("bytes", 0), .outcome = "Invalid package size"},
      {.name = "size at the limit", .edit_record = assign("bytes", MAX_PACKAGE)},
      {.name = "size over the limit", .edit_record = assign("bytes", MAX_PACKAGE + 1), .outcome = "Invalid package size"},
      {.name = "size as text", .edit_record = assign("bytes", "1234"), .outcome = "Invalid package size"},
      {.name = "size with a fraction", .edit_record = assign("bytes", 1234.0), .outcome = "Invalid package size"},
      {.name = "rollout over 100", .edit_record = assign("rollout_percent", 101),
       .outcome = "Invalid rollout percentage"},
      {.name = "rollout negative", .edit_record = assign("rollout_percent", -1),
       .outcome = "Invalid rollout percentage"},
      {.name = "rollout true", .edit_record = assign("rollout_percent", true), .outcome = "Invalid rollout percentage"},
      {.name = "rollout 0", .edit_record = assign("rollout_percent", 0), .eligible = false},
      {.name = "target version malformed", .edit_record = assign("version", "0.4"), .outcome = "Invalid release version"},
      {.name = "installed version malformed", .current = "0.3.3-beta", .outcome = "Invalid release version"},
      {.name = "minimum version malformed", .edit_record = assign("minimum_version", 3),
       .outcome = "Invalid release version"},
      {.name = "minimum newer than target", .edit_record = assign("minimum_version", "0.4.1"),
       .outcome = "Invalid compatibility requirement"},
      {.name = "installed equals target", .current = "0.4.0", .eligible = false},
      {.name = "installed newer than target", .current = "0.10.0", .eligible = false},
      {.name = "installed below the minimum", .current = "0.2.9", .eligible = false},
      {.name = "installed equals the minimum", .current = "0.3.0"},
      {.name = "target newer by numbers, not text", .edit_record = assign("version", "0.10.0"), .current = "0.9.9"},
  };
}

TEST(VerifyRelease, ChecksEachRuleInOrderWithItsMessage) {
  const ReleaseSigner signer;
  for (const VerifyCase& c : verify_cases()) {
    SCOPED_TRACE(c.name);
    Json record = base_record();
    c.edit_record(record);
    Json envelope = signer.envelope(record);
    c.edit_envelope(envelope);
    VerifiedRelease verified{};
    const std::string outcome = outcome_of([&] {
      verified = verify_release(envelope, signer.public_key(), c.current, c.highest_sequence, "device-1", ORIGIN);
    });
    EXPECT_EQ(outcome, c.outcome);
    if (outcome.empty()) {
      EXPECT_EQ(verified.record, record);
      EXPECT_EQ(verified.eligible, c.eligible);
    }
  }
}

TEST(VerifyRelease, RefusesAKeyOfTheWrongLengthAndAnotherSignersKey) {
  const ReleaseSigner signer;
  const ReleaseSigner other;
  const Json envelope = signer.envelope(base_record());
  const std::string key = signer.public_key();
  EXPECT_THROW(verify_release(envelope, key.substr(0, 31), "0.3.3", 1, "d", ORIGIN), InvalidInput);
  EXPECT_THROW(verify_release(envelope, key + "x", "0.3.3", 1, "d", ORIGIN), InvalidInput);
  EXPECT_THROW(verify_release(envelope, other.public_key(), "0.3.3", 1, "d", ORIGIN), AuthenticationFailure);
  EXPECT_NO_THROW(verify_release(envelope, key, "0.3.3", 1, "d", ORIGIN));
}

TEST(VerifyRelease, SignatureCoversTheRecordNotItsServedSpelling) {
  const ReleaseSigner signer;
  Json envelope = signer.envelope(base_record());
  // The same record with its members in reverse order and spaced out still verifies.
  Json reordered = Json::object();
  const Json& record = envelope["release"];
  for (auto it = record.crbegin(); it != record.crend(); ++it) reordered[it.key()] = it.value();
  const std::string text = "{\n  \"signature\": " + envelope["signature"].dump() + ",\n  \"release\":   " +
                           reordered.dump(3) + "\n}";
  const Json served = parse_json(text);
  EXPECT_TRUE(verify_release(served, signer.public_key(), "0.3.3", 1, "d", ORIGIN).eligible);
}

TEST(VerifyRelease, ExpiresAtTheInstantItNames) {
  const ReleaseSigner signer;
  const auto instant = parse_timestamp("2030-06-01T12:00:00+00:00").when;
  const struct {
    const char* expires;
    std::chrono::system_clock::time_point now;
    bool expired;
  } cases[] = {
      {"2030-06-01T12:00:00Z", instant - std::chrono::microseconds(1), false},
      {"2030-06-01T12:00:00Z", instant, true},
      {"2030-06-01T12:00:00Z", instant + std::chrono::seconds(1), true},
      {"2030-06-01T14:00:00+02:00", instant - std::chrono::microseconds(1), false},
      {"2030-06-01T14:00:00+02:00", instant, true},
      {"2030-06-01T12:00:00", instant - std::chrono::hours(24 * 365), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    Json record = base_record();
    record["expires"] = c.expires;
    const std::string outcome = outcome_of(
        [&] { verify_release(signer.envelope(record), signer.public_key(), "0.3.3", 1, "d", ORIGIN, c.now); });
    EXPECT_EQ(outcome, c.expired ? "Release metadata has expired" : "");
  }
}

TEST(VerifyRelease, ChecksThePlatformItIsGiven) {
  const ReleaseSigner signer;
  Json record = base_record();
  record["platform"] = "linux-x64";
  const Json envelope = signer.envelope(record);
  EXPECT_NO_THROW(verify_release(envelope, signer.public_key(), "0.3.3", 1, "d", ORIGIN, {}, "linux-x64"));
  EXPECT_EQ(outcome_of([&] { verify_release(envelope, signer.public_key(), "0.3.3", 1, "d", ORIGIN); }),
            "Release is for another platform");
}

// The cohort is the first 32 bits of the device's SHA-256, modulo 100.
std::int64_t cohort_of(const std::string& device) {
  return static_cast<std::int64_t>(std::stoul(sha256_hex(device).substr(0, 8), nullptr, 16) % 100);
}

TEST(VerifyRelease, RolloutTakesExactlyTheCohortsBelowThePercentage) {
  const ReleaseSigner signer;
  for (int i = 0; i < 40; ++i) {
    const std::string device = "device-" + std::to_string(i);
    SCOPED_TRACE(device);
    const std::int64_t cohort = cohort_of(device);
    const struct {
      std::int64_t percent;
      bool eligible;
    } cases[] = {{0, false}, {cohort, false}, {cohort + 1, true}, {100, true}};
    for (const auto& c : cases) {
      Json record = base_record();
      record["rollout_percent"] = c.percent;
      EXPECT_EQ(verify_release(signer.envelope(record), signer.public_key(), "0.3.3", 1, device, ORIGIN).eligible,
                c.eligible)
          << "rollout " << c.percent;
    }
  }
}

}  // namespace
}  // namespace zelvo
