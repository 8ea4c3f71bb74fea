// The real binaries started with chosen descriptors for their output, for tests that act while
// they run (sending Ctrl+C) or that give them a terminal. run_zelvo covers the rest.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelvo::testing {

// A program of this project started with chosen descriptors for its output, in an optional
// working folder.
class ChildProcess {
 public:
  // out_fd and err_fd become the child's standard output and error; stdin is /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, int out_fd,
               int err_fd, const std::string& cwd = "") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      close_range(3, ~0U, 0);  // the test's own pipes and sockets stay with the test
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> pointers;
      for (auto& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void interrupt() { signal(SIGINT); }
  void signal(int number) { kill(pid_, number); }

  // Exit code and signal only; the output is wherever the descriptors led.
  ProcessResult wait() {
    ProcessResult result;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
};

// The real zelvo binary, for tests that act while it runs (sending Ctrl+C) or that give it a
// terminal.
class ChildZelvo : public ChildProcess {
 public:
  ChildZelvo(const std::vector<std::string>& args, int out_fd, int err_fd)
      : ChildProcess(ZELVO_BINARY, args, out_fd, err_fd) {}
};

// Everything until end of file; a terminal's master side ends with EIO once the child is gone.
inline std::string read_until_closed(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return text;
  }
}

// A pipe whose ends are closed when it goes.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_write();
    if (read_end >= 0) close(read_end);
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

}  // namespace zelvo::testing
