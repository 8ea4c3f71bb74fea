/*
 * Turns the program's arguments into a typed command, a help text or a usage error, driven by one
 * table of subcommand rules. parse_command_line settles program help and a bad first argument
 * itself, then hands the remaining arguments to the matching rule. There they are split into
 * options and positionals, help is answered, missing and surplus arguments are refused, and only
 * then does the rule's builder create the command. Builders rely on that order and read required
 * values without testing them. Usage lines, help and the list of choices come from the same table,
 * so a new entry appears in all of them.
 */
#include "cli/command_line.h"

#include <boost/program_options.hpp>
#include <functional>
#include <map>
#include <string_view>

#include "common/files.h"
#include "common/platform.h"
#include "common/option_grammar.h"

namespace zelvo {

namespace po = boost::program_options;

namespace {

// What help shows as an option's default, worked out from the environment as parsing does.
using ShownDefault = std::function<std::string(const Environment&)>;

using CommandBuilder = std::function<Command(const Arguments&, const Environment&)>;

// An aggregate filled by position in the table below, so the order of its fields matters. build
// runs only after parse_subcommand has found no missing and no surplus arguments.
struct SubcommandRule {
  std::string name;
  std::string help;
  std::vector<OptionRule> options;
  std::vector<PositionalRule> positionals;
  CommandBuilder build;
  // What help shows as the default of an option, by the option's name.
  std::map<std::string, ShownDefault> shown_defaults = {};
};

std::optional<std::uint16_t> optional_port(const Arguments& arguments, const std::string& name) {
  std::optional<std::string> text = arguments.value(name);
  // Absence is kept apart from a given port, so that the command can tell "not asked for" from a
  // number.
  if (!text) return std::nullopt;
  return whole_port(name, *text);
}

// Stays 64 bits wide instead of being narrowed to a port type, because the range is judged later
// by the provisioning.
std::int64_t peer_port(const Arguments& arguments) {
  std::optional<std::string> text = arguments.value("peer-port");
  return text ? whole_number_argument("peer-port", *text) : DEFAULT_PILOT_PORT;
}

// A variable that is set but empty counts as unset. Otherwise an empty LOCALAPPDATA would win over
// the user's data home and yield a path relative to the current folder.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// Where per-user data lives when LOCALAPPDATA does not say: XDG_DATA_HOME when it is an
// absolute path (a relative one is to be ignored), otherwise HOME/.local/share.
std::optional<std::filesystem::path> user_data_home(const Environment& environment) {
  if (is_set(environment.xdg_data_home) &&
      path_of_utf8(*environment.xdg_data_home).is_absolute())
    return path_of_utf8(*environment.xdg_data_home);
  if (is_set(environment.home)) return path_of_utf8(*environment.home) / ".local" / "share";
  return std::nullopt;
}

// The default profile folder of agent and managed: inside LOCALAPPDATA, else inside the
// user's data home, else (neither known) relative to the current folder.
std::filesystem::path local_profile(const Environment& environment, const char* folder) {
  if (is_set(environment.local_app_data))
    return path_of_utf8(*environment.local_app_data) / folder;
  // With LOCALAPPDATA unset, XDG_DATA_HOME=data and HOME=/home/u, the relative value is passed
  // over and the agent's profile is /home/u/.local/share/ZelvoBackup.
  if (auto data_home = user_data_home(environment)) return *data_home / folder;
  return folder;
}

using DefaultData = std::function<std::filesystem::path(const Environment&)>;

// default_data serves both the help text and the builder, so the default that help shows is the
// folder a run without --data uses in the same environment.
SubcommandRule runner_rule(std::string name, RunnerMode mode, std::string data_help,
                           DefaultData default_data) {
  // Has to be composed before name is moved into the result below.
  std::string help = "Run a persistent local " + name;
  ShownDefault shown = [default_data](const Environment& e) { return default_data(e).string(); };
  std::vector<OptionRule> options{value_option("data", std::move(data_help)), value_option("port"),
                                  flag_option("open")};
  // Only managed declares --service, and the builder leaves the command's service empty for the
  // other two modes.
  if (mode == RunnerMode::managed) {
    options.push_back(value_option(
        "service", "Membership service origin (default: the enrolled one, else the build's)"));
  }
  return {std::move(name),
          std::move(help),
          std::move(options),
          {},
          [mode, default_data](const Arguments& a, const Environment& environment) -> Command {
            // The default is worked out only when --data is absent, from the environment passed to
            // the parser and not from the process itself.
            std::optional<std::string> data = a.value("data");
            return RunnerCommand{mode,
                                 data ? path_of_utf8(*data) : default_data(environment),
                                 optional_port(a, "port"), a.flag("open"),
                                 mode == RunnerMode::managed ? a.value("service") : std::nullopt};
          },
          {{"data", shown}}};
}

// Puts the required --kit first and --json last around a command's own options, which is also
// their order in help. The help text is left empty, so subcommand_help prints no description for
// these commands.
SubcommandRule kit_rule(std::string name, std::vector<OptionRule> extra_options,
                        std::vector<PositionalRule> positionals, CommandBuilder build) {
  std::vector<OptionRule> options{required_option("kit")};
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  options.push_back(
      flag_option("json", "Print the result as JSON, as when standard output is no terminal"));
  return {std::move(name), "", std::move(options), std::move(positionals), std::move(build)};
}

std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& texts) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& text : texts) paths.push_back(path_of_utf8(text));
  return paths;
}

