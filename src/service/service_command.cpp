/*
 * Turns the operator's arguments into one typed command, runs it and maps the outcome to an exit
 * status. The tables in groups() and commands() drive lookup, usage lines and help alike, so a
 * command's row is the one place its grammar is written. Parsing yields a command, a help text or
 * a usage error and does not open the database. Running visits the command: each handler opens the
 * store itself, and all but serve end by printing JSON. Failures travel as exceptions up to
 * run_reporting_failures, which prints them as one line.
 */
#include "service/service_command.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/option_grammar.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "service/accounts.h"
#include "service/password.h"
#include "service/routes.h"
#include "service/service_store.h"

namespace zelvo {

namespace po = boost::program_options;

namespace {

// For a command that parsed but failed while running; a broken grammar gives STATUS_USAGE instead.
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

// --- the grammar ---------------------------------------------------------------------------

using CommandBuilder = std::function<ServiceCommand(const Arguments&)>;

// Rows do not list --database themselves; all_options adds it, so a builder for any row may call
// this.
std::string database(const Arguments& arguments) {
  return arguments.value_or("database", std::string(DEFAULT_SERVICE_DATABASE));
}

// group is empty for a command of one word (serve), else the first of two words.
struct CommandRule {
  std::string group;
  std::string name;
  std::string help;
  // The command's own options only, without --database and --help.
  std::vector<OptionRule> options;
  std::vector<PositionalRule> positionals;
  // Called by parse_command after its checks for missing and surplus arguments. It may throw
  // Rejected for a bad value, which becomes a usage error.
  CommandBuilder build;

