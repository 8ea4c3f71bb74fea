// Installing a staged release on Windows once the running client has exited. The client only
// prepares: it verifies the staged release again, copies the package to an installer file and
// has PowerShell register two scheduled tasks for the current user (one that starts the client,
// one that runs the installation script) and start the update task. The script, running apart
// from the client, waits for the old process to end, checks the installer's digest, runs it
// silently, records the outcome in "installation-result.json" and starts the client again.
// Only the packaged Windows client installs; every other build refuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"

namespace zelvo {

inline constexpr std::chrono::seconds POWERSHELL_LIMIT{30};

struct PendingRelease {
  Json record;                    // the release record, verified again just now
  std::filesystem::path package;  // the staged package, digest + ".package"
};

// Verifies the pending release of the update folder root once more, as the checker left it,
// against the given release address, key, installed version and device. Every refusal of
// verify_release passes through; a release that is no longer eligible or no longer the one the
// state file recorded, and a staged package whose size or digest has changed, are InvalidInput.
// Missing files are IoError, a state file without its sequence MissingField.
PendingRelease verified_pending(const std::filesystem::path& root, std::string_view url, BytesView public_key,
                                std::string_view current, std::string_view device_id);

// The value as a PowerShell single-quoted literal. PowerShell ends such a literal at the
// apostrophe and at each typographic single quotation mark (U+2018 to U+201B), so each of these
// is doubled, and any text, paths included, arrives unchanged.
std::string quote(std::string_view value);

// Placeholder names and the text that replaces each.
using TemplateValues = std::vector<std::pair<std::string, std::string>>;
// Replaces every placeholder name of text in one pass from the start; inserted text is never
// searched again, so a value that contains a placeholder's name stays as it is. Where two names
// start at one place, the longer wins.
std::string fill_template(std::string_view text, const TemplateValues& values);

struct TaskNames {
  std::string client;  // starts the client in managed mode on the profile
  std::string update;  // runs the installation script
};
// The names of one profile's pair of tasks, the same on every update: their suffix comes from
// the SHA-256 of the resolved profile path, so each profile on a computer has its own pair.
TaskNames task_names(const std::filesystem::path& resolved_profile);

// A script as PowerShell's -EncodedCommand takes it: UTF-16LE, then standard Base64. Bytes that
// are not UTF-8 become U+FFFD first.
std::string encode_command(std::string_view script);
// The arguments that make powershell.exe run an encoded script without a profile or prompts.
std::vector<std::string> powershell_arguments(std::string_view encoded_script);

// What the installation script and the bootstrap are made of.
struct InstallationPlan {
  std::uint32_t client_process = 0;     // the running client, whose end the script awaits
  std::filesystem::path executable;     // the client's own executable, for the client task
  std::filesystem::path profile;        // the resolved profile folder
  std::filesystem::path installer;      // the copy of the package that is run
  std::string digest;                   // the release's sha256
  std::string version;                  // the release's version text
  TaskNames tasks;

  std::filesystem::path updates() const { return profile / "updates"; }
};

// The installation script with the plan's values filled in (single pass, each value quoted).
std::string installation_script(const InstallationPlan& plan);
// The seven lines that register the tasks (the client task only when the profile has none yet,
// the update task replacing any of its name) and start the update task.
std::string bootstrap_script(const InstallationPlan& plan);

struct PreparedInstallation {
  InstallationPlan plan;
  std::string bootstrap;  // the bootstrap script, not yet encoded
};

// Everything of an installation but starting it: verifies the pending release of the
// profile's update folder, copies the staged package to digest + ".exe" (replacing any file of
// that name) and writes the scripts for this client process and executable.
PreparedInstallation prepare_installation(const std::filesystem::path& profile, std::string_view url,
                                          BytesView public_key, std::string_view current,
                                          std::string_view device_id, std::uint32_t client_process,
                                          const std::filesystem::path& executable);

// Prepares the installation of the pending release for this process and has PowerShell
// register and start the tasks; returns the release's version text. StateError "Automatic
// installation requires the packaged Windows client" for every other build, before anything
// is read; StateError when PowerShell fails or takes longer than POWERSHELL_LIMIT.
std::string launch(const std::filesystem::path& profile, std::string_view url, BytesView public_key,
                   std::string_view current, std::string_view device_id);

// The system's Windows PowerShell, by its full path rather than a search that would look in the
// program's own folder first.
std::filesystem::path system_powershell();
// Runs program with the arguments without a window, inheriting no handles of this process, its
// standard streams on the null device, and waits for it; StateError for a start that fails, for
// a non-zero exit status (named in the message), and for a run longer than limit, after which
// the process has been ended. Elsewhere than on Windows it refuses as launch does.
void run_powershell(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit);

}  // namespace zelvo