// Shared by restore and verify. The length and uniqueness of a prefix are not tested in the
// grammar; the builders pass the text on as typed.
const PositionalRule SNAPSHOT_POSITIONAL{
    "snapshot", false, "Saved version id, or a unique prefix of at least 8 characters"};

// The grammar, in the order in which help lists the subcommands.
const std::vector<SubcommandRule>& subcommands() {
  // Built once, on the first call, and kept until the program ends, so the pointers that
  // find_subcommand returns stay valid. Building it late also means SNAPSHOT_POSITIONAL is ready
  // by the time main can parse anything.
  static const std::vector<SubcommandRule> table{
      runner_rule("agent", RunnerMode::agent, "Profile folder",
                  [](const Environment& e) { return local_profile(e, "ZelvoBackup"); }),
      runner_rule("lab", RunnerMode::lab, "Folder of the six devices",
                  [](const Environment&) { return std::filesystem::path("local-lab"); }),
      runner_rule("managed", RunnerMode::managed, "Profile folder",
                  [](const Environment& e) { return local_profile(e, "ZelvoBackupManaged"); }),
      {"demo",
       "Run encrypted backup and recovery on five local storage peers",
       {value_option("data", "New folder for sample data; must not exist"),
        flag_option("dashboard", "Keep peers running with a browser dashboard"),
        value_option("port"), flag_option("open")},
       {},
       [](const Arguments& a, const Environment&) -> Command {
         // Unlike the runner commands, demo does not keep an absent port apart: it becomes 0. The
         // default folder is relative to the current one.
         return DemoCommand{path_of_utf8(a.value_or("data", "demo-data")), a.flag("dashboard"),
                            optional_port(a, "port").value_or(0), a.flag("open")};
       }},
      kit_rule("list", {}, {},
               [](const Arguments& a, const Environment&) -> Command {
                 // The dereference holds because --kit is a required option, and parse_subcommand
                 // reports a missing one before it calls the builder.
                 return ListCommand{path_of_utf8(*a.value("kit")), a.flag("json")};
               }),
      kit_rule("backup", {flag_option("reread", "Read every file, also those unchanged since the last backup")},
               {{"folders", true}},
               [](const Arguments& a, const Environment&) -> Command {
                 return BackupCommand{path_of_utf8(*a.value("kit")), as_paths(a.positionals()), a.flag("json"),
                                      a.flag("reread")};
               }),
      kit_rule("restore", {}, {SNAPSHOT_POSITIONAL, {"destination", false}},
               [](const Arguments& a, const Environment&) -> Command {
                 // Positionals are read by index, so these indices must follow the order in the
                 // rule: snapshot first, destination second.
                 return RestoreCommand{path_of_utf8(*a.value("kit")), a.positionals()[0], path_of_utf8(a.positionals()[1]),
                                       a.flag("json")};
               }),
      kit_rule("verify", {flag_option("repair")}, {SNAPSHOT_POSITIONAL},
               [](const Arguments& a, const Environment&) -> Command {
                 return VerifyCommand{path_of_utf8(*a.value("kit")), a.positionals()[0], a.flag("repair"),
                                      a.flag("json")};
               }),
      {"pilot-init",
       "Provision explicit TLS for a private test network",
       {required_option("data"), required_option("ip"), value_option("peer-port"),
        required_option("export", "Private connection descriptor output")},
       {},
       [](const Arguments& a, const Environment&) -> Command {
         return PilotInitCommand{path_of_utf8(*a.value("data")), *a.value("ip"),
                                 peer_port(a), path_of_utf8(*a.value("export"))};
       }},
      {"pilot-peers",
       "Import trusted pilot peer descriptors",
       {required_option("data"),
        required_option("file", "JSON array of other devices' descriptors")},
       {},
       [](const Arguments& a, const Environment&) -> Command {
         return PilotPeersCommand{path_of_utf8(*a.value("data")), path_of_utf8(*a.value("file"))};
       }},
  };
  return table;
}

