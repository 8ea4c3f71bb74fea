/*
 * Starts the test executable again as a child process and hands its exit code back as the result,
 * so a test can observe behaviour that needs a second process. The lock helper only builds the
 * arguments for the general launcher.
 */
#include "tests/windows_support.h"

#include <windows.h>

#include <stdexcept>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/system_info.h"

namespace zelvo::windows_tests {

int try_lock_in_another_process(const fs::path& path) {
  return run_in_another_process(L"--try-lock \"" + path.native() + L"\"");
}

int run_in_another_process(const std::wstring& arguments) {
  // Not const, because CreateProcessW may write to the command line buffer.
  std::wstring command = L"\"" + own_executable_path().native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // A new group, so a Ctrl+C the child presses reaches no process but its own group.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start the second process");
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  // After a timeout the code read above is no real exit code, so waited decides the result.
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  return waited == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace zelvo::windows_tests
