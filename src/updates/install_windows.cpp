#include <windows.h>

#include <memory>

#include "common/errors.h"
#include "common/platform_windows.h"
#include "updates/install.h"

namespace zelvo {
namespace {

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void fail_to_start(DWORD code = GetLastError()) {
  throw StateError("Cannot start PowerShell: " + windows::message_of(code));
}

// One argument as the C runtime's and CommandLineToArgvW's parsing reads it back: quoted when
// it has white space or quotes, with backslashes doubled only where they precede a quote.
std::wstring command_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = command_argument(program.wstring());
  for (const std::string& argument : arguments) line += L" " + command_argument(windows::to_wide(argument));
  return line;
}

// The one handle a child may inherit: inheritance is then limited to this list, whatever else
// of this process is inheritable.
class InheritOnly {
 public:
  explicit InheritOnly(HANDLE handle) : handle_(handle) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) fail_to_start();
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_, sizeof handle_, nullptr,
                                   nullptr)) {
      const DWORD code = GetLastError();
      DeleteProcThreadAttributeList(list_);
      fail_to_start(code);
    }
  }
  ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  HANDLE handle_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

OwnedHandle open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  OwnedHandle device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (device.get() == INVALID_HANDLE_VALUE) fail_to_start();
  return device;
}

// Ends a process that ran too long and waits until it is gone.
[[noreturn]] void stop_overrun(HANDLE process) {
  TerminateProcess(process, ERROR_TIMEOUT);
  WaitForSingleObject(process, INFINITE);
  throw StateError("PowerShell did not finish in time and was stopped");
}

}  // namespace

std::filesystem::path system_powershell() {
  wchar_t system[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) fail_to_start();
  return std::filesystem::path(std::wstring(system, length)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

void run_powershell(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit) {
  std::wstring line = command_line(program, arguments);
  const OwnedHandle null_device = open_null_device();
  const InheritOnly inheritance(null_device.get());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = inheritance.list();
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                      &started)) {
    fail_to_start();
  }
  const OwnedHandle process(started.hProcess);
  CloseHandle(started.hThread);

  const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  if (waited == WAIT_TIMEOUT) stop_overrun(process.get());
  DWORD status = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &status)) {
    throw StateError("Cannot wait for PowerShell: " + windows::message_of(GetLastError()));
  }
  if (status != 0) throw StateError("PowerShell ended with exit status " + std::to_string(status));
}

}  // namespace zelvo
