// Starting PowerShell for an installation, against a stand-in powershell.exe that records what
// it was given: the encoded script arrives whole, nothing of this process is inherited, and a
// failing or overlong run fails the start.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/system_info.h"
#include "tests/windows_support.h"
#include "updates/install.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The script as PowerShell's -EncodedCommand takes it, made with the system's own converters.
std::string encoded_by_windows(const std::string& script) {
  const auto length = static_cast<int>(script.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, script.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, script.data(), length, wide.data(), units);
  const auto* bytes = reinterpret_cast<const BYTE*>(wide.data());
  const auto size_in_bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  CryptBinaryToStringA(bytes, size_in_bytes, flags, nullptr, &size);
  std::string text(size, '\0');
  CryptBinaryToStringA(bytes, size_in_bytes, flags, text.data(), &size);
  text.resize(size);
  return text;
}

void set_variable(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

// Processes started by this one that still run the stand-in.
std::vector<DWORD> stand_ins_still_running() {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {0};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"powershell.exe") == 0) {
      found.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// The stand-in, copied into a folder whose name has a space, with its record folder and
// behaviour set through the environment that the started process inherits.
class StandInPowerShell : public ::testing::Test {
 protected:
  StandInPowerShell() : program_(folder_ / "Windows PowerShell" / "powershell.exe") {
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file(own_executable_path().parent_path() / "stand-in" / "powershell.exe", program_);
    std::filesystem::create_directories(record());
    set_variable(L"ZELVO_STAND_IN_RECORD", record().wstring());
  }
  ~StandInPowerShell() override {
    for (const wchar_t* name : {L"ZELVO_STAND_IN_RECORD", L"ZELVO_STAND_IN_EXIT", L"ZELVO_STAND_IN_MARKER",
                                L"ZELVO_STAND_IN_MARKER_FILE"}) {
      set_variable(name, L"");
    }
    // A stand-in left running by a fault must not outlive the test.
    for (DWORD id : stand_ins_still_running()) {
      if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
      }
    }
  }

  std::filesystem::path record() const { return folder_ / "record"; }
  std::string recorded(const char* name) const { return read_text(record() / name); }

  std::string failure_of(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const {
    try {
      run_powershell(program_, arguments, limit);
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
    return "";
  }

  TempDir folder_;
  std::filesystem::path program_;
};

TEST_F(StandInPowerShell, ReceivesTheEncodedScriptWholeAndInheritsNoHandle) {
  const std::string script =
      "$ErrorActionPreference='Stop'\n"
      "$action = New-ScheduledTaskAction -Execute 'C:\\Program Files\\Zelvo\\zelvo''s.exe' -Argument "
      "'managed --data \"C:\\Users\\\u00C9l\u00E8ve\\\u2018\u2018VERSION\u2019\u2019 profile\"'\n"
      "Start-ScheduledTask -TaskName 'Zelvo Backup Update 0123456789ab' # \U0001F600";
  const std::vector<std::string> arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                              "-EncodedCommand", encoded_by_windows(script)};
  // An inheritable handle of this process, which the stand-in must not find open in itself.
  const std::filesystem::path marker_file = folder_ / "marker";
  write_text(marker_file, "marker");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE marker = CreateFileW(marker_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(marker, INVALID_HANDLE_VALUE);
  set_variable(L"ZELVO_STAND_IN_MARKER", std::to_wstring(reinterpret_cast<std::uintptr_t>(marker)));
  set_variable(L"ZELVO_STAND_IN_MARKER_FILE", marker_file.wstring());

  EXPECT_EQ(failure_of(arguments, POWERSHELL_LIMIT), "");
  CloseHandle(marker);
  std::string expected_arguments;
  for (const std::string& argument : arguments) expected_arguments += argument + "\n";
  EXPECT_EQ(recorded("arguments.txt"), expected_arguments);
  EXPECT_EQ(recorded("script.txt"), script);
  EXPECT_EQ(recorded("handles.txt"), "not inherited");
}

TEST_F(StandInPowerShell, ANonZeroExitStatusFailsTheStartNamingIt) {
  set_variable(L"ZELVO_STAND_IN_EXIT", L"3");
  EXPECT_EQ(failure_of({"-EncodedCommand", encoded_by_windows("exit 3")}, POWERSHELL_LIMIT),
            "StateError: PowerShell ended with exit status 3");
  EXPECT_EQ(recorded("script.txt"), "exit 3");
}

// The stand-in never ends by itself, so only the limit can end this run.
TEST_F(StandInPowerShell, ARunPastTheLimitIsEndedAndFails) {
  set_variable(L"ZELVO_STAND_IN_EXIT", L"hang");
  EXPECT_EQ(failure_of({"-EncodedCommand", encoded_by_windows("Start-Sleep 100")}, std::chrono::milliseconds(500)),
            "StateError: PowerShell did not finish in time and was stopped");
  EXPECT_EQ(stand_ins_still_running(), std::vector<DWORD>{});
}

TEST_F(StandInPowerShell, AProgramThatCannotStartFailsAsAStateError) {
  std::filesystem::remove(program_);
  EXPECT_EQ(failure_of({"-NoProfile"}, POWERSHELL_LIMIT).rfind("StateError: Cannot start PowerShell: ", 0), 0u);
}

}  // namespace
}  // namespace zelvo