// Names must match in full: "back" does not select backup. The result points into the static
// table, or is null when no rule matches.
const SubcommandRule* find_subcommand(std::string_view name) {
  for (const SubcommandRule& rule : subcommands())
    if (rule.name == name) return &rule;
  return nullptr;
}

// --- help and usage text -------------------------------------------------------------------

std::string choices(std::string_view separator) {
  std::string text;
  // The separator goes before each name but the first, recognised by the text still being empty.
  // With "," the result starts "agent,lab,managed".
  for (const SubcommandRule& rule : subcommands())
    text += (text.empty() ? "" : std::string(separator)) + rule.name;
  return text;
}

std::string program_usage() {
  return "usage: " + std::string(PROGRAM_NAME) + " [-h] {" + choices(",") + "} ...\n";
}

std::string subcommand_usage(const SubcommandRule& rule) {
  return "usage: " + std::string(PROGRAM_NAME) + " " + rule.name + " [-h]" +
         usage_arguments(rule.options, rule.positionals) + "\n";
}

std::string program_help() {
  HelpRows rows;
  for (const SubcommandRule& rule : subcommands()) rows.emplace_back(rule.name, rule.help);
  return program_usage() + "\n" + std::string(PROGRAM_DESCRIPTION) + "\n" +
         help_section("subcommands", rows) + help_section("options", {HELP_ROW});
}

std::string option_help(const SubcommandRule& rule, const OptionRule& option,
                        const Environment& environment) {
  // Only options with an entry in shown_defaults get the suffix. For lab, --data reads "Folder of
  // the six devices (default: local-lab)".
  auto shown = rule.shown_defaults.find(option.name);
  if (shown == rule.shown_defaults.end()) return option.help;
  return option.help + " (default: " + shown->second(environment) + ")";
}

std::string subcommand_help(const SubcommandRule& rule, const Environment& environment) {
  std::string text = subcommand_usage(rule);
  if (!rule.help.empty()) text += "\n" + rule.help + "\n";
  if (!rule.positionals.empty()) {
    HelpRows rows;
    for (const PositionalRule& positional : rule.positionals)
      rows.emplace_back(positional.name, positional.help);
    text += help_section("positional arguments", rows);
  }
  // The help option is not among a rule's own options, so its row is added by hand.
  HelpRows rows{HELP_ROW};
  for (const OptionRule& option : rule.options)
    rows.emplace_back(option_form(option), option_help(rule, option, environment));
  return text + help_section("options", rows);
}

