// The command line's grammar: every subcommand with its options, positionals, help texts and
// defaults. parse_command_line is a pure function of the arguments and the environment, so the
// whole grammar can be checked without starting a process; it yields the parsed command, the
// help text that was asked for, or a usage error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "demo/demo_command.h"
#include "pilot/pilot_port.h"

namespace zelvo {

inline constexpr std::string_view PROGRAM_NAME = "zelvo";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Zelvo Backup development prototype";

// The parts of the environment that the grammar's defaults depend on. Profiles live in
// LOCALAPPDATA when it is set; otherwise, where Linux keeps per-user data (XDG_DATA_HOME, or
// HOME/.local/share). current() leaves the last two unset on Windows, whose profiles then
// stay relative to the current folder as they always have.
struct Environment {
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
  std::optional<std::string> home;            // HOME
  static Environment current();
};

enum class RunnerMode { agent, lab, managed };

// agent, lab and managed: a persistent agent on a profile folder.
struct RunnerCommand {
  RunnerMode mode = RunnerMode::agent;
  std::filesystem::path data;
  std::optional<std::uint16_t> port;
  bool open = false;
  // managed only: the membership service's origin for this run, as given.
  std::optional<std::string> service = std::nullopt;
};

// The vault commands print JSON, unless a person reads standard output (a terminal) and
// --json was not given: then a short summary.
struct ListCommand {
  std::filesystem::path kit;
  bool json = false;
};

struct BackupCommand {
  std::filesystem::path kit;
  std::vector<std::filesystem::path> folders;
  bool json = false;
  bool reread = false;  // read every file, whatever the placement index says
};

// snapshot is a full id or a unique prefix of at least 8 characters (restore and verify).
struct RestoreCommand {
  std::filesystem::path kit;
  std::string snapshot;
  std::filesystem::path destination;
  bool json = false;
};

struct VerifyCommand {
  std::filesystem::path kit;
  std::string snapshot;
  bool repair = false;
  bool json = false;
};

struct PilotInitCommand {
  std::filesystem::path data;
  std::string ip;
  // Any whole number: the provisioning itself says which ports it accepts.
  std::int64_t peer_port = DEFAULT_PILOT_PORT;
  std::filesystem::path export_path;
};

struct PilotPeersCommand {
  std::filesystem::path data;
  std::filesystem::path file;
};

using Command = std::variant<RunnerCommand, DemoCommand, ListCommand, BackupCommand, RestoreCommand,
                             VerifyCommand, PilotInitCommand, PilotPeersCommand>;

// -h or --help was given: print text to standard output and end with status 0.
struct HelpRequest {
  std::string text;
};

// The command line breaks the grammar: print both to standard error and end with status 2.
struct UsageError {
  std::string usage;   // the usage summary of the program or of the subcommand, ends in "\n"
  std::string reason;  // one line, ends in "\n"
};

using ParseOutcome = std::variant<Command, HelpRequest, UsageError>;

// args excludes the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const Environment& environment);

}  // namespace zelvo