  std::string words() const { return group.empty() ? name : group + " " + name; }
};

struct GroupRule {
  std::string name;
  std::string help;
};

// Both ends of the range are allowed: 1 and 720 pass, 0 and 721 are rejected, and without --hours
// the result is 24.
std::int64_t code_hours(const Arguments& arguments) {
  const std::optional<std::string> text = arguments.value("hours");
  if (!text) return DEFAULT_CODE_HOURS;
  const std::int64_t hours = whole_number_argument("hours", *text);
  if (hours < 1 || hours > MOST_CODE_HOURS)
    throw Rejected{"argument --hours: " + *text + " is not between 1 and " +
                   std::to_string(MOST_CODE_HOURS)};
  return hours;
}

struct ListenAddress {
  std::string host;
  std::uint16_t port;
};

ListenAddress listen_address(const Arguments& arguments) {
  const std::optional<std::string> text = arguments.value("listen");
  if (!text) return {std::string(DEFAULT_SERVICE_HOST), DEFAULT_SERVICE_PORT};
  // The last colon splits the text, so a host may itself contain colons: "[::1]:8470" gives
  // "[::1]" and "8470". An empty host, as in ":8470", is refused here, while the port text is left
  // to whole_port.
  const std::size_t colon = text->rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw Rejected{"argument --listen: expected ADDR:PORT: '" + *text + "'"};
  return {text->substr(0, colon), whole_port("listen", text->substr(colon + 1))};
}

ServiceCommand build_serve(const Arguments& a) {
  // Keeps the rule that a ServeCommand holds both or neither. server_options tests only cert to
  // decide whether plain HTTP is allowed, so a lone certificate must not get that far.
  if (a.given("cert") != a.given("key")) throw Rejected{"--cert and --key are given together"};
  const ListenAddress listen = listen_address(a);
  return ServeCommand{database(a),     listen.host,       listen.port,
                      a.value("cert"),  a.value("key"),    a.value("origin"),
                      a.flag("open-signup")};
}

// Reads the first positional unchecked and so relies on parse_command having reported a missing
// one before it builds.
ServiceCommand build_account_change(const Arguments& a, AccountChange change) {
  return AccountChangeCommand{database(a), change, a.positionals()[0]};
}

// "serve" stands here although it is a command and not a group, because the program's usage, help
// and list of choices are made from this table. The parser tries one-word commands first, so it is
// not looked up as a group.
const std::vector<GroupRule>& groups() {
  static const std::vector<GroupRule> table{
      {"serve", "Serve the device API"},
      {"account", "Create, approve, block and list accounts"},
      {"code", "Create enrolment codes"},
      {"device", "List, block and unblock devices"},
  };
  return table;
}

const PositionalRule ACCOUNT_POSITIONAL{"account", false, "E-mail address or account id"};
const PositionalRule DEVICE_POSITIONAL{"device_id", false, "Device id"};

// Built once, on the first call, and not changed afterwards; commands_of hands out pointers into
// it that stay valid for the rest of the run.
const std::vector<CommandRule>& commands() {
  static const std::vector<CommandRule> table{
      {"",
       "serve",
       "Serve the device API until Ctrl+C or SIGTERM",
       {value_option("listen", "ADDR:PORT to listen on (default: 127.0.0.1:8470)"),
        value_option("cert", "PEM certificate chain; serves TLS with --key"),
        value_option("key", "PEM private key of the certificate"),
        value_option("origin", "Public origin (default: derived from the listen address)"),
        flag_option("open-signup", "Let anyone sign up")},
       {},
       build_serve},
      {"account",
       "create",
       "Create an approved account",
       {required_option("email", "The account's e-mail address"),
        flag_option("password-stdin", "Read the password as one line from standard input")},
       {},
       [](const Arguments& a) -> ServiceCommand {
         // The address can be dereferenced because the row marks --email as required; turning that
         // into a plain value_option would need a check here.
         return AccountCreateCommand{database(a), *a.value("email"), a.flag("password-stdin")};
       }},
      {"account", "approve", "Approve an account", {}, {ACCOUNT_POSITIONAL},
       [](const Arguments& a) { return build_account_change(a, AccountChange::approve); }},
      {"account", "block", "Block an account and its devices", {}, {ACCOUNT_POSITIONAL},
       [](const Arguments& a) { return build_account_change(a, AccountChange::block); }},
      {"account", "unblock", "Unblock an account", {}, {ACCOUNT_POSITIONAL},
       [](const Arguments& a) { return build_account_change(a, AccountChange::unblock); }},
      {"account", "list", "List every account", {}, {},
       [](const Arguments& a) -> ServiceCommand { return AccountListCommand{database(a)}; }},
      {"code",
       "create",
       "Create an enrolment code for an account",
       {required_option("account", "E-mail address or account id"),
        value_option("hours", "Hours until it expires, 1 to 720 (default: 24)")},
       {},
       [](const Arguments& a) -> ServiceCommand {
         // code_hours may throw Rejected, so a bad --hours is reported with this command's usage
         // line and status 2.
         return CodeCreateCommand{database(a), *a.value("account"), code_hours(a)};
       }},
      {"device",
       "list",
       "List the devices, of every account or of one",
       {value_option("account", "E-mail address or account id")},
       {},
       [](const Arguments& a) -> ServiceCommand {
         // The account stays optional: an absent one means the devices of every account.
         return DeviceListCommand{database(a), a.value("account")};
       }},
      {"device", "block", "Block a device", {}, {DEVICE_POSITIONAL},
       [](const Arguments& a) -> ServiceCommand {
         // The last field is the state to set, so block and unblock share one command type and one
         // handler.
         return DeviceChangeCommand{database(a), a.positionals()[0], true};
       }},
      {"device", "unblock", "Unblock a device", {}, {DEVICE_POSITIONAL},
       [](const Arguments& a) -> ServiceCommand {
         return DeviceChangeCommand{database(a), a.positionals()[0], false};
       }},
  };
  return table;
}

// An empty group selects the commands of one word. An unknown group gives an empty list, not an
// error.
std::vector<const CommandRule*> commands_of(std::string_view group) {
  std::vector<const CommandRule*> found;
  for (const CommandRule& rule : commands())
    if (rule.group == group) found.push_back(&rule);
  return found;
}

const OptionRule DATABASE_OPTION =
    value_option("database", "Database URL (default: " + std::string(DEFAULT_SERVICE_DATABASE) + ")");

// Works on a copy, so the table's row stays as it is, and puts --database after the command's own
// options in usage and help.
std::vector<OptionRule> all_options(const CommandRule& rule) {
  std::vector<OptionRule> options = rule.options;
  options.push_back(DATABASE_OPTION);
  return options;
}

// --- help and usage text -------------------------------------------------------------------

const std::string PROGRAM(SERVICE_PROGRAM_NAME);

std::vector<std::string> group_names() {
  std::vector<std::string> names;
  for (const GroupRule& group : groups()) names.push_back(group.name);
  return names;
}

std::vector<std::string> command_names(std::string_view group) {
  std::vector<std::string> names;
  for (const CommandRule* rule : commands_of(group)) names.push_back(rule->name);
  return names;
}

std::string program_usage() {
  return "usage: " + PROGRAM + " [-h] {" + joined(group_names(), ",") + "} ...\n";
}

std::string group_usage(const std::string& group) {
  return "usage: " + PROGRAM + " " + group + " [-h] {" + joined(command_names(group), ",") +
         "} ...\n";
}

std::string command_usage(const CommandRule& rule) {
  return "usage: " + PROGRAM + " " + rule.words() + " [-h]" +
         usage_arguments(all_options(rule), rule.positionals) + "\n";
}

std::string program_help() {
  HelpRows rows;
  for (const GroupRule& group : groups()) rows.emplace_back(group.name, group.help);
  return program_usage() + "\nZelvo Backup membership service\n" +
         help_section("commands", rows) + help_section("options", {HELP_ROW});
}

std::string group_help(const std::string& group) {
  HelpRows rows;
  for (const CommandRule* rule : commands_of(group)) rows.emplace_back(rule->name, rule->help);
  return group_usage(group) + help_section("commands", rows) + help_section("options", {HELP_ROW});
}

// The section for positionals is left out when the row has none; the options section is always
// there, since it starts with the help row and --database is in every list.
std::string command_help(const CommandRule& rule) {
  std::string text = command_usage(rule) + "\n" + rule.help + "\n";
  if (!rule.positionals.empty()) {
    HelpRows rows;
    for (const PositionalRule& positional : rule.positionals)
      rows.emplace_back(positional.name, positional.help);
    text += help_section("positional arguments", rows);
  }
  HelpRows rows{HELP_ROW};
  for (const OptionRule& option : all_options(rule))
    rows.emplace_back(option_form(option), option.help);
  return text + help_section("options", rows);
}

// --- parsing -------------------------------------------------------------------------------

ServiceUsageError usage_error(const std::string& usage, const std::string& words,
                              const std::string& reason) {
  return {usage, words + ": error: " + reason + "\n"};
}

// Used for the program and for groups, where the first word is compared before any tokenising.
// Inside a command, help is an option that tokenise reports.
bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The checks run in a fixed order: grammar, help, missing arguments, surplus ones, then the values
// in build. The first that fails decides the message.
ServiceParseOutcome parse_command(const CommandRule& rule, const std::vector<std::string>& args) {
  const std::string words = PROGRAM + " " + rule.words();
  // Declared outside the try block so that only errors from tokenise are caught there, while the
  // result lives on for the later steps.
  std::optional<Arguments> parsed;
  try {
    parsed.emplace(tokenise(all_options(rule), args));
  } catch (const po::error& e) {
    return usage_error(command_usage(rule), words, e.what());
  }
  const Arguments& arguments = *parsed;
  // Asked before the check for missing arguments, so that "account create --help" works without
  // --email.
  if (arguments.given("help")) return ServiceHelpRequest{command_help(rule)};
  // Looks at the row's own options and not at all_options, as --database has a default and may be
  // absent.
  if (auto missing = missing_arguments(rule.options, rule.positionals, arguments); !missing.empty())
    return usage_error(command_usage(rule), words,
                       "the following arguments are required: " + joined(missing, ", "));
  // "account list foo" ends here, since that row takes no positionals.
  if (auto surplus = surplus_positionals(rule.positionals, arguments.positionals()); !surplus.empty())
    return usage_error(command_usage(rule), words, "unrecognised arguments: " + joined(surplus, " "));
  try {
    return rule.build(arguments);
  } catch (const Rejected& rejected) {
    return usage_error(command_usage(rule), words, rejected.reason);
  }
}

std::string invalid_choice(const std::string& given, const std::vector<std::string>& names) {
  return "argument command: invalid choice: '" + given + "' (choose from " + joined(names, ", ") +
         ")";
}

// Handles the words after the group name: none at all is an error, a help flag prints the group's
// help, and otherwise the first must name one of its commands.
ServiceParseOutcome parse_group(const std::string& group, const std::vector<std::string>& args) {
  const std::string words = PROGRAM + " " + group;
  if (args.empty())
    return usage_error(group_usage(group), words, "the following arguments are required: command");
  if (is_help(args[0])) return ServiceHelpRequest{group_help(group)};
  // The command word is dropped, so parse_command sees only what follows it.
  for (const CommandRule* rule : commands_of(group))
    if (rule->name == args[0]) return parse_command(*rule, {args.begin() + 1, args.end()});
  return usage_error(group_usage(group), words, invalid_choice(args[0], command_names(group)));
}

// --- running -------------------------------------------------------------------------------

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_time(std::int64_t seconds) {
  return format_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// The flush comes before the test, so that a write that fails only when the buffer is emptied, as
// on a full disk, is still noticed and the command does not end with status 0.
void print_json(const Json& value, std::ostream& out) {
  out << write_json(value, JsonForm::indented) << "\n";
  out.flush();
  if (!out) throw IoError("Standard output could not be written");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Ids and addresses alike are looked up trimmed and in lower case. A miss throws, so callers can
// use the record without a check.
AccountRecord account_named(ServiceStore& store, const std::string& email_or_id) {
  std::optional<AccountRecord> account = store.find_account(trimmed_lower(email_or_id));
  if (!account) throw InvalidInput("Unknown account");
  return *account;
}

Json account_json(const AccountRecord& account) {
  return {{"account_id", account.id},
          {"email", account.email},
          {"approved", account.approved},
          {"blocked", account.blocked},
          {"created_at", iso_time(account.created_at)}};
}

// Counts the bytes that do not continue a UTF-8 character, those whose top two bits are not 10.
// "né" is the bytes 6E C3 A9: A9 masked with C0 is 80 and is skipped, so the result is 2.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Takes one line, without its line end; other spaces stay part of the password. Input that has
// already ended gives an empty line, which goes through the same length check.
std::string password_from(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline removes only the "\n", so a line ending in "\r\n" would otherwise leave a "\r" in the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // valid_utf8's result serves only for counting; the password returned is the line's own bytes.
  // Counting code points makes an accented letter stored in two bytes count once.
  if (code_points(valid_utf8(line)) < MIN_PASSWORD_CHARACTERS)
    throw InvalidInput("Choose a password of at least " + std::to_string(MIN_PASSWORD_CHARACTERS) +
                       " characters");
  return line;
}

void create_account(const AccountCreateCommand& c, std::istream& in, std::ostream& out) {
  // The address and the password are dealt with before the store is opened, so input refused here
  // leaves the database untouched.
  const std::string email = normalise_email(c.email);
  const std::string password_hash = c.password_stdin ? hash_password(password_from(in)) : "";
  auto store = open_service_store(c.database);
  std::string id;
  try {
    // The account is approved from the start. A duplicate is learnt from the store's own refusal
    // and not from a lookup beforehand, which another command running on the same database could
    // make out of date.
    id = store->create_account(email, password_hash, true, unix_now());
  } catch (const AlreadyExists&) {
    throw StateError("An account with this e-mail address exists");
  }
  print_json({{"account_id", id}}, out);
}

// Resolves the name to an id, changes the account by that id and reads it again, so the JSON shows
// what the store holds after the change and not the record fetched before it.
void change_account(const AccountChangeCommand& c, std::ostream& out) {
  auto store = open_service_store(c.database);
  const AccountRecord account = account_named(*store, c.account);
  // Approval and blocking are set through separate calls; no case here withdraws an approval.
  switch (c.change) {
    case AccountChange::approve: store->set_account_approved(account.id, true); break;
    case AccountChange::block: store->set_account_blocked(account.id, true); break;
    case AccountChange::unblock: store->set_account_blocked(account.id, false); break;
  }
  print_json(account_json(account_named(*store, account.id)), out);
}

void list_accounts(const AccountListCommand& c, std::ostream& out) {
  auto store = open_service_store(c.database);
  Json list = Json::array();
  for (const AccountRecord& account : store->accounts()) list.push_back(account_json(account));
  print_json(list, out);
}

// The store receives the SHA-256 of the code, so the code itself appears only in this output and
// cannot be listed later. It is stored before it is printed, so a failed insert shows no code.
void create_code(const CodeCreateCommand& c, std::ostream& out) {
  auto store = open_service_store(c.database);
  const AccountRecord account = account_named(*store, c.account);
  const std::string code = new_enrolment_code();
  // Hours become seconds: 24 adds 86400, and the longest allowed, 720, adds 2592000.
  const std::int64_t expires_at = unix_now() + c.hours * 3600;
  store->add_code(sha256_hex(code), account.id, expires_at);
  print_json({{"code", code}, {"expires_at", iso_time(expires_at)}}, out);
}

// Gives null when the heartbeat is not an object, lacks the name or holds something whole_number
// does not accept, so one odd heartbeat does not stop the listing.
Json figure(const Json& figures, const char* name) {
  if (!figures.is_object() || !figures.contains(name)) return nullptr;
  const std::optional<std::int64_t> value = whole_number(figures[name]);
  return value ? Json(*value) : Json(nullptr);
}

// A device not yet heard from has null for last_heard, and the keys are present either way.
Json device_json(const DeviceRecord& device) {
  return {{"device_id", device.id},
          {"account_id", device.account_id},
          {"name", device.name},
          {"status", device.blocked ? "blocked" : "active"},
          {"last_heard", device.last_heard ? Json(iso_time(*device.last_heard)) : Json(nullptr)},
          {"stored_bytes", figure(device.last_heartbeat, "stored_bytes")},
          {"backup_bytes", figure(device.last_heartbeat, "backup_bytes")}};
}

void list_devices(const DeviceListCommand& c, std::ostream& out) {
  auto store = open_service_store(c.database);
  std::optional<std::string> account_id;
  // An unknown account throws here; it does not fall back to listing every device.
  if (c.account) account_id = account_named(*store, *c.account).id;
  Json list = Json::array();
  for (const DeviceRecord& device : store->devices(account_id)) list.push_back(device_json(device));
  print_json(list, out);
}

void change_device(const DeviceChangeCommand& c, std::ostream& out) {
  auto store = open_service_store(c.database);
  const std::string id = trimmed_lower(c.device_id);
  // The id has not been checked at this point. An unknown one is reported by the lookup that
  // follows, which also supplies the state to print.
  store->set_device_blocked(id, c.blocked);
  std::optional<DeviceRecord> device = store->find_device(id);
  if (!device) throw InvalidInput("Unknown device");
  print_json(device_json(*device), out);
}

constexpr std::string_view PLAIN_HOST = "127.0.0.1";

HttpServerOptions server_options(const ServeCommand& c) {
  // The host is compared as text, so "localhost" is refused without a certificate even where it
  // means the same machine. With a certificate any host is accepted.
  if (!c.cert && c.host != PLAIN_HOST)
    throw InvalidInput("Plain HTTP is served only on 127.0.0.1; give --cert and --key");
  HttpServerOptions options;
  options.host = c.host;
  options.port = c.port;
  // Read here and handed over as text, so the core holds the key in memory only.
  if (c.cert) options.cert_pem = read_file(*c.cert);
  if (c.key) options.key_pem = read_file(*c.key);
  return options;
}

// The order of the locals matters. The store and relay must outlive the server, so they are
// declared before it and destroyed after it; stop refers to the server and relay and is declared
// last, so it goes first.
void serve(const ServeCommand& c, std::ostream& out) {
  // Comes first so that a refused host or an unreadable certificate ends the command before the
  // database is opened.
  HttpServerOptions http = server_options(c);
  auto store = open_service_store(c.database);
  auto relay = open_relay(c.database, *store);
  // Filled by position, so the values must follow the order of the fields in ServiceServerOptions.
  // The relay's timing and bounds keep their defaults.
  ServiceServerOptions options{std::move(http), unix_now, c.origin, c.open_signup};
  auto server = make_service_server(*store, *relay, std::move(options));
  // The port is asked of the server and not taken from the command, and std::endl flushes, so a
  // program waiting for this line sees it before serving begins.
  out << "Zelvo Backup service listening on " << listen_origin(c.cert.has_value(), c.host, server->port())
      << std::endl;
  if (!out) throw IoError("Standard output could not be written");
  // The relay lets its waiters go first: requesters are answered 503 and held polls empty,
  // so that closing the server finds only answers already on their way.
  OnInterrupt stop([&server, &relay] {
    relay->close();
    server->stop();
  });
  server->serve();
  // After an interrupt this is the second close of the relay; when serve returns for another
  // reason it is the first. Either way the waiting calls are let go before the server closes.
  relay->close();
  server->close();
}

// Replaces line breaks, tabs and other bytes below 0x20 by spaces, so a failure takes one line.
// Without the cast, the bytes of non-ASCII characters would be negative where char is signed and
// would be blanked too.
std::string one_line(std::string_view message) {
  std::string line = valid_utf8(message);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
}

int run_reporting_failures(const ServiceCommand& command) {
  try {
    run_service_command(command, std::cin, std::cout);
    return 0;
  } catch (const Interrupted&) {
    // An interrupt is the ordinary way to end serve, hence 0. For the other commands 130 follows
    // the shell convention of 128 plus the signal number, 2 for SIGINT.
    return std::holds_alternative<ServeCommand>(command) ? 0 : 130;
  } catch (const std::exception& e) {
    std::cerr << SERVICE_FAILURE_PREFIX << one_line(e.what()) << std::endl;
    return STATUS_FAILED;
  }
}

// Merges several lambdas into one visitor by inheriting the call operator of each, so std::visit
// picks the one that fits the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the compiler deduce the lambda types from the braces, as they cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The first word must be a help flag, a one-word command or a group. Options come after the
// command's words: "--database X serve" is reported as an invalid choice.
ServiceParseOutcome parse_service_command_line(const std::vector<std::string>& args) {
  if (args.empty())
    return usage_error(program_usage(), PROGRAM, "the following arguments are required: command");
  if (is_help(args[0])) return ServiceHelpRequest{program_help()};
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Tried before the groups because "serve" is in both tables; in the other order it would be
  // taken for a group without commands.
  for (const CommandRule* rule : commands_of(""))
    if (rule->name == args[0]) return parse_command(*rule, rest);
  for (const GroupRule& group : groups())
    if (group.name == args[0]) return parse_group(group.name, rest);
  return usage_error(program_usage(), PROGRAM, invalid_choice(args[0], group_names()));
}

// A new alternative of ServiceCommand needs a lambda here, or the visit does not compile. Only
// account creation is handed the input stream.
void run_service_command(const ServiceCommand& command, std::istream& in, std::ostream& out) {
  std::visit(Overloaded{
                 [&](const ServeCommand& c) { serve(c, out); },
                 [&](const AccountCreateCommand& c) { create_account(c, in, out); },
                 [&](const AccountChangeCommand& c) { change_account(c, out); },
                 [&](const AccountListCommand& c) { list_accounts(c, out); },
                 [&](const CodeCreateCommand& c) { create_code(c, out); },
                 [&](const DeviceListCommand& c) { list_devices(c, out); },
                 [&](const DeviceChangeCommand& c) { change_device(c, out); },
             },
             command);
}

int run_service_console(const std::vector<std::string>& args) {
  const ServiceParseOutcome outcome = parse_service_command_line(args);
  // The lambdas must all return int, as std::visit demands one result type. ServiceCommand is
  // itself a variant and is passed on whole, to be visited in run_service_command.
  const int status = std::visit(Overloaded{
                                    [](const ServiceHelpRequest& help) {
                                      std::cout << help.text;
                                      return 0;
                                    },
                                    [](const ServiceUsageError& usage) {
                                      std::cerr << usage.usage << usage.reason;
                                      return STATUS_USAGE;
                                    },
                                    [](const ServiceCommand& command) {
                                      return run_reporting_failures(command);
                                    },
                                },
                                outcome);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace zelvo
