// Stands in for powershell.exe in the Windows tests. It writes what it was given into the
// folder named by ZELVO_STAND_IN_RECORD: "arguments.txt" (one argument a line), "script.txt"
// (the -EncodedCommand decoded from Base64 and UTF-16LE) and "handles.txt" (whether the handle
// whose value ZELVO_STAND_IN_MARKER names is open here on the file ZELVO_STAND_IN_MARKER_FILE).
// Then it exits with the code in ZELVO_STAND_IN_EXIT, or never ends when that says "hang".
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return std::wstring(value, length < 32768 ? length : 0);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const auto length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring decoded(const std::wstring& base64) {
  DWORD size = 0;
  const DWORD flags = CRYPT_STRING_BASE64;
  if (!CryptStringToBinaryW(base64.c_str(), 0, flags, nullptr, &size, nullptr, nullptr)) return L"<not Base64>";
  std::string bytes(size, '\0');
  CryptStringToBinaryW(base64.c_str(), 0, flags, reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr);
  if (size % 2 != 0) return L"<odd length>";
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), size / 2);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// Only an open handle on the marker file counts: a value that happens to name another object
// of this process does not.
const char* marker_state() {
  const std::wstring value = variable(L"ZELVO_STAND_IN_MARKER");
  if (value.empty()) return "no marker";
  const auto marker = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
  HANDLE own = CreateFileW(variable(L"ZELVO_STAND_IN_MARKER_FILE").c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool inherited = own != INVALID_HANDLE_VALUE && same_file(marker, own);
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  return inherited ? "inherited" : "not inherited";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::filesystem::path folder(variable(L"ZELVO_STAND_IN_RECORD"));
  std::string arguments;
  std::wstring script;
  for (int i = 1; i < argc; ++i) {
    arguments += utf8(argv[i]) + "\n";
    if (std::wstring(argv[i]) == L"-EncodedCommand" && i + 1 < argc) script = decoded(argv[i + 1]);
  }
  std::ofstream(folder / L"arguments.txt", std::ios::binary) << arguments;
  std::ofstream(folder / L"script.txt", std::ios::binary) << utf8(script);
  std::ofstream(folder / L"handles.txt", std::ios::binary) << marker_state();
  // What PowerShell prints goes nowhere the client would see.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "output\n", 7, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "error\n", 6, &written, nullptr);

  const std::wstring exit = variable(L"ZELVO_STAND_IN_EXIT");
  if (exit == L"hang") Sleep(INFINITE);
  return static_cast<int>(std::wcstol(exit.c_str(), nullptr, 10));
}
