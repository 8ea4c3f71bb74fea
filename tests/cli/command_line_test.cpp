/*
 * Runs parse_command_line in process on short argument lists and compares what comes back with
 * tables of expected commands, errors and help texts. The outcome is a variant of a Command, a
 * UsageError or a HelpRequest; parsed_command, usage_error and help_text each unwrap one of these
 * and record a test failure when another was returned. Two commands are compared as the strings
 * describe makes of them. The environment is handed over as a value, so the profile defaults can
 * be tested without touching the variables of the test process.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/command_args.h"

namespace zelvo {

namespace {

using testing::Args;
using testing::joined;

// Inherits the call operator of every lambda given to it, so overload resolution picks the one for
// the alternative a Command holds. std::visit needs an answer for each alternative, so a command
// type added to the variant without a lambda in describe stops the build.
template <class... Printers>
struct Overloaded : Printers... {
  using Printers::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... Printers>
Overloaded(Printers...) -> Overloaded<Printers...>;

// Every field of a parsed command, so that a comparison shows what differs.
std::string describe(const Command& command) {
  // Keeps a port that was not given apart from port 0: the first prints "none", the second "0", so
  // "agent --port=0" cannot pass for plain "agent".
  auto port = [](std::optional<std::uint16_t> p) {
    return p ? std::to_string(*p) : std::string("none");
  };
  return std::visit(
      Overloaded{
          [&](const RunnerCommand& c) {
            return "runner mode=" + std::to_string(static_cast<int>(c.mode)) +
                   " data=" + c.data.string() + " port=" + port(c.port) +
                   " open=" + std::to_string(c.open);
          },
          [](const DemoCommand& c) {
            return "demo data=" + c.data.string() + " dashboard=" + std::to_string(c.dashboard) +
                   " port=" + std::to_string(c.port) + " open=" + std::to_string(c.open);
          },
          [](const ListCommand& c) {
            return "list kit=" + c.kit.string() + " json=" + std::to_string(c.json);
          },
          [](const BackupCommand& c) {
            // The brackets keep the folder boundaries and their order visible: {"a", "b"} gives
            // "[a][b]", which differs both from "[b][a]" and from the single folder "[ab]".
            std::string text = "backup kit=" + c.kit.string() + " folders=";
            for (const auto& folder : c.folders) text += "[" + folder.string() + "]";
            return text + " json=" + std::to_string(c.json);
          },
          [](const RestoreCommand& c) {
            return "restore kit=" + c.kit.string() + " snapshot=" + c.snapshot +
                   " destination=" + c.destination.string() + " json=" + std::to_string(c.json);
          },
          [](const VerifyCommand& c) {
            return "verify kit=" + c.kit.string() + " snapshot=" + c.snapshot +
                   " repair=" + std::to_string(c.repair) + " json=" + std::to_string(c.json);
          },
          [](const PilotInitCommand& c) {
            // peer_port has to survive beyond 16 bits: the table below expects 65536 and 0 as
            // different results, so a value wrapped to 0 would show here.
            return "pilot-init data=" + c.data.string() + " ip=" + c.ip +
                   " peer_port=" + std::to_string(c.peer_port) +
                   " export=" + c.export_path.string();
          },
          [](const PilotPeersCommand& c) {
            return "pilot-peers data=" + c.data.string() + " file=" + c.file.string();
          },
      },
      command);
}

// With none of the three variables set, the profile defaults are plain relative names such as
// "ZelvoBackup", whatever the machine running the tests has set.
const Environment NO_ENVIRONMENT{};

// The failures recorded here are not fatal, so one rejected command line does not hide the
// remaining rows of a caller's table.
Command parsed_command(const Args& args, const Environment& environment = NO_ENVIRONMENT) {
  ParseOutcome outcome = parse_command_line(args, environment);
  if (auto* usage = std::get_if<UsageError>(&outcome))
    ADD_FAILURE() << joined(args) << ": " << usage->reason;
  if (std::holds_alternative<HelpRequest>(outcome))
    ADD_FAILURE() << joined(args) << ": help instead of a command";
  auto* command = std::get_if<Command>(&outcome);
  // After a failure the caller still gets a value: a default Command holds the variant's first
  // alternative. The test has failed by then, whatever the caller goes on to compare.
  return command ? *command : Command{};
}

UsageError usage_error(const Args& args) {
  ParseOutcome outcome = parse_command_line(args, NO_ENVIRONMENT);
  auto* usage = std::get_if<UsageError>(&outcome);
  // A help request ends up here as well, since only a UsageError will do. ADD_FAILURE is used
  // because gtest's fatal assertions return from the function without a value, which one with a
  // result does not allow.
  if (!usage) {
    ADD_FAILURE() << joined(args) << ": accepted";
    return {};
  }
  return *usage;
}

// On failure the returned text is empty, so a caller's searches for expected fragments fail too
// instead of passing by accident.
std::string help_text(const Args& args) {
  ParseOutcome outcome = parse_command_line(args, NO_ENVIRONMENT);
  auto* help = std::get_if<HelpRequest>(&outcome);
  if (!help) {
    ADD_FAILURE() << joined(args) << ": no help";
    return {};
  }
  return help->text;
}

TEST(CommandLine, ParsesEverySubcommandWithItsDefaultsAndOptions) {
  // As long as a full snapshot id. The "1234abcd" row shows that the parser also passes a shorter
  // one through unchanged.
  const std::string snapshot(64, 'a');
  struct Case {
    Args args;
    Command expected;
  };
  // An option may be cut to any beginning that fits one option only: "--po" is --port, while
  // --data and --dashboard need a fourth letter, "--dat" or "--das". A value follows as the next
  // argument or after "=". Positionals may stand before, between or after options and keep their
  // order, so "b --kit k a" gives folders b, a. After "--" even "-odd" is a folder.
  const std::vector<Case> cases{
      {{"lab"}, RunnerCommand{RunnerMode::lab, "local-lab", std::nullopt, false}},
      {{"lab", "--data", "p", "--port", "8080", "--open"},
       RunnerCommand{RunnerMode::lab, "p", 8080, true}},
      {{"agent", "--port=0"}, RunnerCommand{RunnerMode::agent, "ZelvoBackup", 0, false}},
      {{"managed", "--po", "65535", "--o"},
       RunnerCommand{RunnerMode::managed, "ZelvoBackupManaged", 65535, true}},
      {{"demo"}, DemoCommand{"demo-data", false, 0, false}},
      {{"demo", "--dat", "x", "--das", "--port", "9000", "--open"},
       DemoCommand{"x", true, 9000, true}},
      {{"demo", "--data=y", "--dashboard"}, DemoCommand{"y", true, 0, false}},
      {{"list", "--kit", "kit.json"}, ListCommand{"kit.json"}},
      {{"list", "--ki", "kit.json"}, ListCommand{"kit.json"}},
      {{"list", "--k=kit.json"}, ListCommand{"kit.json"}},
      {{"backup", "--kit", "k", "a", "b"}, BackupCommand{"k", {"a", "b"}}},
      {{"backup", "b", "--kit", "k", "a"}, BackupCommand{"k", {"b", "a"}}},
      {{"backup", "--kit", "k", "--", "-odd"}, BackupCommand{"k", {"-odd"}}},
      {{"restore", "--kit", "k", snapshot, "dest"}, RestoreCommand{"k", snapshot, "dest"}},
      {{"verify", "--kit", "k", snapshot}, VerifyCommand{"k", snapshot, false}},
      {{"verify", snapshot, "--rep", "--kit", "k"}, VerifyCommand{"k", snapshot, true}},
      {{"list", "--kit", "k", "--json"}, ListCommand{"k", true}},
      {{"backup", "--j", "--kit", "k", "a"}, BackupCommand{"k", {"a"}, true}},
      {{"restore", "--kit", "k", "--json", "1234abcd", "dest"},
       RestoreCommand{"k", "1234abcd", "dest", true}},
      {{"verify", "--kit", "k", snapshot, "--json", "--repair"},
       VerifyCommand{"k", snapshot, true, true}},
      {{"pilot-init", "--data", "p", "--ip", "10.0.0.2", "--export", "d.json"},
       PilotInitCommand{"p", "10.0.0.2", 9443, "d.json"}},
      {{"pilot-init", "--d", "p", "--i", "10.0.0.2", "--e", "d.json", "--peer", "9000"},
       PilotInitCommand{"p", "10.0.0.2", 9000, "d.json"}},
      // Whole numbers outside the port range are the provisioning's to refuse, not the parser's.
      {{"pilot-init", "--data", "p", "--ip", "10.0.0.2", "--export", "d.json", "--peer-port", "65536"},
       PilotInitCommand{"p", "10.0.0.2", 65536, "d.json"}},
      {{"pilot-init", "--data", "p", "--ip", "10.0.0.2", "--export", "d.json", "--peer-port", "0"},
       PilotInitCommand{"p", "10.0.0.2", 0, "d.json"}},
      {{"pilot-peers", "--data", "p", "--file", "peers.json"},
       PilotPeersCommand{"p", "peers.json"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(parsed_command(c.args)), describe(c.expected)) << joined(c.args);
}

// LOCALAPPDATA first; without it the user's data home (XDG_DATA_HOME when absolute, else
// HOME/.local/share); without either, a folder relative to the current one.
TEST(CommandLine, ProfileDefaultsFollowLocalAppDataThenTheDataHome) {
  // The three places share no result, so the folder found tells which variable was used.
  const std::string base = "/home/owner/AppData/Local";
  const std::string xdg = "/srv/owner-data";
  const std::string home = "/home/owner";
  const std::filesystem::path share = std::filesystem::path(home) / ".local" / "share";
  struct Case {
    Environment environment;
    std::string subcommand;
    std::filesystem::path expected;
  };
  // An empty variable counts as unset: {"", xdg, home} falls through to XDG_DATA_HOME. A relative
  // XDG_DATA_HOME is passed over, so "relative/data" with a home gives
  // /home/owner/.local/share/ZelvoBackup, and with an empty HOME just "ZelvoBackup". The lab
  // ignores the environment and stays at "local-lab".
  const std::vector<Case> cases{
      {{base, xdg, home}, "agent", std::filesystem::path(base) / "ZelvoBackup"},
      {{base, xdg, home}, "managed", std::filesystem::path(base) / "ZelvoBackupManaged"},
      {{base + "/", std::nullopt, std::nullopt}, "agent", std::filesystem::path(base) / "ZelvoBackup"},
      {{base, xdg, home}, "lab", "local-lab"},
      {{std::nullopt, xdg, home}, "agent", std::filesystem::path(xdg) / "ZelvoBackup"},
      {{"", xdg, home}, "managed", std::filesystem::path(xdg) / "ZelvoBackupManaged"},
      {{std::nullopt, std::nullopt, home}, "agent", share / "ZelvoBackup"},
      {{std::nullopt, "", home}, "managed", share / "ZelvoBackupManaged"},
      {{std::nullopt, "relative/data", home}, "agent", share / "ZelvoBackup"},
      {{std::nullopt, xdg, home}, "lab", "local-lab"},
      {{std::nullopt, std::nullopt, std::nullopt}, "agent", "ZelvoBackup"},
      {{std::nullopt, std::nullopt, std::nullopt}, "managed", "ZelvoBackupManaged"},
      {{"", "", ""}, "agent", "ZelvoBackup"},
      {{"", "relative/data", ""}, "managed", "ZelvoBackupManaged"},
  };
  for (const Case& c : cases) {
    // Held in a variable because runner points into it.
    Command command = parsed_command({c.subcommand}, c.environment);
    auto* runner = std::get_if<RunnerCommand>(&command);
    // Fatal, as the next check dereferences the pointer.
    ASSERT_NE(runner, nullptr) << c.subcommand;
    // Paths compare element by element, so the row whose LOCALAPPDATA ends in a slash expects the
    // same folder as the row without one.
    EXPECT_EQ(runner->data, c.expected)
        << c.subcommand << " with LOCALAPPDATA " << c.environment.local_app_data.value_or("(unset)")
        << ", XDG_DATA_HOME " << c.environment.xdg_data_home.value_or("(unset)") << ", HOME "
        << c.environment.home.value_or("(unset)");
  }
  // All three variables are set here, and --data still wins over each of them.
  Command explicit_data =
      parsed_command({"agent", "--data", "mine"}, Environment{base, xdg, home});
  EXPECT_EQ(std::get<RunnerCommand>(explicit_data).data, "mine");
}

TEST(CommandLine, RejectsCommandLinesThatBreakTheRules) {
  const std::string snapshot(64, 'a');
  struct Case {
    Args args;
    std::string usage_start;
    std::string reason;
  };
  // An error before a subcommand is recognised shows the program's usage, a later one that of the
  // subcommand. Missing arguments are named together, as in "--kit, snapshot" for a bare verify.
  // "--da" fits both --data and --dashboard. "-1" after --port is read as its value, then refused
  // as a number. The twenty nines exceed 64 bits, yet must be reported as out of range, not as an
  // invalid number.
  const std::vector<Case> cases{
      {{},
       "usage: zelvo [-h] "
       "{agent,lab,managed,demo,list,backup,restore,verify,pilot-init,pilot-peers}",
       "zelvo: error: the following arguments are required: subcommand"},
      {{"bogus"}, "usage: zelvo [-h]", "zelvo: error: invalid subcommand 'bogus'"},
      {{"--kit", "k", "list"}, "usage: zelvo [-h]", "zelvo: error: unrecognised option '--kit'"},
      {{"list"}, "usage: zelvo list [-h] --kit KIT", "the following arguments are required: --kit"},
      {{"list", "--kit"},
       "usage: zelvo list",
       "the required argument for option '--kit' is missing"},
      {{"list", "--kit", "k", "--bogus"}, "usage: zelvo list", "unrecognised option '--bogus'"},
      {{"list", "--kit", "k", "extra"}, "usage: zelvo list", "unrecognised arguments: extra"},
      {{"list", "--kit", "a", "--kit", "b"},
       "usage: zelvo list",
       "'--kit' cannot be specified more than once"},
      {{"backup", "--kit", "k"},
       "usage: zelvo backup [-h] --kit KIT [--reread] [--json] folders [folders ...]",
       "the following arguments are required: folders"},
      {{"backup", "a"}, "usage: zelvo backup", "the following arguments are required: --kit"},
      {{"restore", "--kit", "k", snapshot},
       "usage: zelvo restore [-h] --kit KIT [--json] snapshot destination",
       "the following arguments are required: destination"},
      {{"restore", "--kit", "k", snapshot, "d", "e"},
       "usage: zelvo restore",
       "unrecognised arguments: e"},
      {{"verify", "--kit", "k"},
       "usage: zelvo verify [-h] --kit KIT [--repair] [--json] snapshot",
       "the following arguments are required: snapshot"},
      {{"verify"}, "usage: zelvo verify", "the following arguments are required: --kit, snapshot"},
      {{"verify", "--kit", "k", snapshot, "--repair=yes"},
       "usage: zelvo verify",
       "'--repair' does not take any arguments"},
      {{"list", "--kit", "k", "--json=no"}, "usage: zelvo list", "'--json' does not take any arguments"},
      {{"agent", "--json"}, "usage: zelvo agent", "unrecognised option '--json'"},
      {{"demo", "--da", "x"}, "usage: zelvo demo", "'--da' is ambiguous"},
      {{"demo", "--port", "abc"},
       "usage: zelvo demo",
       "argument --port: invalid whole number: 'abc'"},
      {{"demo", "--port", "65536"},
       "usage: zelvo demo",
       "argument --port: 65536 is not between 0 and 65535"},
      {{"demo", "--port", "99999999999999999999"},
       "usage: zelvo demo",
       "is not between 0 and 65535"},
      {{"agent", "--port", "-1"},
       "usage: zelvo agent",
       "argument --port: invalid whole number: '-1'"},
      {{"lab", "--port", "8.5"},
       "usage: zelvo lab",
       "argument --port: invalid whole number: '8.5'"},
      {{"managed", "--port", ""},
       "usage: zelvo managed",
       "argument --port: invalid whole number: ''"},
      {{"pilot-init", "--data", "p", "--ip", "1.2.3.4", "--export", "e", "--peer-port", "x"},
       "usage: zelvo pilot-init [-h] --data DATA --ip IP [--peer-port PEER_PORT] --export EXPORT",
       "argument --peer-port: invalid whole number: 'x'"},
      {{"pilot-init", "--data", "p"},
       "usage: zelvo pilot-init",
       "the following arguments are required: --ip, --export"},
      {{"pilot-peers", "--data", "p"},
       "usage: zelvo pilot-peers",
       "the following arguments are required: --file"},
  };
  for (const Case& c : cases) {
    UsageError error = usage_error(c.args);
    // Only the beginning is compared, so most rows can name just the subcommand and leave its full
    // option list to the rows that spell it out.
    EXPECT_TRUE(error.usage.starts_with(c.usage_start)) << joined(c.args) << "\n" << error.usage;
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << joined(c.args) << "\n"
                                                              << error.reason;
    // The first newline must also be the last character, which makes the reason exactly one
    // complete line. An empty reason fails at ends_with, before size() - 1 could wrap around.
    EXPECT_TRUE(error.reason.ends_with("\n") && error.reason.find('\n') == error.reason.size() - 1)
        << error.reason;
  }
}

TEST(CommandLine, ProgramHelpListsSubcommandsInOrderWithTheirTexts) {
  // The order of the rows is the order the help must have. A subcommand with an empty text is
  // checked for its name and place alone, since an empty string is found in every line.
  const std::vector<std::pair<std::string, std::string>> subcommands{
      {"agent", "Run a persistent local agent"},
      {"lab", "Run a persistent local lab"},
      {"managed", "Run a persistent local managed"},
      {"demo", "Run encrypted backup and recovery on five local storage peers"},
      {"list", ""},
      {"backup", ""},
      {"restore", ""},
      {"verify", ""},
      {"pilot-init", "Provision explicit TLS for a private test network"},
      {"pilot-peers", "Import trusted pilot peer descriptors"},
  };
  // In the last list help wins although a subcommand follows: the result is the program's help,
  // not that of list.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--he"}, Args{"--h", "list"}}) {
    std::string help = help_text(args);
    EXPECT_NE(help.find("Zelvo Backup development prototype"), std::string::npos) << joined(args);
    // The search starts at this heading because the subcommand names also occur in the usage line
    // above it.
    std::size_t previous = help.find("subcommands:");
    ASSERT_NE(previous, std::string::npos) << help;
    for (const auto& [name, text] : subcommands) {
      // Searching onward from the previous entry is what checks the order: a name listed too early
      // is not found any more. The newline and two spaces tie the match to the start of an entry,
      // so a name inside a description does not count.
      std::size_t at = help.find("\n  " + name, previous);
      ASSERT_NE(at, std::string::npos) << name << " missing or out of order in\n" << help;
      // Starts one past the match, as the match itself begins with a newline and would otherwise
      // give an empty line. If no newline follows, substr runs to the end of the text.
      std::size_t line_end = help.find('\n', at + 1);
      EXPECT_NE(help.substr(at, line_end - at).find(text), std::string::npos) << name;
      previous = at + 1;
    }
  }
}

// The help states the default that parsing would use in the same environment.
TEST(CommandLine, RunnerHelpStatesTheProfileDefaultOfThisEnvironment) {
  // LOCALAPPDATA is unset and XDG_DATA_HOME absolute, so the data home must win over HOME in the
  // help, just as it does in parsing.
  const Environment environment{std::nullopt, "/srv/owner-data", "/home/owner"};
  struct Case {
    std::string subcommand;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"agent", R"(--data DATA +Profile folder \(default: /srv/owner-data/ZelvoBackup\))"},
           {"managed", R"(--data DATA +Profile folder \(default: /srv/owner-data/ZelvoBackupManaged\))"}}) {
    // Called directly because help_text parses with the empty environment, where the default would
    // be a bare folder name.
    ParseOutcome outcome = parse_command_line({c.subcommand, "-h"}, environment);
    auto* help = std::get_if<HelpRequest>(&outcome);
    ASSERT_NE(help, nullptr) << c.subcommand;
    // The column widens with the longest option of the subcommand.
    EXPECT_TRUE(std::regex_search(help->text, std::regex(c.expected))) << help->text;
  }
}

// "list -h" lacks --kit and "restore --kit k --help" lacks both positionals, yet each must give
// help instead of a usage error.
TEST(CommandLine, SubcommandHelpShowsItsOptionsAndComesBeforeRequiredChecks) {
  struct Case {
    Args args;
    std::vector<std::string> expected;
  };
  // The runs of spaces are part of the check. Descriptions start two columns after the longest
  // entry: "--data DATA" has 11 characters and gets two spaces, while "snapshot" has 8 and gets
  // five, to line up with the 11 of "destination".
  const std::vector<Case> cases{
      {{"demo", "-h"},
       {"usage: zelvo demo [-h] [--data DATA] [--dashboard] [--port PORT] [--open]",
        "Run encrypted backup and recovery on five local storage peers",
        "--data DATA  New folder for sample data; must not exist",
        "--dashboard  Keep peers running with a browser dashboard"}},
      {{"pilot-init", "--help"},
       {"Provision explicit TLS for a private test network", "--export EXPORT",
        "Private connection descriptor output"}},
      {{"pilot-peers", "--he"},
       {"Import trusted pilot peer descriptors", "JSON array of other devices' descriptors"}},
      {{"agent", "-h"},
       {"usage: zelvo agent [-h] [--data DATA] [--port PORT] [--open]",
        "Run a persistent local agent"}},
      {{"managed", "--help"}, {"Run a persistent local managed"}},
      {{"list", "-h"}, {"usage: zelvo list [-h] --kit KIT", "show this help message and exit"}},
      {{"restore", "--kit", "k", "--help"},
       {"positional arguments:", "destination",
        "snapshot     Saved version id, or a unique prefix of at least 8 characters", "--json"}},
      {{"verify", "--h"}, {"--repair", "--json", "unique prefix of at least 8 characters"}},
      {{"backup", "-h"}, {"--json", "Print the result as JSON, as when standard output is no terminal"}},
      {{"lab", "-h"}, {"--data DATA  Folder of the six devices (default: local-lab)"}},
  };
  for (const Case& c : cases) {
    std::string help = help_text(c.args);
    // Each fragment is searched for from the start, so their order in the help is left open.
    for (const std::string& expected : c.expected)
      EXPECT_NE(help.find(expected), std::string::npos)
          << joined(c.args) << " lacks " << expected << " in\n"
          << help;
  }
}

}  // namespace
}  // namespace zelvo
