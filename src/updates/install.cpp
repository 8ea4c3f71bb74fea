#include "updates/install.h"

#include <system_error>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/system_info.h"
#include "common/utf8.h"
#include "updates/updates.h"

namespace zelvo {
namespace {

constexpr char NOT_PACKAGED[] = "Automatic installation requires the packaged Windows client";
constexpr char NOT_ELIGIBLE[] = "Pending update is not an eligible authenticated release";
constexpr char PACKAGE_CHANGED[] = "Pending installer has changed";
constexpr std::size_t TASK_SUFFIX_LENGTH = 12;

// Runs as the update task, apart from the client. Every error ends up in the catch block, and
// the client is started again whatever happened. -ne compares text without regard to case, as
// Get-FileHash writes upper case. The log switch carries its path in double quotes so that a
// path with spaces reaches the installer as one argument.
constexpr std::string_view INSTALLATION_TEMPLATE = R"($ErrorActionPreference = 'Stop'
try {
  $client = Get-Process -Id OLD_PID -ErrorAction SilentlyContinue
  if ($client -and -not $client.WaitForExit(90000)) { throw 'Client did not finish shutting down' }
  $hash = (Get-FileHash -LiteralPath INSTALLER -Algorithm SHA256).Hash
  if ($hash -ne DIGEST) { throw 'Installer changed before execution' }
  $arguments = @('/VERYSILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/MERGETASKS=startup,desktopicon', INSTALL_LOG)
  $run = Start-Process -FilePath INSTALLER -ArgumentList $arguments -Wait -PassThru
  if ($run.ExitCode -ne 0) { throw ('Installer exit ' + $run.ExitCode) }
  [ordered]@{ status = 'installed'; version = VERSION; utc = [DateTime]::UtcNow.ToString('o') } |
    ConvertTo-Json | Set-Content -LiteralPath LOG_PATH
} catch {
  [ordered]@{ status = 'installation_failed'; error = $_.Exception.Message } |
    ConvertTo-Json | Set-Content -LiteralPath LOG_PATH
} finally {
  Start-Sleep -Seconds 2
  Start-ScheduledTask -TaskName APP_TASK
}
)";

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// PowerShell closes a single-quoted literal at any of these; the apostrophe is one byte, the
// marks U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
std::size_t single_quote_length(std::string_view text, std::size_t at) {
  if (text[at] == '\'') return 1;
  const bool mark = text.size() - at >= 3 && text[at] == '\xE2' && text[at + 1] == '\x80' &&
                    static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
                    static_cast<unsigned char>(text[at + 2]) <= 0x9B;
  return mark ? 3 : 0;
}

void append_utf16le(Bytes& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// text must be valid UTF-8.
Bytes utf16le(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t next = 1; next < length; ++next) code = (code << 6) | (text[at + next] & 0x3F);
    at += length;
    if (code < 0x10000) {
      append_utf16le(out, code);
    } else {
      code -= 0x10000;
      append_utf16le(out, 0xD800 + (code >> 10));
      append_utf16le(out, 0xDC00 + (code & 0x3FF));
    }
  }
  return out;
}

Json read_json_file(const fs::path& path) { return parse_json(read_file(path)); }

std::int64_t sequence_floor(const Json& state) {
  if (!state.is_object()) throw InvalidInput("The release state file does not hold a JSON object");
  if (!state.contains("highest_sequence")) throw MissingField("highest_sequence");
  const auto floor = whole_number(state.at("highest_sequence"));
  if (!floor) throw InvalidInput("The release state file holds an invalid sequence");
  return *floor;
}

// Size first, then the digest of the same open file; a missing package is the IoError of the open.
void check_package(const fs::path& package, const Json& record) {
  File file = open_for_reading(package);
  if (file.size() != record.at("bytes").get<std::int64_t>()) throw InvalidInput(PACKAGE_CHANGED);
  if (remaining_sha256_hex(file) != record.at("sha256").get<std::string>()) throw InvalidInput(PACKAGE_CHANGED);
}

void copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) {
    throw IoError("Cannot copy " + valid_utf8(utf8_text(from)) + " to " + valid_utf8(utf8_text(to)) + ": " +
                  error.message());
  }
}

fs::path resolved_folder(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) throw IoError("Cannot resolve " + valid_utf8(utf8_text(folder)) + ": " + error.message());
  return resolved;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

}  // namespace

PendingRelease verified_pending(const fs::path& root, std::string_view url, BytesView public_key,
                                std::string_view current, std::string_view device_id) {
  const Json state = read_json_file(root / "release-state.json");
  const Json envelope = read_json_file(root / "pending-release.json");
  const std::int64_t floor = sequence_floor(state);
  const VerifiedRelease verified = verify_release(envelope, public_key, current, floor, device_id, https_origin(url));
  const Json& record = verified.record;
  if (!verified.eligible || state.value("release_digest", Json()) != Json(sha256_hex(canonical(record)))) {
    throw InvalidInput(NOT_ELIGIBLE);
  }
  const fs::path package = root / (record.at("sha256").get<std::string>() + ".package");
  check_package(package, record);
  return {record, package};
}

