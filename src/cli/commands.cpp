#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "cli/progress_line.h"
#include "cli/runner.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/utf8.h"
#include "pilot/network.h"
#include "vault/placement_index.h"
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

using Clock = std::chrono::steady_clock;

void print_text(const std::string& text, std::ostream& out) {
  out << text;
  out.flush();
  if (!out) throw IoError("Standard output could not be written");
}

void print_result(const Json& result, std::ostream& out) {
  print_text(write_json(result, JsonForm::indented) + "\n", out);
}

// --- summaries for a person at a terminal ----------------------------------------------

// Outside text (a path, a manifest's member) must not steer the terminal.
std::string printable(std::string_view text) {
  std::string shown = valid_utf8(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string size_text(std::int64_t bytes) {
  constexpr std::int64_t KiB = 1024;
  if (bytes < KiB) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < MiB) return one_decimal(static_cast<double>(bytes) / KiB) + " KiB";
  if (bytes < GiB) return one_decimal(static_cast<double>(bytes) / MiB) + " MiB";
  return one_decimal(static_cast<double>(bytes) / GiB) + " GiB";
}

std::optional<std::int64_t> whole_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  return found == object.end() ? std::nullopt : whole_number(*found);
}

std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return "";
  return printable(found->get_ref<const std::string&>());
}

// The exact count, and the size in larger units when it has any.
std::string bytes_line(std::optional<std::int64_t> bytes) {
  if (!bytes) return "Bytes: unknown\n";
  if (*bytes < 1024) return "Bytes: " + std::to_string(*bytes) + "\n";
  return "Bytes: " + std::to_string(*bytes) + " (" + size_text(*bytes) + ")\n";
}

// A snapshot too large for one object lists its files in parts and says how many there are.
std::string file_count_text(const Json& manifest) {
  if (!manifest.is_object()) return "?";
  if (manifest.contains("files") && manifest["files"].is_array()) return std::to_string(manifest["files"].size());
  const std::optional<std::int64_t> count = manifest.contains("file_count") ? whole_number(manifest["file_count"]) : std::nullopt;
  return count ? std::to_string(*count) : "?";
}

std::string time_line(Clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  auto whole = static_cast<long long>(seconds);
  char text[64];
  if (seconds < 60)
    return "Time: " + one_decimal(seconds) + " s\n";
  if (whole < 3600)
    std::snprintf(text, sizeof text, "Time: %lld min %02lld s\n", whole / 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "Time: %lld h %02lld min\n", whole / 3600, whole / 60 % 60);
  return text;
}

std::string yes_no(const Json& flag) { return flag == true ? "yes" : "no"; }

// Links and special files that the backup passed over, counted in full.
std::optional<std::int64_t> skipped_count(const Json& result) {
  if (auto total = whole_member(result, "skipped_count")) return total;
  if (result.contains("skipped") && result["skipped"].is_array())
    return static_cast<std::int64_t>(result["skipped"].size());
  return std::nullopt;
}

std::string backup_summary(const Json& result, Clock::duration took) {
  std::string text = "Snapshot: " + text_member(result, "id") + "\n";
  text += "Files: " + file_count_text(result) + "\n";
  text += bytes_line(whole_member(result, "total_bytes"));
  if (auto skipped = skipped_count(result))
    text += "Skipped (links and special files): " + std::to_string(*skipped) + "\n";
  return text + time_line(took);
}

std::string restore_summary(const std::string& snapshot, const Json& result,
                            Clock::duration took) {
  return "Snapshot: " + snapshot + "\n" + "Destination: " + text_member(result, "destination") +
         "\n" + "Files: " + std::to_string(whole_member(result, "files").value_or(0)) + "\n" +
         bytes_line(whole_member(result, "bytes")) + time_line(took);
}

