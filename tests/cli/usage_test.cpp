/*
 * Runs the program with complete command lines and checks its exit status and which output stream
 * it used. A rejected line gives status 2 with usage on standard error, a help request gives 0
 * with text on standard output, and an accepted line whose kit cannot be loaded gives 1 with a
 * single failure line. Acceptance can therefore be tested with a kit path that leads nowhere,
 * without a vault or peers. The tests are tables of cases, and each case is a separate run of the
 * program.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "support/command_args.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

TEST(Usage, BrokenCommandLinesPrintUsageAndReasonAndExit2BeforeAnythingRuns) {
  // The paths in the cases lie in this folder, so finding it empty at the end shows that no
  // rejected line got as far as creating something.
  TempDir folder;
  const std::string kit = (folder / "no-kit.json").string();
  const std::string snapshot(64, 'a');
  struct Case {
    Args args;
    std::string reason;
  };
  // Each line is sound except for the one fault its reason names. For example, 70000 is a whole
  // number but above 65535, while "abc" is no number, and "--da" is refused because it does not
  // settle on a single option.
  const std::vector<Case> cases{
      {{}, "required: subcommand"},
      {{"bogus"}, "invalid subcommand 'bogus'"},
      {{"list", "--kit", kit, "--bogus"}, "unrecognised option '--bogus'"},
      {{"list"}, "required: --kit"},
      {{"backup", "--kit", kit}, "required: folders"},
      {{"demo", "--data", (folder / "demo").string(), "--port", "abc"},
       "invalid whole number: 'abc'"},
      {{"agent", "--port", "70000"}, "is not between 0 and 65535"},
      {{"verify", "--kit", kit}, "required: snapshot"},
      {{"restore", "--kit", kit, snapshot}, "required: destination"},
      {{"restore", "--kit", kit, snapshot, (folder / "out").string(), "surplus"},
       "unrecognised arguments: surplus"},
      {{"demo", "--da", (folder / "demo").string()}, "'--da' is ambiguous"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run_zelvo(c.args);
    EXPECT_EQ(result.exit_code, 2) << joined(c.args);
    EXPECT_TRUE(result.err.starts_with("usage: zelvo")) << joined(c.args) << "\n" << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << joined(c.args) << "\n" << result.err;
    EXPECT_EQ(result.out, "") << joined(c.args);
  }
  EXPECT_TRUE(fs::is_empty(folder.path())) << "a rejected command line created something";
}

TEST(Usage, HelpForProgramAndSubcommandGoesToStandardOutputWithStatus0) {
  struct Case {
    Args args;
    std::string expected;
  };
  // The last line lacks its snapshot, which would be an error by itself; a help option must win
  // over missing arguments.
  const std::vector<Case> cases{
      {{"-h"}, "Zelvo Backup development prototype"},
      {{"--help"}, "Zelvo Backup development prototype"},
      {{"list", "-h"}, "usage: zelvo list"},
      {{"backup", "--help"}, "usage: zelvo backup"},
      {{"demo", "-h"}, "New folder for sample data; must not exist"},
      {{"verify", "--kit", "k.json", "--help"}, "--repair"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run_zelvo(c.args);
    EXPECT_EQ(result.exit_code, 0) << joined(c.args);
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << joined(c.args) << "\n"
                                                              << result.out;
    EXPECT_EQ(result.err, "") << joined(c.args);
  }
}

// An accepted command line gets as far as loading the kit, which does not exist: status 1.
TEST(Usage, AbbreviatedAndJoinedOptionsAreAccepted) {
  TempDir folder;
  const std::string kit = (folder / "missing-kit.json").string();
  const std::string snapshot(64, 'a');
  // A shortened option is accepted when only one option fits: "--k" can only be --kit, and "--re"
  // only --repair. Options may come before or after the snapshot, with their value joined by "="
  // or separate.
  const std::vector<Args> cases{
      {"list", "--ki", kit},
      {"list", "--kit=" + kit},
      {"list", "--k=" + kit},
      {"verify", "--kit", kit, snapshot, "--rep"},
      {"verify", snapshot, "--re", "--kit=" + kit},
      {"backup", "--kit", kit, folder.path().string()},
  };
  for (const Args& args : cases) {
    ProcessResult result = run_zelvo(args);
    EXPECT_EQ(result.exit_code, 1) << joined(args) << "\n" << result.err;
    EXPECT_TRUE(result.err.starts_with("Zelvo Backup: ")) << joined(args) << "\n" << result.err;
    EXPECT_NE(result.err.find("missing-kit.json"), std::string::npos) << result.err;
    // The first line break must be the last character, which means exactly one line. On empty text
    // both sides would be npos and agree, but the prefix check above already fails there.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The failure line quotes paths as they are, and a path need not be UTF-8: the line must be.
TEST(Usage, TheFailureLineIsValidUtf8WhateverTheBytesItQuotes) {
  TempDir folder;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. Each is expected to become one
  // replacement character, EF BF BD, so two bytes turn into six.
  const std::string odd = "odd-\xff\xfe";
  const std::string shown = "odd-\xEF\xBF\xBD\xEF\xBF\xBD";
  // A folder where the kit file should be gives a second way to fail, besides a kit that is
  // missing.
  fs::create_directories(folder / ("kit-" + odd));
  const std::vector<Args> cases{
      {"list", "--kit", (folder / ("missing-" + odd + ".json")).string()},
      {"verify", "--kit", (folder / ("kit-" + odd)).string(), std::string(64, 'a')},
  };
  for (const Args& args : cases) {
    ProcessResult result = run_zelvo(args);
    EXPECT_EQ(result.exit_code, 1) << joined(args);
    EXPECT_TRUE(result.err.starts_with("Zelvo Backup: ")) << result.err;
    EXPECT_NE(result.err.find(shown), std::string::npos) << result.err;
    // Text that the conversion leaves unchanged was valid UTF-8 already.
    EXPECT_EQ(valid_utf8(result.err), result.err) << result.err;
  }
}

// Where a person sees the default profile: the agent's help, in the environment it runs in.
TEST(Usage, AgentHelpNamesTheDefaultProfileOfThisEnvironment) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  };
  // The cases show the order of choice: LOCALAPPDATA goes before XDG_DATA_HOME, which goes before
  // .local/share under HOME. ZelvoBackup is added to whichever is taken.
  const std::vector<Case> cases{
      {{{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/owner"}},
       "(default: /home/owner/.local/share/ZelvoBackup)"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/data/owner"}, {"HOME", "/home/owner"}},
       "(default: /data/owner/ZelvoBackup)"},
      {{{"LOCALAPPDATA", "/appdata"}, {"XDG_DATA_HOME", "/data/owner"}, {"HOME", "/home/owner"}},
       "(default: /appdata/ZelvoBackup)"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.env = c.env;
    ProcessResult result = run_zelvo({"agent", "--help"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace zelvo::testing