std::string quote(std::string_view value) {
  std::string quoted = "'";
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t length = single_quote_length(value, at);
    if (length == 0) {
      quoted += value[at++];
      continue;
    }
    quoted.append(value.substr(at, length)).append(value.substr(at, length));
    at += length;
  }
  return quoted + "'";
}

std::string fill_template(std::string_view text, const TemplateValues& values) {
  std::string filled;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t found = std::string_view::npos;
    const std::pair<std::string, std::string>* chosen = nullptr;
    for (const auto& value : values) {
      const std::size_t place = text.find(value.first, at);
      const bool longer_here = place == found && chosen && value.first.size() > chosen->first.size();
      if (!value.first.empty() && (place < found || longer_here)) {
        found = place;
        chosen = &value;
      }
    }
    if (!chosen) {
      filled.append(text.substr(at));
      break;
    }
    filled.append(text.substr(at, found - at)).append(chosen->second);
    at = found + chosen->first.size();
  }
  return filled;
}

TaskNames task_names(const fs::path& resolved_profile) {
  const std::string suffix = sha256_hex(utf8_text(resolved_profile)).substr(0, TASK_SUFFIX_LENGTH);
  return {"Zelvo Backup Client " + suffix, "Zelvo Backup Update " + suffix};
}

std::string encode_command(std::string_view script) { return base64_encode(utf16le(valid_utf8(script))); }

std::vector<std::string> powershell_arguments(std::string_view encoded_script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          std::string(encoded_script)};
}

std::string installation_script(const InstallationPlan& plan) {
  const std::string result = utf8_text(plan.updates() / "installation-result.json");
  const std::string log = utf8_text(plan.updates() / "installer.log");
  return fill_template(INSTALLATION_TEMPLATE, {
                                                  {"OLD_PID", std::to_string(plan.client_process)},
                                                  {"INSTALLER", quote(utf8_text(plan.installer))},
                                                  {"DIGEST", quote(plan.digest)},
                                                  {"VERSION", quote(plan.version)},
                                                  {"LOG_PATH", quote(result)},
                                                  {"APP_TASK", quote(plan.tasks.client)},
                                                  {"INSTALL_LOG", quote("/LOG=\"" + log + "\"")},
                                              });
}

std::string bootstrap_script(const InstallationPlan& plan) {
  const std::string client_arguments = "managed --data \"" + utf8_text(plan.profile) + "\"";
  const std::string update_arguments = joined(powershell_arguments(encode_command(installation_script(plan))));
  const std::string client_task = quote(plan.tasks.client);
  const std::string update_task = quote(plan.tasks.update);
  const std::vector<std::string> lines = {
      "$ErrorActionPreference='Stop'",
      "$principal = New-ScheduledTaskPrincipal -UserId ([System.Security.Principal.WindowsIdentity]::GetCurrent().Name)"
      " -LogonType Interactive -RunLevel Limited",
      "$clientAction = New-ScheduledTaskAction -Execute " + quote(utf8_text(plan.executable)) + " -Argument " +
          quote(client_arguments),
      "if (-not (Get-ScheduledTask -TaskName " + client_task + " -ErrorAction SilentlyContinue)) { " +
          "Register-ScheduledTask -TaskName " + client_task +
          " -Action $clientAction -Principal $principal | Out-Null }",
      "$updateAction = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument " + quote(update_arguments),
      "Register-ScheduledTask -TaskName " + update_task +
          " -Action $updateAction -Principal $principal -Force | Out-Null",
      "Start-ScheduledTask -TaskName " + update_task,
  };
  std::string script;
  for (const std::string& line : lines) script += (script.empty() ? "" : "\n") + line;
  return script;
}

PreparedInstallation prepare_installation(const fs::path& profile, std::string_view url, BytesView public_key,
                                          std::string_view current, std::string_view device_id,
                                          std::uint32_t client_process, const fs::path& executable) {
  const PendingRelease pending = verified_pending(profile / "updates", url, public_key, current, device_id);
  const std::string digest = pending.record.at("sha256").get<std::string>();
  const fs::path installer = profile / "updates" / (digest + ".exe");
  copy_replacing(pending.package, installer);

  InstallationPlan plan;
  plan.client_process = client_process;
  plan.executable = executable;
  plan.profile = resolved_folder(profile);
  plan.installer = plan.updates() / installer.filename();
  plan.digest = digest;
  plan.version = pending.record.at("version").get<std::string>();
  plan.tasks = task_names(plan.profile);
  std::string bootstrap = bootstrap_script(plan);
  return {std::move(plan), std::move(bootstrap)};
}

std::string launch(const fs::path& profile, std::string_view url, BytesView public_key, std::string_view current,
                   std::string_view device_id) {
  if (!runs_as_packaged_build()) throw StateError(NOT_PACKAGED);
  const PreparedInstallation prepared =
      prepare_installation(profile, url, public_key, current, device_id, own_process_id(), own_executable_path());
  run_powershell(system_powershell(), powershell_arguments(encode_command(prepared.bootstrap)), POWERSHELL_LIMIT);
  return prepared.plan.version;
}

}  // namespace zelvo
