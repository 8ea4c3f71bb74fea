/*
 * Checks how a staged release becomes an installation: the quoting, template filling and encoding
 * of the PowerShell scripts, the task names, the verification of a pending release, and the
 * preparation that joins them. Generated scripts are not only searched for text; a small reader of
 * PowerShell literals and a decoder of encoded commands recover the values PowerShell would see.
 * The PendingInstall fixture stages a signed release in a temporary profile, and its tests then
 * alter one part and compare the failure as "Kind: message" text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>

#include "agent/persistence.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/timestamp.h"
#include "support/examine.h"
#include "support/test_support.h"
#include "updates/install.h"
#include "updates/release_signer.h"
#include "updates/updates.h"

namespace zelvo {
namespace {

using testing::ReleaseSigner;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The package address in the fixture's record has this same origin, which verification requires.
constexpr char RELEASE_URL[] = "https://releases.zelvo.test/releases/windows.json";
constexpr char DEVICE[] = "device-1";
// Lies between the record's minimum version 0.3.0 and its version 0.4.0, so the staged release
// counts as an update.
constexpr char INSTALLED[] = "0.3.3";
constexpr char NOT_PACKAGED[] = "StateError: Automatic installation requires the packaged Windows client";
constexpr char NOT_ELIGIBLE[] = "InvalidInput: Pending update is not an eligible authenticated release";
constexpr char CHANGED[] = "InvalidInput: Pending installer has changed";
// A profile folder name with an apostrophe, a typographic mark, a space and two placeholder names.
constexpr char AWKWARD_NAME[] = "it's \u2018VERSION\u2019 LOG_PATH";

// The script test looks for just these names, so a placeholder added to the template must be added
// here too.
const char* const PLACEHOLDERS[] = {"OLD_PID", "INSTALLER", "DIGEST", "VERSION", "LOG_PATH", "APP_TASK", "INSTALL_LOG"};

// "Kind: message", or "" when nothing was thrown.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
  // The table of failures relies on this empty text for its case where nothing was changed.
  return "";
}

// How PowerShell's tokenizer reads a single-quoted literal: it opens and closes at an apostrophe
// or at any of U+2018 to U+201B, and two such marks in a row stand for one (the first).
std::size_t mark_length(std::string_view text, std::size_t at) {
  // The result is a length in bytes, 0 for no mark. A position past the end also gives 0, so
  // callers can look ahead without a bounds check of their own.
  if (at >= text.size()) return 0;
  if (text[at] == '\'') return 1;
  for (const char* mark : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
    // These marks take three bytes each in UTF-8, and substr shortens itself near the end of the
    // text.
    if (text.substr(at, 3) == mark) return 3;
  }
  return 0;
}

struct Literal {
  std::string value;
  std::size_t length;  // of the literal in the text, marks included
};

// Gives nullopt when the text does not start with a mark or the literal never closes. For 'it''s'
// followed by more text, the value is it's and the length is 7.
std::optional<Literal> read_literal(std::string_view text) {
  const std::size_t open = mark_length(text, 0);
  if (open == 0) return std::nullopt;
  std::string value;
  // There is no step in the loop header: each branch either moves forward or returns.
  for (std::size_t at = open; at < text.size();) {
    const std::size_t mark = mark_length(text, at);
    if (mark == 0) {
      value += text[at++];
    } else if (const std::size_t next = mark_length(text, at + mark); next != 0) {
      // Two marks in a row: the first is kept as content and both are skipped, even when they are
      // different marks.
      value.append(text.substr(at, mark));
      at += mark + next;
    } else {
      return Literal{value, at + mark};
    }
  }
  return std::nullopt;
}

// The value of the literal that follows the first occurrence of marker.
std::string literal_after(std::string_view script, std::string_view marker) {
  // The literal must start right where the marker ends, so markers include their trailing space. A
  // missing marker or literal comes back as a text in angle brackets, which then shows up in the
  // failed comparison instead of ending the test.
  const std::size_t at = script.find(marker);
  if (at == std::string_view::npos) return "<no " + std::string(marker) + ">";
  const auto literal = read_literal(script.substr(at + marker.size()));
  return literal ? literal->value : "<no literal after " + std::string(marker) + ">";
}

struct SplitScript {
  std::vector<std::string> literals;
  std::string code;  // everything outside the literals
};

// Separates what the script says as data from what it runs. For $hash -ne 'abc' the code is "$hash
// -ne " and the one literal is abc. The marks themselves go to neither side.
SplitScript split_literals(std::string_view script) {
  SplitScript split;
  for (std::size_t at = 0; at < script.size();) {
    // A mark whose literal never closes counts as code, and reading goes on with the next byte.
    const auto literal = mark_length(script, at) ? read_literal(script.substr(at)) : std::nullopt;
    if (!literal) {
      split.code += script[at++];
      continue;
    }
    split.literals.push_back(literal->value);
    at += literal->length;
  }
  return split;
}

// Writes one code point in one to four bytes. U+00C9 takes the second branch: 0xC9 >> 6 is 3,
// giving C3, and the low six bits are 9, giving 89.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// What PowerShell does with an -EncodedCommand: Base64, then UTF-16LE.
std::string decode_command(std::string_view encoded) {
  const Bytes units = base64_decode(encoded);
  // An EXPECT, since ASSERT macros cannot be used in a function that returns a value. The loop
  // below ignores an odd last byte.
  EXPECT_EQ(units.size() % 2, 0u);
  std::string text;
  for (std::size_t at = 0; at + 1 < units.size(); at += 2) {
    // Low byte first. The casts keep bytes from 0x80 up from being sign-extended where char is
    // signed.
    char32_t unit = static_cast<unsigned char>(units[at]) | (static_cast<unsigned char>(units[at + 1]) << 8);
    // A high surrogate is joined with the unit after it. For D83D DE00: 0x3D << 10 is 0xF400, plus
    // 0x200, plus 0x10000, gives U+1F600.
    if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < units.size()) {
      const char32_t low = static_cast<unsigned char>(units[at + 2]) | (static_cast<unsigned char>(units[at + 3]) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the second unit of the pair; the loop header skips the first.
      at += 2;
    }
    append_utf8(text, unit);
  }
  return text;
}

// A newline at the very end adds no empty line, so line counts do not depend on it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The expected texts are written out in full. Two apostrophes, for example, become six: each is
// doubled, and the outer pair is added.
TEST(InstallQuote, DoublesEveryMarkThatWouldEndTheLiteral) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\Zelvo", "'C:\\Program Files\\Zelvo'"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"\u2019", "'\u2019\u2019'"},
      {"x\u201Ay\u201Bz", "'x\u201A\u201Ay\u201B\u201Bz'"},
      // Double quotation marks, their typographic forms and $ mean nothing inside the literal.
      {"\"$env:PATH\" \u201C\u201D \u2017 `n", "'\"$env:PATH\" \u201C\u201D \u2017 `n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quote(c.value), c.quoted);
    // Reads the quoted text back the way PowerShell would. The length must cover all of it, or a
    // mark inside would have closed the literal early.
    const auto read = read_literal(quote(c.value));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, c.quoted.size());
  }
}

// In the first case A becomes B, and that B must stay: a second pass would give "x x" instead of
// "B x". Other cases put two names side by side without a gap, or use names that share their first
// letters.
TEST(InstallTemplate, FillsEachPlaceholderInOnePassWithoutRescanningInsertedText) {
  const struct {
    std::string text;
    TemplateValues values;
    std::string filled;
  } cases[] = {
      {"A B", {{"A", "B"}, {"B", "x"}}, "B x"},
      {"VERSION", {{"VERSION", "'VERSION 1'"}}, "'VERSION 1'"},
      {"LOG_PATH VERSION", {{"VERSION", "'v'"}, {"LOG_PATH", "'/p/VERSION/LOG_PATH'"}}, "'/p/VERSION/LOG_PATH' 'v'"},
      {"OLD_PIDOLD_PID", {{"OLD_PID", "7"}}, "77"},
      {"INSTALL_LOG INSTALLER", {{"INSTALLER", "i"}, {"INSTALL_LOG", "l"}}, "l i"},
      {"no names here", {{"VERSION", "v"}}, "no names here"},
      {"", {{"VERSION", "v"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fill_template(c.text, c.values), c.filled);
  }
}

TEST(InstallEncoding, DecodesBackToTheScriptAsUtf16) {
  EXPECT_EQ(encode_command("A"), "QQA=");  // "A" in UTF-16LE is 41 00
  // The samples cover characters of one to four UTF-8 bytes; the four-byte one needs a surrogate
  // pair in UTF-16.
  const std::string scripts[] = {
      "",
      "Write-Output 'it''s'\nexit 0",
      "'C:\\Users\\\u00C9l\u00E8ve\\\u2018x\u2019' \u4E2D\u6587 \U0001F600 end",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(decode_command(encode_command(script)), script);
  }
  // A byte that is no UTF-8 reaches PowerShell as the replacement character.
  EXPECT_EQ(decode_command(encode_command("a\xFF" "b")), "a\uFFFD" "b");
}

// A plan made only of values, with no files behind it. Its paths hold spaces, apostrophes and
// placeholder names, which would break careless quoting or filling. The digest must be set before
// the installer path and the profile before the task names, as these are built from them.
InstallationPlan awkward_plan(const fs::path& base) {
  InstallationPlan plan;
  plan.client_process = 4242;
  plan.executable = base / "Zelvo Backup" / "zelvo's.exe";
  plan.profile = base / AWKWARD_NAME;
  plan.digest = std::string(64, 'c');
  plan.installer = plan.updates() / (plan.digest + ".exe");
  plan.version = "0.4.0";
  plan.tasks = task_names(plan.profile);
  return plan;
}

TEST(InstallScript, CarriesEachValueIntactInItsPlaceAndNoPlaceholderBesides) {
  // The base folder carries an apostrophe and two more placeholder names, so they reach every path
  // built on it.
  const InstallationPlan plan = awkward_plan("/tmp/VERSION's DIGEST");
  const std::string script = installation_script(plan);
  const std::string updates = plan.updates().string();
  // Narrowed to char because the separator is a wide character on Windows.
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));

  // The space after the number keeps a longer process id from matching.
  EXPECT_NE(script.find("Get-Process -Id 4242 "), std::string::npos);
  EXPECT_EQ(literal_after(script, "Get-FileHash -LiteralPath "), plan.installer.string());
  EXPECT_EQ(literal_after(script, "Start-Process -FilePath "), plan.installer.string());
  EXPECT_EQ(literal_after(script, "$hash -ne "), plan.digest);
  EXPECT_EQ(literal_after(script, "version = "), "0.4.0");
  // The marker includes the end of the literal before it. The log path has double quotes of its
  // own inside the literal, so a path with spaces stays one argument.
  EXPECT_EQ(literal_after(script, "/MERGETASKS=startup,desktopicon', "), "/LOG=\"" + updates + separator + "installer.log\"");
  EXPECT_EQ(literal_after(script, "Start-ScheduledTask -TaskName "), plan.tasks.client);

  const SplitScript split = split_literals(script);
  // Placeholder names may rightly appear inside literals, since the paths contain them, so only
  // the code outside is searched.
  for (const char* name : PLACEHOLDERS) EXPECT_EQ(split.code.find(name), std::string::npos) << name;
  // Counts literals equal to the whole value, not those that merely contain it.
  const auto count = [&](const std::string& value) {
    return std::count(split.literals.begin(), split.literals.end(), value);
  };
  EXPECT_EQ(count(updates + separator + "installation-result.json"), 2);  // the success record and the failure record
  for (const char* message : {"Client did not finish shutting down", "Installer changed before execution",
                              "Installer exit ", "installed", "installation_failed"}) {
    EXPECT_EQ(count(message), 1) << message;
  }
}

TEST(InstallTaskNames, EachProfileHasItsOwnPairNamedAfterItsPath) {
  const TaskNames first = task_names("/home/a/profile");
  // The suffix is the first 12 hex digits of the path's SHA-256, worked out here separately from
  // task_names.
  const std::string suffix = sha256_hex(std::string("/home/a/profile")).substr(0, 12);
  EXPECT_EQ(first.client, "Zelvo Backup Client " + suffix);
  EXPECT_EQ(first.update, "Zelvo Backup Update " + suffix);
  EXPECT_EQ(task_names("/home/a/profile").client, first.client);
  EXPECT_NE(task_names("/home/a/profile2").client, first.client);
  EXPECT_NE(task_names("/home/b/profile").update, first.update);
}

// Two full blocks and 333 bytes more, so reading in blocks also meets a short last one. The bytes
// follow a fixed formula and the digest is the same on every run; byte 1, for example, is 7919 >>
// 3 = 989, cut to 0xDD.
Bytes package_content() {
  Bytes data(2 * PACKAGE_BLOCK + 333, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

ByteStream stream_of(const Bytes& data) {
  // The position is shared, so copies of the stream continue from the same place instead of
  // starting again.
  auto offset = std::make_shared<std::size_t>(0);
  return [&data, offset](std::size_t max) {
    // At the end the offset equals the size, and substr then gives an empty block. The data is
    // held by reference and must outlive the stream.
    const Bytes block = data.substr(*offset, max);
    *offset += block.size();
    return block;
  };
}

// A profile whose update folder holds what a check of an eligible release leaves: the package
// under its digest, the state record of its sequence and digest, and the envelope pending.
class PendingInstall : public ::testing::Test {
 protected:
  PendingInstall() : profile_(base_ / AWKWARD_NAME), package_(package_content()) {
    // The profile folder has to exist before staging writes below it.
    fs::create_directories(profile_);
    stage(record());
  }

  // The digest and size are taken from package_, so the record always describes the package that
  // stage writes. Tests copy it and change single fields.
  Json record() const {
    return Json{
        {"schema", 1},
        {"version", "0.4.0"},
        {"minimum_version", "0.3.0"},
        {"platform", "windows-x64"},
        {"sequence", 5},
        {"expires", "2099-01-01T00:00:00Z"},
        {"url", "https://releases.zelvo.test/packages/zelvo-0.4.0.exe"},
        {"sha256", sha256_hex(package_)},
        {"bytes", static_cast<std::int64_t>(package_.size())},
        {"rollout_percent", 100},
    };
  }

  // Writes three parts that agree: the package, the state with this release's sequence and the
  // digest of its canonical form, and the signed envelope. Calling it again puts back parts that a
  // test has altered.
  void stage(const Json& release) {
    stage_stream(stream_of(package_), release, updates());
    save_json(updates() / "release-state.json", Json{{"highest_sequence", release.at("sequence")},
                                                     {"release_digest", sha256_hex(canonical(release))},
                                                     {"checked_at", now_timestamp()}});
    pend(signer_.envelope(release));
  }
  // Replaces the envelope alone, so it can disagree with the state or the package.
  void pend(const Json& envelope) { save_json(updates() / "pending-release.json", envelope); }
  // Rewrites the state with one change and leaves its other fields as staged.
  void edit_state(const std::function<void(Json&)>& change) {
    Json state = parse_json(read_text(updates() / "release-state.json"));
    change(state);
    save_json(updates() / "release-state.json", state);
  }

  // Always checks against the fixture signer's public key, so an envelope from another signer must
  // fail.
  PendingRelease pending(const std::string& current = INSTALLED, const std::string& url = RELEASE_URL) const {
    return verified_pending(updates(), url, signer_.public_key(), current, DEVICE);
  }
  // The profile is a parameter so that a test can reach the same folder through a link.
  PreparedInstallation prepare(const fs::path& profile) const {
    return prepare_installation(profile, RELEASE_URL, signer_.public_key(), INSTALLED, DEVICE, 4242, executable());
  }

  fs::path updates() const { return profile_ / "updates"; }
  // Both file names start with the package's digest. Staging leaves the .package file; the .exe
  // appears only on preparation.
  fs::path package_path() const { return updates() / (sha256_hex(package_) + ".package"); }
  fs::path installer_path() const { return updates() / (sha256_hex(package_) + ".exe"); }
  fs::path executable() const { return base_ / "Zelvo Backup" / "zelvo.exe"; }

  // Members are built in this order: profile_ is derived from base_, which must therefore stay
  // above it.
  TempDir base_;
  fs::path profile_;
  Bytes package_;
  ReleaseSigner signer_;
};

TEST_F(PendingInstall, VerifiedPendingReturnsTheRecordAndTheStagedPackage) {
  const PendingRelease release = pending();
  EXPECT_EQ(release.record, record());
  EXPECT_EQ(release.package, package_path());
  // Verifying alone makes no installer; that is left to preparation.
  EXPECT_FALSE(fs::exists(installer_path()));
}

// Each row changes one thing after staging, or passes another version or address, and names the
// failure expected. The first row changes nothing and shows that the untouched release passes.
TEST_F(PendingInstall, VerifiedPendingRefusesWhatChangedSinceStaging) {
  const ReleaseSigner stranger;
  const struct {
    const char* what;
    std::function<void()> change;
    std::string current;
    std::string url;
    std::string failure;  // a kind alone where the message is the platform's
  } cases[] = {
      {"nothing", [] {}, INSTALLED, RELEASE_URL, ""},
      {"package gone", [this] { fs::remove(package_path()); }, INSTALLED, RELEASE_URL, "IoError"},
      {"package altered",
       [this] {
         Bytes altered = package_;
         // Flips one bit in the second block. The size stays the same, so only a digest over more
         // than the first block notices.
         altered[PACKAGE_BLOCK + 1] ^= 1;
         write_text(package_path(), altered);
       },
       INSTALLED, RELEASE_URL, CHANGED},
      {"package longer", [this] { write_text(package_path(), package_ + "x"); }, INSTALLED,
       RELEASE_URL, CHANGED},
      {"package shorter", [this] { write_text(package_path(), package_.substr(1)); }, INSTALLED,
       RELEASE_URL, CHANGED},
      {"record edited after signing",
       [this] {
         Json envelope = signer_.envelope(record());
         // The signature still belongs to the old record, so the edit must fail authentication
         // even though the field is a harmless one.
         envelope["release"]["rollout_percent"] = 99;
         pend(envelope);
       },
       INSTALLED, RELEASE_URL, "AuthenticationFailure: "},
      {"signed by another key", [&] { pend(stranger.envelope(record())); }, INSTALLED,
       RELEASE_URL, "AuthenticationFailure: "},
      {"another record than the state's",
       [this] { edit_state([](Json& state) { state["release_digest"] = std::string(64, '0'); }); },
       INSTALLED, RELEASE_URL, NOT_ELIGIBLE},
      {"state without digest", [this] { edit_state([](Json& state) { state.erase("release_digest"); }); },
       INSTALLED, RELEASE_URL, NOT_ELIGIBLE},
      {"already installed", [] {}, "0.4.0", RELEASE_URL, NOT_ELIGIBLE},
      {"floor raised since", [this] { edit_state([](Json& state) { state["highest_sequence"] = 6; }); },
       INSTALLED, RELEASE_URL, "InvalidInput: Release metadata rollback rejected"},
      {"state without sequence",
       [this] { edit_state([](Json& state) { state.erase("highest_sequence"); }); }, INSTALLED,
       RELEASE_URL, "MissingField: 'highest_sequence'"},
      {"state gone", [this] { fs::remove(updates() / "release-state.json"); }, INSTALLED, RELEASE_URL,
       "IoError"},
      {"pending gone", [this] { fs::remove(updates() / "pending-release.json"); }, INSTALLED,
       RELEASE_URL, "IoError"},
      {"release service moved", [] {}, INSTALLED, "https://elsewhere.zelvo.test/releases/windows.json",
       "InvalidInput: Package must use the configured release origin"},
      {"plain http address", [] {}, INSTALLED, "http://releases.zelvo.test/releases/windows.json",
       "InvalidInput: An HTTPS release URL on port 443 is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Staged afresh for each row, so that one row's damage does not reach the next.
    PendingInstall::stage(record());
    c.change();
    const std::string failure = failure_of([&] { pending(c.current, c.url); });
    // An expectation without a colon is compared with the kind alone. "AuthenticationFailure: "
    // has one, so the whole text must match, which means an empty message.
    if (c.failure.find(':') == std::string::npos) {
      EXPECT_EQ(failure.substr(0, failure.find(':')), c.failure) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
  }
}

TEST_F(PendingInstall, AReleaseThatExpiredSinceStagingPreparesNothing) {
  Json expired = record();
  expired["expires"] = "2001-02-03T04:05:06Z";
  // Staged again with its own signature and state digest, so the expiry date is the only thing
  // wrong.
  stage(expired);
  EXPECT_EQ(failure_of([&] { prepare(profile_); }), "InvalidInput: Release metadata has expired");
  EXPECT_FALSE(fs::exists(installer_path()));
}

TEST_F(PendingInstall, PreparationCopiesTheInstallerAndWritesTheScriptsForTheResolvedProfile) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  // A leftover file under the installer's name must be replaced by the package, not kept or
  // reused.
  write_text(installer_path(), "an installer of an earlier attempt");
  const fs::path link = base_ / "link to profile";
  ::zelvo::testing::make_directory_symlink(profile_, link);

  const PreparedInstallation prepared = prepare(link);
  const InstallationPlan& plan = prepared.plan;
  EXPECT_EQ(read_text(installer_path()), package_);
  // The package is copied and not moved, so it can be prepared again, as happens further down.
  EXPECT_EQ(read_text(package_path()), package_);
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(plan.profile, fs::canonical(profile_));
  EXPECT_EQ(plan.installer, fs::canonical(installer_path()));
  EXPECT_EQ(plan.version, "0.4.0");
  EXPECT_EQ(plan.digest, sha256_hex(package_));
  // The same names whichever way the profile was reached, on every update.
  EXPECT_EQ(plan.tasks.client, task_names(fs::canonical(profile_)).client);
  EXPECT_EQ(prepare(profile_).plan.tasks.update, plan.tasks.update);

  const std::vector<std::string> lines = lines_of(prepared.bootstrap);
  // An ASSERT, since the lines are read by index from here on; on failure it prints the whole
  // script.
  ASSERT_EQ(lines.size(), 7u) << prepared.bootstrap;
  EXPECT_EQ(lines[0], "$ErrorActionPreference='Stop'");
  // The tasks run as the current user, in that user's interactive session and without raised
  // rights.
  EXPECT_NE(lines[1].find("New-ScheduledTaskPrincipal -UserId ([System.Security.Principal.WindowsIdentity]"
                          "::GetCurrent().Name) -LogonType Interactive -RunLevel Limited"),
            std::string::npos);

  EXPECT_EQ(literal_after(lines[2], "New-ScheduledTaskAction -Execute "), executable().string());
  // The profile path stands in double quotes inside the literal, so its spaces do not split the
  // argument.
  EXPECT_EQ(literal_after(lines[2], " -Argument "), "managed --data \"" + plan.profile.string() + "\"");
  // The client task is registered only when the profile has none, and never replaced.
  EXPECT_EQ(literal_after(lines[3], "Get-ScheduledTask -TaskName "), plan.tasks.client);
  EXPECT_EQ(literal_after(lines[3], "Register-ScheduledTask -TaskName "), plan.tasks.client);
  // The first line makes errors stop the script, so the lookup has to silence its own error when
  // the task does not exist yet.
  EXPECT_NE(lines[3].find("-ErrorAction SilentlyContinue)) {"), std::string::npos);
  EXPECT_EQ(lines[3].find("-Force"), std::string::npos);

  EXPECT_EQ(literal_after(lines[4], "New-ScheduledTaskAction -Execute "), "powershell.exe");
  const std::string update_arguments = literal_after(lines[4], " -Argument ");
  const std::string encoded_prefix = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  // Checked with ASSERT because the rest is cut off at this length and decoded as Base64.
  ASSERT_EQ(update_arguments.substr(0, encoded_prefix.size()), encoded_prefix);
  const std::string script = decode_command(update_arguments.substr(encoded_prefix.size()));
  // The decoded command must be exactly the script built from the returned plan, so the checks on
  // installation_script hold for it as well.
  EXPECT_EQ(script, installation_script(plan));
  EXPECT_EQ(literal_after(script, "Get-FileHash -LiteralPath "), plan.installer.string());
  EXPECT_EQ(literal_after(script, "Start-ScheduledTask -TaskName "), plan.tasks.client);

  EXPECT_EQ(literal_after(lines[5], "Register-ScheduledTask -TaskName "), plan.tasks.update);
  // Unlike the client task, this one is replaced each time, because its action carries the script
  // of the current release.
  EXPECT_NE(lines[5].find("-Action $updateAction -Principal $principal -Force | Out-Null"), std::string::npos);
  EXPECT_EQ(lines[6], "Start-ScheduledTask -TaskName " + quote(plan.tasks.update));
}

TEST_F(PendingInstall, LaunchRefusesOnThisPlatformBeforeTouchingTheProfile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows is where the launch starts PowerShell (its own tests use a stand-in)";
#endif
  // The folder's names are taken before and after, to show that the refused launch added and
  // removed nothing.
  const std::vector<std::string> before = testing::names_in(updates());
  EXPECT_EQ(failure_of([&] { launch(profile_, RELEASE_URL, signer_.public_key(), INSTALLED, DEVICE); }), NOT_PACKAGED);
  EXPECT_EQ(testing::names_in(updates()), before);
  // A missing profile gives the same failure, so the platform is checked before the profile is
  // read.
  EXPECT_EQ(failure_of([&] { launch(base_ / "no such profile", RELEASE_URL, "", INSTALLED, DEVICE); }), NOT_PACKAGED);
  // Running PowerShell directly is refused too, not only by way of launch.
  EXPECT_EQ(failure_of([] { run_powershell("powershell.exe", powershell_arguments("QQA="), POWERSHELL_LIMIT); }),
            NOT_PACKAGED);
}

}  // namespace
}  // namespace zelvo
