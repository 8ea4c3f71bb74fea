// The real zelvo binary started with chosen descriptors for its output, for tests that act
// while it runs (sending Ctrl+C) or that give it a terminal. run_zelvo covers the rest.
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

class ChildZelvo {
 public:
  // out_fd and err_fd become the child's standard output and error; stdin is /dev/null.
  ChildZelvo(const std::vector<std::string>& args, int out_fd, int err_fd) {
    std::vector<std::string> argv{ZELVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      close_range(3, ~0U, 0);  // the test's own pipes and sockets stay with the test
      std::vector<char*> pointers;
      for (auto& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
  }
  ~ChildZelvo() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildZelvo(const ChildZelvo&) = delete;
  ChildZelvo& operator=(const ChildZelvo&) = delete;

  void interrupt() { kill(pid_, SIGINT); }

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