std::string verify_summary(const Json& report) {
  std::int64_t short_of_copies = 0;
  for (const Json& entry : report.value("objects", Json::array()))
    if (whole_member(entry, "copies_available").value_or(0) < COPIES) ++short_of_copies;
  std::string text = "Snapshot: " + text_member(report, "snapshot") + "\n";
  text += "Recoverable now: " + yes_no(report.value("recoverable_now", Json())) + "\n";
  text += "Minimum copies: " + std::to_string(whole_member(report, "minimum_copies").value_or(0)) +
          " of " + std::to_string(COPIES) + "\n";
  text += "Fully replicated: " + yes_no(report.value("fully_replicated_now", Json())) + "\n";
  text += "Objects checked: " + std::to_string(whole_member(report, "objects_checked").value_or(0));
  if (short_of_copies > 0)
    text += ", " + std::to_string(short_of_copies) + " with fewer than " +
            std::to_string(COPIES) + " copies";
  return text + "\n";
}

// "2025-01-02 03:04:05 UTC" from a stored timestamp; anything else as it is.
std::string created_text(const std::string& created) {
  static const std::regex utc(R"((\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?\+00:00)");
  std::smatch parts;
  if (!std::regex_match(created, parts, utc)) return created;
  return parts[1].str() + " " + parts[2].str() + " UTC";
}

// One line per saved version: id, when it was made, files, size.
std::string list_summary(const Json& manifests) {
  if (manifests.empty()) return "No saved versions\n";
  std::string text;
  for (const Json& manifest : manifests) {
    std::string files = file_count_text(manifest);
    std::optional<std::int64_t> bytes = whole_member(manifest, "total_bytes");
    text += text_member(manifest, "id") + "  " + created_text(text_member(manifest, "created")) +
            "  " + files + (files == "1" ? " file  " : " files  ") +
            (bytes ? size_text(*bytes) : std::string("size unknown")) + "\n";
  }
  return text;
}

// --- the vault commands ----------------------------------------------------------------------

// A live line on standard error, only when a person is watching it.
std::unique_ptr<ProgressLine> terminal_progress() {
  // Tests standard error, so the line still shows when the JSON on standard output is redirected;
  // otherwise the vault gets a null progress pointer.
  if (!isatty(STDERR_FILENO)) return nullptr;
  return std::make_unique<ProgressLine>(std::cerr);
}

void run_runner(const RunnerCommand& command, std::ostream& out) {
  run_agent(command.data, command.port, command.open, out, command.mode == RunnerMode::lab,
            command.mode == RunnerMode::managed, command.service);
}

constexpr std::size_t SHORTEST_ID_PREFIX = 8;
constexpr std::size_t ID_LENGTH = 64;

