#include "tool_runs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "bench_arguments.h"
#include "common/crypto.h"
#include "common/files.h"
#include "peer/peer_server.h"
#include "peer/store.h"
#include "vault/vault.h"

namespace zelvo::bench {

namespace {

// This process's environment with `env` set over it, as NAME=VALUE texts.
std::vector<std::string> environment_with(const Environment& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!replaced) entries.push_back(std::move(text));
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A command's figures come from a helper: this binary started afresh, which runs the
// command and reports on it through a pipe. A child of this process would start out resident
// with every page of it (the peers here hold hundreds of MiB) and report those as its own
// peak; the helper's small heap is all a command inherits from it.
constexpr std::string_view MEASURE_SWITCH = "--measure-command";
constexpr int REPORT_FD = 3;

Run wait_for(pid_t pid, Clock::time_point started) {
  Run run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(started);
  run.peak_rss_kib = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

Run spawn_and_wait(char* const* argv, const posix_spawn_file_actions_t* actions, char* const* environment) {
  auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv, environment) != 0) {
    Run run;
    run.exit_code = 127;  // as a shell reports a command it cannot start
    return run;
  }
  return wait_for(pid, started);
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

void serve_as_measuring_helper(int argc, char** argv) {
  if (argc < 3 || argv[1] != MEASURE_SWITCH) return;
  ::fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC);  // the command must not hold the report open
  // Forked, which copies only the helper's own small heap; a spawned child would also count
  // the helper's mapped libraries (a few MiB) in its peak.
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  Run run = wait_for(pid, started);
  ::dprintf(REPORT_FD, "%.9f %ld %d %d\n", run.seconds, run.peak_rss_kib, run.exit_code, run.signal);
  std::_Exit(0);
}

Run run_command(const std::vector<std::string>& argv, const CommandPlaces& places, const Environment& env) {
  static const fs::path self = fs::read_symlink("/proc/self/exe");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_system_error("Cannot make a pipe", {});
  // Above the descriptor it is copied to, which must lose its close-on-exec flag in the copy.
  int write_end = ::fcntl(report[1], F_DUPFD_CLOEXEC, REPORT_FD + 1);
  ::close(report[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, places.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (places.stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 2, places.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, write_end, REPORT_FD);
  if (!places.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, places.working_folder.c_str());
  std::vector<std::string> arguments{self.string(), std::string(MEASURE_SWITCH)};
  arguments.insert(arguments.end(), argv.begin(), argv.end());
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> argument_pointers = null_terminated(arguments);
  std::vector<char*> environment_pointers = null_terminated(environment);
  Run helper = spawn_and_wait(argument_pointers.data(), &actions, environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_end);
  std::string text = read_all(report[0]);
  ::close(report[0]);

  Run run;
  if (std::sscanf(text.c_str(), "%lf %ld %d %d", &run.seconds, &run.peak_rss_kib, &run.exit_code, &run.signal) != 4)
    return helper;  // the helper did not start or did not finish
  return run;
}

Run run_command(const std::vector<std::string>& argv, const fs::path& stdout_file, const Environment& env) {
  return run_command(argv, CommandPlaces{stdout_file, {}, {}}, env);
}

Run must_run(const std::vector<std::string>& argv, const CommandPlaces& places, const Environment& env) {
  Run run = run_command(argv, places, env);
  if (run.exit_code != 0) {
    std::cerr << "command failed (" << run.exit_code << "): " << argv[0] << " " << argv[1] << "\n";
    std::exit(1);
  }
  return run;
}

Run must_run(const std::vector<std::string>& argv, const fs::path& stdout_file, const Environment& env) {
  return must_run(argv, CommandPlaces{stdout_file, {}, {}}, env);
}

std::string failure_message(const Run& run, const fs::path& stderr_file) {
  std::ifstream in(stderr_file);
  std::string line, last;
  while (std::getline(in, line)) {
    // A progress line redraws itself after carriage returns; only its last state counts.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
  }
  if (!last.empty()) return last;
  if (run.signal != 0) return "ended by signal " + std::to_string(run.signal);
  return "exit code " + std::to_string(run.exit_code);
}

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::int64_t tree_bytes(const fs::path& root) {
  std::int64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
  return total;
}

std::vector<fs::path> files_of(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

Peers::Peers(const fs::path& root, std::int64_t quota_bytes) {
  for (int i = 0; i < PEERS; ++i) {
    auto store = std::make_shared<Store>(root / ("peer-" + std::to_string(i + 2)), random_hex(32), quota_bytes, 0);
    auto server = make_server(store);
    HttpServer* raw = server.get();
    threads_.emplace_back([raw] { raw->serve(); });
    clients_.push_back(std::make_shared<Client>(
        "http://127.0.0.1:" + std::to_string(server->port()), store->token(), store->id()));
    servers_.push_back(std::move(server));
  }
}

Peers::~Peers() {
  for (auto& server : servers_) server->stop();
  for (auto& thread : threads_) thread.join();
}

void Peers::write_kit(const fs::path& kit, std::int64_t contribution_bytes) const {
  Vault::create(clients_, contribution_bytes).export_kit(kit);
}

Environment zelvo_environment(const fs::path& cache_folder) {
  return {{"XDG_CACHE_HOME", cache_folder.string()}};
}

Restic::Restic(fs::path root)
    : root_(std::move(root)),
      env_{{"RESTIC_PASSWORD", "bench-only"}, {"RESTIC_CACHE_DIR", (root_ / "cache").string()}} {
  fs::create_directories(root_);
}

std::string Restic::repository_path(int repository) const {
  return (root_ / ("repo-" + std::to_string(repository))).string();
}

void Restic::init(int repository) {
  must_run({"restic", "init", "--repo", repository_path(repository)}, root_ / "init.txt", env_);
}

Run Restic::backup(int repository, const fs::path& dataset) {
  return must_run({"restic", "backup", "--repo", repository_path(repository), dataset.string()},
                  root_ / "backup.txt", env_);
}

Run Restic::restore_latest(int repository, const fs::path& target) {
  return must_run({"restic", "restore", "latest", "--repo", repository_path(repository), "--target", target.string()},
                  root_ / "restore.txt", env_);
}

Borg::Borg(fs::path root)
    : root_(std::move(root)),
      env_{{"BORG_PASSPHRASE", "bench-only"},
           {"BORG_BASE_DIR", (root_ / "base").string()},
           {"BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}} {
  fs::create_directories(root_);
}

std::string Borg::archive_path(int repository, const std::string& archive) const {
  return (root_ / ("repo-" + std::to_string(repository))).string() + "::" + archive;
}

void Borg::init(int repository) {
  must_run({"borg", "init", "--encryption=repokey", (root_ / ("repo-" + std::to_string(repository))).string()},
           root_ / "init.txt", env_);
}

Run Borg::create(int repository, const std::string& archive, const fs::path& dataset) {
  return must_run({"borg", "create", archive_path(repository, archive), dataset.string()}, root_ / "backup.txt",
                  env_);
}

Run Borg::extract(int repository, const std::string& archive, const fs::path& target) {
  fs::create_directories(target);
  return must_run({"borg", "extract", archive_path(repository, archive)},
                  CommandPlaces{root_ / "restore.txt", {}, target}, env_);
}

}  // namespace zelvo::bench