// --- parsing -------------------------------------------------------------------------------

UsageError program_error(const std::string& reason) {
  return {program_usage(), std::string(PROGRAM_NAME) + ": error: " + reason + "\n"};
}

UsageError subcommand_error(const SubcommandRule& rule, const std::string& reason) {
  return {subcommand_usage(rule),
          std::string(PROGRAM_NAME) + " " + rule.name + ": error: " + reason + "\n"};
}

// "-h", or "--help" shortened to any prefix (the program has no other option).
bool is_program_help(std::string_view arg) {
  // The size test keeps a bare "--" out, since its empty remainder would count as a prefix of
  // "help". So "--he" asks for help, while "--helpx" does not.
  return arg == "-h" || (arg.size() > 2 && arg.substr(0, 2) == "--" &&
                         std::string_view("help").starts_with(arg.substr(2)));
}

ParseOutcome parse_subcommand(const SubcommandRule& rule, const std::vector<std::string>& args,
                              const Environment& environment) {
  // An optional lets the arguments be created inside the try block and used after it, so that this
  // handler covers the tokenising alone.
  std::optional<Arguments> parsed;
  try {
    parsed.emplace(tokenise(rule.options, args));
  } catch (const po::error& e) {
    // po::error is the base class of the option library's errors, so its message becomes the
    // reason in the usage error.
    return subcommand_error(rule, e.what());
  }
  const Arguments& arguments = *parsed;
  // Must come before the checks for missing arguments; otherwise "restore --help" would be refused
  // for lacking --kit.
  if (arguments.given("help")) return HelpRequest{subcommand_help(rule, environment)};
  if (auto missing = missing_arguments(rule.options, rule.positionals, arguments); !missing.empty())
    return subcommand_error(rule, "the following arguments are required: " + joined(missing, ", "));
  if (auto surplus = surplus_positionals(rule.positionals, arguments.positionals()); !surplus.empty())
    return subcommand_error(rule, "unrecognised arguments: " + joined(surplus, " "));
  try {
    // A builder can still refuse a value, for instance while converting a port. Rejected is caught
    // here so that the user gets this subcommand's usage and the reason.
    return rule.build(arguments, environment);
  } catch (const Rejected& rejected) {
    return subcommand_error(rule, rejected.reason);
  }
}

}  // namespace

namespace {

std::optional<std::string> variable(const char* name) { return environment_text(name); }

}  // namespace

Environment Environment::current() {
#ifdef _WIN32
  return {variable("LOCALAPPDATA"), std::nullopt, std::nullopt};
#else
  // The values follow the member order of Environment. All three have the same type, so a swapped
  // pair would still compile.
  return {variable("LOCALAPPDATA"), variable("XDG_DATA_HOME"), variable("HOME")};
#endif
}

ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const Environment& environment) {
  if (args.empty()) return program_error("the following arguments are required: subcommand");
  const std::string& first = args.front();
  // Help is tested before the check for a leading dash, which would otherwise report "-h" as an
  // unrecognised option.
  if (is_program_help(first)) return HelpRequest{program_help()};
  // Options belong after the subcommand, so "--json list" is refused here although list accepts
  // --json.
  if (first.starts_with("-")) return program_error("unrecognised option '" + first + "'");
  const SubcommandRule* rule = find_subcommand(first);
  if (!rule)
    return program_error("invalid subcommand '" + first + "' (choose from " + choices(", ") + ")");
  // Skipping the first argument is valid because an empty list was answered at the top; with only
  // a subcommand given, the rest is an empty list.
  return parse_subcommand(*rule, {args.begin() + 1, args.end()}, environment);
}

}  // namespace zelvo
