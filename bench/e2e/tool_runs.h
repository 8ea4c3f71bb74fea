// What the end-to-end benchmarks that drive whole programs share: running a command with its
// time and peak memory, five storage peers on loopback for the system's own binary, and
// restic and borg on local repositories, each as a user would run them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_server.h"
#include "peer/peer_client.h"

namespace zelvo::bench {

namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

// One finished command: its wall time, the child's peak resident memory (ru_maxrss) and how
// it ended (exit_code is -1 when a signal ended it).
struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  int exit_code = -1;
  int signal = 0;

  bool ok() const { return exit_code == 0; }
};

// Where a command reads and writes besides its arguments. Standard error goes to
// /dev/null unless a file is named; the command starts in `working_folder` when one is given.
struct CommandPlaces {
  fs::path stdout_file;
  fs::path stderr_file;
  fs::path working_folder;
};

// Runs a command to its end through a measuring helper, this binary started again, so that
// the peak is the command's own and not a copy of this process's pages. Every main that uses
// it calls serve_as_measuring_helper first.
Run run_command(const std::vector<std::string>& argv, const CommandPlaces& places, const Environment& env = {});
Run run_command(const std::vector<std::string>& argv, const fs::path& stdout_file, const Environment& env = {});

// When this process was started as run_command's helper: runs the command, reports on it
// and ends the process. Otherwise returns at once.
void serve_as_measuring_helper(int argc, char** argv);

// As run_command, but a failing command ends the benchmark: its figures would mean nothing.
Run must_run(const std::vector<std::string>& argv, const CommandPlaces& places, const Environment& env = {});
Run must_run(const std::vector<std::string>& argv, const fs::path& stdout_file, const Environment& env = {});

// Why a command failed, for a table: the last line it wrote to standard error, else how it ended.
std::string failure_message(const Run& run, const fs::path& stderr_file);

// Whether a tool is on the PATH.
bool have(const std::string& tool);

std::int64_t tree_bytes(const fs::path& root);
// The regular files under root, sorted.
std::vector<fs::path> files_of(const fs::path& root);

inline constexpr int PEERS = 5;

// Five real peers on loopback, each served on its own thread until the object goes. Each
// store holds up to `quota_bytes`.
class Peers {
 public:
  explicit Peers(const fs::path& root, std::int64_t quota_bytes = std::int64_t{4} << 30);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const std::vector<ClientPtr>& clients() const { return clients_; }
  // Writes a kit for a new vault on these peers with the given storage contribution.
  void write_kit(const fs::path& kit, std::int64_t contribution_bytes) const;

 private:
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::thread> threads_;
  std::vector<ClientPtr> clients_;
};

// The environment for the system's own binary: its placement index, a cache, kept under
// `cache_folder` rather than in the user's cache.
Environment zelvo_environment(const fs::path& cache_folder);

// restic with numbered local repositories under one folder, its cache there too. Every
// command must succeed; its output goes to files in the folder.
class Restic {
 public:
  explicit Restic(fs::path root);
  void init(int repository);
  Run backup(int repository, const fs::path& dataset);
  Run restore_latest(int repository, const fs::path& target);

 private:
  std::string repository_path(int repository) const;

  fs::path root_;
  Environment env_;
};

// borg with numbered local repositories under one folder, its base folder there too. Every
// command must succeed; its output goes to files in the folder.
class Borg {
 public:
  explicit Borg(fs::path root);
  void init(int repository);
  Run create(int repository, const std::string& archive, const fs::path& dataset);
  // Extracts into `target`, which is created: borg writes into the folder it runs in.
  Run extract(int repository, const std::string& archive, const fs::path& target);

 private:
  std::string archive_path(int repository, const std::string& archive) const;

  fs::path root_;
  Environment env_;
};

}  // namespace zelvo::bench
