// The operator's command line of the membership service: its grammar, parsed by a pure
// function of the arguments, and the running of each command against the database it names.
// Every command but serve prints its result as JSON and ends; serve answers the device API
// until Ctrl+C or SIGTERM. All of them may run at once on one database.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo {

inline constexpr std::string_view SERVICE_PROGRAM_NAME = "zelvo-service";
inline constexpr std::string_view SERVICE_FAILURE_PREFIX = "Zelvo Backup service: ";
inline constexpr std::string_view DEFAULT_SERVICE_DATABASE = "sqlite:zelvo-service.sqlite3";
inline constexpr std::string_view DEFAULT_SERVICE_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_SERVICE_PORT = 8470;
inline constexpr std::int64_t DEFAULT_CODE_HOURS = 24;
inline constexpr std::int64_t MOST_CODE_HOURS = 720;

struct ServeCommand {
  std::string database;
  std::string host;
  std::uint16_t port = DEFAULT_SERVICE_PORT;
  std::optional<std::string> cert;  // both or neither
  std::optional<std::string> key;
  std::optional<std::string> origin;  // the public origin the pages will name
  bool open_signup = false;           // for the pages: sign-up without an invitation
};

struct AccountCreateCommand {
  std::string database;
  std::string email;
  bool password_stdin = false;
};

enum class AccountChange { approve, block, unblock };

struct AccountChangeCommand {
  std::string database;
  AccountChange change = AccountChange::approve;
  std::string account;  // e-mail address or account id
};

struct AccountListCommand {
  std::string database;
};

struct CodeCreateCommand {
  std::string database;
  std::string account;
  std::int64_t hours = DEFAULT_CODE_HOURS;
};

struct DeviceListCommand {
  std::string database;
  std::optional<std::string> account;
};

struct DeviceChangeCommand {
  std::string database;
  std::string device_id;
  bool blocked = false;
};

using ServiceCommand =
    std::variant<ServeCommand, AccountCreateCommand, AccountChangeCommand, AccountListCommand,
                 CodeCreateCommand, DeviceListCommand, DeviceChangeCommand>;

// -h or --help: print text on standard output, status 0.
struct ServiceHelpRequest {
  std::string text;
};

// The arguments break the grammar: print both on standard error, status 2.
struct ServiceUsageError {
  std::string usage;   // ends in "\n"
  std::string reason;  // one line, ends in "\n"
};

using ServiceParseOutcome = std::variant<ServiceCommand, ServiceHelpRequest, ServiceUsageError>;

// args excludes the program name.
ServiceParseOutcome parse_service_command_line(const std::vector<std::string>& args);

// Runs a parsed command; results go to out, the password (if asked for) comes from in.
// Errors pass to the caller.
void run_service_command(const ServiceCommand& command, std::istream& in, std::ostream& out);

// The whole program behind main: parse, run, report. Returns the exit status.
int run_service_console(const std::vector<std::string>& args);

}  // namespace zelvo