// Lower-case hex, at least 8 characters and short of a whole id.
bool is_id_prefix(std::string_view text) {
  return text.size() >= SHORTEST_ID_PREFIX && text.size() < ID_LENGTH &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A full id goes to the vault as it is, and so does anything that is no prefix, for the
// vault to refuse. A prefix becomes the one saved version whose id starts with it.
std::string resolve_snapshot(Vault& vault, const std::string& text) {
  if (!is_id_prefix(text)) return text;
  std::vector<std::string> matches;
  for (const Json& manifest : vault.snapshots()) {
    std::string id = manifest.value("id", std::string());
    if (id.starts_with(text)) matches.push_back(std::move(id));
  }
  if (matches.empty()) throw StateError("No saved version with this id: " + text);
  if (matches.size() > 1) throw InvalidInput("Several saved versions start with " + text);
  return matches.front();
}

Json list_snapshots(const ListCommand& command) {
  Vault vault = Vault::load(command.kit);
  // Starting from an array makes a vault without snapshots print as [].
  Json manifests = Json::array();
  for (Json& manifest : vault.snapshots()) manifests.push_back(std::move(manifest));
  return manifests;
}

// The progress line lives only inside these calls, so it is erased before anything is printed.
void print_warning(const std::string& warning) { std::cerr << "Zelvo Backup: " << warning << "\n"; }

// The vault's placement index, a cache under the user's cache folder; without a cache folder
// (no HOME and no XDG_CACHE_HOME) the backup goes ahead without one and sends everything.
std::shared_ptr<PlacementIndex> command_line_index(const Vault& vault) {
  std::filesystem::path folder;
  try {
    folder = command_line_index_folder();
  } catch (const StateError& error) {
    print_warning(std::string(error.what()) + "; backing up without a placement index");
    return nullptr;
  }
  return PlacementIndex::open(index_file(folder, vault.identity()), print_warning);
}

Json back_up(const BackupCommand& command) {
  Vault vault = Vault::load(command.kit);
  vault.use_index(command_line_index(vault), command.reread);
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  return vault.backup(command.folders, progress.get(), stop.token());
}

struct Restored {
  std::string snapshot;
  Json result;
};

Restored restore(const RestoreCommand& command) {
  Vault vault = Vault::load(command.kit);
  std::string snapshot = resolve_snapshot(vault, command.snapshot);
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  Json result = vault.restore(snapshot, command.destination, progress.get(), stop.token());
  return {std::move(snapshot), std::move(result)};
}

Json verify(const VerifyCommand& command) {
  Vault vault = Vault::load(command.kit);
  std::string snapshot = resolve_snapshot(vault, command.snapshot);
  std::unique_ptr<ProgressLine> progress = terminal_progress();
  StopOnInterrupt stop;
  return vault.verify(snapshot, command.repair, progress.get(), stop.token());
}

// A verification that ran is still a failure for a script when the data is not safe.
int verification_status(const Json& report) {
  if (report.value("recoverable_now", Json()) != true) return STATUS_NOT_RECOVERABLE;
  if (report.value("fully_replicated_now", Json()) != true) return STATUS_NOT_FULLY_REPLICATED;
  return 0;
}

// Control characters would break the one-line report, and invalid UTF-8 a reader that
// decodes it.
std::string one_line(std::string_view message) {
  std::string line = valid_utf8(message);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
}

// Ctrl+C is how the serving commands are meant to end; any other command it cuts short.
int interrupted_status(const Command& command) {
  if (std::holds_alternative<RunnerCommand>(command)) return 0;
  if (const auto* demo = std::get_if<DemoCommand>(&command); demo && demo->dashboard) return 0;
  return STATUS_INTERRUPTED;
}

// An interrupt that arrived while the command ran decides the status even when the command
// got to its end: the user asked to stop, and a script that runs it should stop too.
int run_reporting_failures(const Command& command, bool terminal) {
  try {
    int status = run_command(command, std::cout, terminal);
    return interrupt_requested() ? interrupted_status(command) : status;
  } catch (const Interrupted&) {
    return interrupted_status(command);
  } catch (const std::exception& e) {
    // Work cut short after Ctrl+C ends as the interrupt it is, not as a failure.
    if (interrupt_requested()) return interrupted_status(command);
    std::cerr << FAILURE_PREFIX << one_line(e.what()) << std::endl;
    return STATUS_FAILED;
  }
}

}  // namespace

int run_command(const Command& command, std::ostream& out, bool terminal) {
  const Clock::time_point started = Clock::now();
  auto took = [started] { return Clock::now() - started; };
  // JSON for scripts; the summary for a person at a terminal who did not ask for JSON.
  auto show = [&](bool json, const Json& result, const auto& summarise) {
    if (terminal && !json)
      print_text(summarise(), out);
    else
      print_result(result, out);
  };
  int status = 0;
  std::visit(Overloaded{
                 [&out](const RunnerCommand& c) { run_runner(c, out); },
                 [&out](const DemoCommand& c) { run_demo_command(c, out); },
                 [&](const ListCommand& c) {
                   Json manifests = list_snapshots(c);
                   show(c.json, manifests, [&] { return list_summary(manifests); });
                 },
                 [&](const BackupCommand& c) {
                   Json manifest = back_up(c);
                   show(c.json, manifest, [&] { return backup_summary(manifest, took()); });
                 },
                 [&](const RestoreCommand& c) {
                   Restored restored = restore(c);
                   show(c.json, restored.result, [&] {
                     return restore_summary(restored.snapshot, restored.result, took());
                   });
                 },
                 [&](const VerifyCommand& c) {
                   Json report = verify(c);
                   status = verification_status(report);
                   show(c.json, report, [&] { return verify_summary(report); });
                 },
                 [&out](const PilotInitCommand& c) { pilot_init(c.data, c.ip, c.peer_port, c.export_path, out); },
                 [&out](const PilotPeersCommand& c) { pilot_peers(c.data, c.file, out); },
             },
             command);
  return status;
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
                       return STATUS_USAGE;
                     },
                     [](const Command& command) {
                       return run_reporting_failures(command, isatty(STDOUT_FILENO) == 1);
                     },
                 },
                 outcome);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace zelvo
