/*
 * Runs the service binary through posix_spawn in two ways. A serve process writes to log files,
 * and the constructor reads its output file again and again until it can cut the URL from it. An
 * operator command writes into a pipe, which is read to its end before the child is waited for,
 * and the text is then parsed as JSON. Both share the helpers that build the command line and turn
 * a wait status into one number.
 */
#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/errors.h"

extern char** environ;

namespace zelvo::bench {

namespace {

constexpr std::string_view LISTENING = "Zelvo Backup service listening on ";
constexpr std::chrono::seconds START_LIMIT{60};

// argv for posix_spawn: the strings stay owned by arguments.
std::vector<char*> argv_of(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> command_line(const std::string& database, const std::vector<std::string>& arguments) {
  std::vector<std::string> line{ZELVO_SERVICE_BINARY};
  line.insert(line.end(), arguments.begin(), arguments.end());
  line.insert(line.end(), {"--database", database});
  return line;
}

// Pairs init with destroy, so the actions are also released when spawn throws.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Takes line by value because argv points into its strings, which must be writable and outlive the
// call. posix_spawn returns its error number instead of setting errno.
pid_t spawn(std::vector<std::string> line, SpawnActions& actions) {
  std::vector<char*> argv = argv_of(line);
  pid_t pid = -1;
  const int failure = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (failure != 0) throw StateError("cannot start " + line[0] + ": " + std::strerror(failure));
  return pid;
}

int exit_status_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal can't pass for success: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}


// The shared counter keeps processes with one log folder apart: serve-1.out, then serve-2.out.
std::filesystem::path unused_log(const std::filesystem::path& folder, const std::string& suffix) {
  static std::atomic<int> next{1};
  return folder / ("serve-" + std::to_string(next++) + suffix);
}

}  // namespace

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ServeProcess::ServeProcess(const std::string& database, const std::filesystem::path& log_folder) {
  std::filesystem::create_directories(log_folder);
  const std::filesystem::path out = unused_log(log_folder, ".out");
  const std::filesystem::path err = std::filesystem::path(out).replace_extension(".err");
  SpawnActions actions;
  // Numbering restarts with each bench run, so O_TRUNC keeps an earlier run's listening line from
  // being read as this one's.
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Port 0 lets the system pick a free port, so the URL is known only from what the process
  // prints.
  pid_ = spawn(command_line(database, {"serve", "--listen", "127.0.0.1:0"}), actions);
  const auto limit = std::chrono::steady_clock::now() + START_LIMIT;
  // The line is the event waited for; the short sleep only spaces the looks at the file.
  while (url_.empty()) {
    const std::string printed = file_text(out);
    const std::size_t at = printed.find(LISTENING);
    // Without the newline the line may be half written and the port cut short.
    const std::size_t end = printed.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      url_ = printed.substr(at + LISTENING.size(), end - at - LISTENING.size());
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its id must not be signalled or waited for again.
      pid_ = -1;
      throw StateError("zelvo-service serve exited: " + file_text(err));
    }
    if (std::chrono::steady_clock::now() > limit) {
      // No destructor runs when a constructor throws, so the child is stopped here.
      stop();
      throw StateError("zelvo-service serve printed no listening line: " + file_text(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServeProcess::~ServeProcess() { stop(); }

bool ServeProcess::stop() {
  // A repeated call returns true, even if the first returned false.
  if (pid_ < 0) return true;
  ::kill(pid_, SIGTERM);
  const int status = exit_status_of(pid_);
  pid_ = -1;
  return status == 0;
}

std::int64_t ServeProcess::peak_resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this in kB: "VmHWM: 2048 kB" becomes 2097152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  // A process that has exited has no such line any more.
  throw StateError("zelvo-service serve (process " + std::to_string(pid_) + ") is not running");
}

Json operator_command(const std::string& database, const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // O_CLOEXEC keeps both pipe ends out of the child, which holds only the copy made on its
  // standard output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw StateError(std::string("pipe: ") + std::strerror(errno));
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDOUT_FILENO);
  pid_t pid = -1;
  try {
    pid = spawn(command_line(database, arguments), actions);
  } catch (...) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    throw;
  }
  ::close(pipe_ends[1]);
  std::string printed;
  char block[4096];
  // Reading comes before waiting, as a child that fills the pipe would otherwise block and never
  // exit. The read returns 0 only once every write end is closed, the bench's own included.
  for (ssize_t count; (count = ::read(pipe_ends[0], block, sizeof block)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    printed.append(block, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  const int status = exit_status_of(pid);
  if (status != 0) {
    throw StateError("zelvo-service " + arguments.at(0) + " failed with status " + std::to_string(status));
  }
  return parse_json(printed);
}

std::vector<std::string> enrolment_codes(const std::string& database, const std::string& email, int count) {
  // Throws if the account can't be created, so no code is then requested.
  operator_command(database, {"account", "create", "--email", email});
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) {
    codes.push_back(operator_command(database, {"code", "create", "--account", email}).at("code"));
  }
  return codes;
}

}  // namespace zelvo::bench
