#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <thread>

#include "common/platform_windows.h"
#include "common/system_info.h"
#include "support/portable_support.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvo::testing {

#ifdef _WIN32
namespace {

// Programs under test keep their per-user data (the command line's placement indexes, default
// profiles) in a folder of this test process, never in the user's own. Every process a test
// starts inherits it; a test that wants another sets LOCALAPPDATA itself.
class PrivateLocalAppData {
 public:
  PrivateLocalAppData() { _wputenv_s(L"LOCALAPPDATA", folder_.path().c_str()); }

 private:
  TempDir folder_;
};
const PrivateLocalAppData private_local_app_data;

// Quoted as CommandLineToArgvW and the C runtime split a command line again.
std::wstring quoted_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// This process's environment with the options' changes, as the block CreateProcessW takes:
// sorted by name without regard to case, each "NAME=value" ended by a nul, then one more.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring> variables;  // upper-cased name -> "NAME=value"
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring text = entry;
    const std::size_t equals = text.find(L'=', 1);  // names like "=C:" begin with one
    if (equals != std::wstring::npos) variables[upper(text.substr(0, equals))] = text;
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = windows::to_wide(name);
    if (value) variables[upper(wide_name)] = wide_name + L"=" + windows::to_wide(*value);
    else variables.erase(upper(wide_name));
  }
  std::wstring block;
  for (const auto& [key, entry] : variables) block += entry + L'\0';
  block += L'\0';
  return block;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe inheritable_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  return pipe;
}

void keep_from_child(HANDLE handle) { SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0); }

std::string read_until_closed(HANDLE handle) {
  std::string received;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) received.append(buffer, n);
  return received;
}

// Pipes are inheritable only while one child starts, so no other child started at the same
// time holds them open after this one has ended.
std::mutex starting_children;

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::wstring command;
  for (const auto& argument : argv) command += (command.empty() ? L"" : L" ") + quoted_argument(windows::to_wide(argument));
  std::wstring environment = environment_block(options.env);
  std::wstring cwd = options.cwd ? options.cwd->native() : std::wstring();
  Pipe in, out, err;
  PROCESS_INFORMATION process{};
  {
    std::lock_guard lock(starting_children);
    in = inheritable_pipe();
    out = inheritable_pipe();
    err = inheritable_pipe();
    for (HANDLE own : {in.write, out.read, err.read}) keep_from_child(own);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    const std::wstring program = windows::to_wide(argv.at(0));
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    for (HANDLE childs : {in.read, out.write, err.write}) CloseHandle(childs);
    if (!started) {
      for (HANDLE own : {in.write, out.read, err.read}) CloseHandle(own);
      ProcessResult missing;
      missing.exit_code = 127;  // as a POSIX child whose exec failed
      return missing;
    }
  }
  CloseHandle(process.hThread);
  ProcessResult result;
  std::thread reading_out([&] { result.out = read_until_closed(out.read); });
  std::thread reading_err([&] { result.err = read_until_closed(err.read); });
  DWORD written = 0;
  if (!options.input.empty()) WriteFile(in.write, options.input.data(), static_cast<DWORD>(options.input.size()), &written, nullptr);
  CloseHandle(in.write);
  const auto limit = static_cast<DWORD>(std::clamp<long long>(options.timeout.count(), 0, INFINITE - 1));
  const bool ended = WaitForSingleObject(process.hProcess, limit) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  reading_out.join();
  reading_err.join();
  CloseHandle(out.read);
  CloseHandle(err.read);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (ended) {
    result.exit_code = static_cast<int>(code);
  } else {
    result.signal = 9;  // stopped as a POSIX child is by SIGKILL
  }
  return result;
}

ProcessResult run_zelvo(const std::vector<std::string>& args, const ProcessOptions& options) {
  // The build's path is a Linux one under Wine; the program is built beside the tests.
  std::vector<std::string> argv{windows::utf8_of(own_executable_path().parent_path() / "zelvo.exe")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

}  // namespace zelvo::testing
#else
namespace {

// Programs under test keep their caches (the command line's placement indexes) in a folder of
// this test process, never in the user's own cache folder. Every process a test starts
// inherits it; a test that wants another sets XDG_CACHE_HOME itself.
class PrivateCacheFolder {
 public:
  PrivateCacheFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-test-cache-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  }
  // Only by the process that made it: a forked child that exits must leave it to its parent.
  ~PrivateCacheFolder() {
    std::error_code ignored;
    if (!folder_.empty() && getpid() == maker_) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  pid_t maker_ = getpid();
};
const PrivateCacheFolder private_cache_folder;

void drain(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    for (const auto& [name, value] : options.env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.input.empty()) {
    ssize_t ignored = write(in_pipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(in_pipe[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents) {
      std::size_t before = result.out.size();
      drain(out_pipe[0], result.out);
      if (result.out.size() == before) out_open = false;
    }
    if (fds[1].revents) {
      std::size_t before = result.err.size();
      drain(err_pipe[0], result.err);
      if (result.err.size() == before) err_open = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult run_zelvo(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{ZELVO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

}  // namespace zelvo::testing
#endif
