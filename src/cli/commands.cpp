/*
 * Runs a parsed command line and turns its outcome into output and an exit status. run_console
 * parses the arguments, prints help or a usage error itself, and passes a command on to
 * run_reporting_failures, which calls run_command inside a try block. run_command picks the
 * handler by the command's type; the vault operations return JSON for print_result, while the
 * runner and the demo are handed the stream. Failures travel as exceptions and become a status
 * only in run_reporting_failures.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/progress_line.h"
#include "cli/runner.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "pilot/network.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

// Merges several lambdas into one callable for std::visit; the using declaration puts their call
// operators in one overload set, without which the call would be ambiguous.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

void print_result(const Json& result, std::ostream& out) {
  out << write_json(result, JsonForm::indented) << '\n';
  // Flushing before the check brings out a write error still hidden in the buffer, such as a full
  // disk, so the command fails instead of ending with status 0.
  out.flush();
  if (!out) throw IoError("Standard output could not be written");
}

// A live line on standard error, only when a person is watching it.
std::unique_ptr<ProgressLine> terminal_progress() {
  // Tests standard error, so the line still shows when the JSON on standard output is redirected;
  // otherwise the vault gets a null progress pointer.
  if (!isatty(STDERR_FILENO)) return nullptr;
  return std::make_unique<ProgressLine>(std::cerr);
}

[[noreturn]] void not_available(const std::string& subcommand) {
  throw StateError("The " + subcommand + " subcommand is not available in this build");
}

void run_runner(const RunnerCommand& command, std::ostream& out) {
  // The managed agent is not part of this build yet.
  if (command.mode == RunnerMode::managed) not_available("managed");
  run_agent(command.data, command.port, command.open, out, command.mode == RunnerMode::lab);
}

Json list_snapshots(const ListCommand& command) {
  Vault vault = Vault::load(command.kit);
  // Starting from an array makes a vault without snapshots print as [].
  Json manifests = Json::array();
  for (Json& manifest : vault.snapshots()) manifests.push_back(std::move(manifest));
  return manifests;
}

// The progress line lives only inside these calls, so it is erased before anything is printed.
Json back_up(const BackupCommand& command) {
  Vault vault = Vault::load(command.kit);
  // Destroyed on an exception too, so the line is gone before the failure report.
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  return vault.backup(command.folders, progress.get(), stop.token());
}

Json restore(const RestoreCommand& command) {
  Vault vault = Vault::load(command.kit);
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  return vault.restore(command.snapshot, command.destination, progress.get(), stop.token());
}

Json verify(const VerifyCommand& command) {
  Vault vault = Vault::load(command.kit);
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  return vault.verify(command.snapshot, command.repair, progress.get(), stop.token());
}

// Control characters would break the one-line report.
std::string one_line(std::string message) {
  // Without the cast, a signed char would make UTF-8 bytes such as 0xC3 negative, and they would
  // be blanked too.
  for (char& c : message)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return message;
}

int run_reporting_failures(const Command& command) {
  try {
    run_command(command, std::cout);
    return 0;
  } catch (const Interrupted&) {
    return 0;
  } catch (const std::exception& e) {
    // Work cut short after Ctrl+C ends as the interrupt it is, not as a failure.
    if (interrupt_requested()) return 0;
    std::cerr << FAILURE_PREFIX << one_line(e.what()) << std::endl;
    return 1;
  }
}

}  // namespace

void run_command(const Command& command, std::ostream& out) {
  // A new Command alternative needs its own handler here, or the visit does not compile.
  std::visit(Overloaded{
                 [&out](const RunnerCommand& c) { run_runner(c, out); },
                 [&out](const DemoCommand& c) { run_demo_command(c, out); },
                 [&out](const ListCommand& c) { print_result(list_snapshots(c), out); },
                 [&out](const BackupCommand& c) { print_result(back_up(c), out); },
                 [&out](const RestoreCommand& c) { print_result(restore(c), out); },
                 [&out](const VerifyCommand& c) { print_result(verify(c), out); },
                 [](const PilotInitCommand& c) { pilot_init(c.data, c.ip, c.peer_port, c.export_path); },
                 [](const PilotPeersCommand& c) { pilot_peers(c.data, c.file); },
             },
             command);
}

int run_console(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse_command_line(args, Environment::current());
  int status =
      std::visit(Overloaded{
                     [](const HelpRequest& help) {
                       std::cout << help.text;
                       return 0;
                     },
                     [](const UsageError& usage) {
                       std::cerr << usage.usage << usage.reason;
                       return 2;
                     },
                     [](const Command& command) { return run_reporting_failures(command); },
                 },
                 outcome);
  // main ends with _Exit, which runs no static destructors, so buffered output must leave here.
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace zelvo
