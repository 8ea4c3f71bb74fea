// What the Windows sources of the platform layer share: UTF-16 conversion at the layer's
// edge, system error reports, and the system handle behind a File. Only *_windows.cpp
// sources include it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/files.h"

namespace zelvo::windows {

// UTF-8 text to the UTF-16 the wide calls take, and back; invalid input is an IoError.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// One entry name of a folder as a path, converted from UTF-8 (never by the ANSI code page).
fs::path path_of_name(const std::string& name);
// A path as UTF-8 text for messages and results.
std::string utf8_of(const fs::path& path);

// The system's own description of an error code, as one line.
std::string message_of(DWORD code);
// An IoError (AlreadyExists for an existing target) naming what failed, the path when one is
// given, and the system's description of code.
[[noreturn]] void throw_windows_error(const std::string& what, const fs::path& path,
                                      DWORD code = GetLastError());

// The system handle a File's descriptor stands for; the File keeps owning it.
HANDLE handle_of(const File& file);
// Hands an open handle to a File, which then owns it (a failure closes the handle).
File file_of_handle(HANDLE handle, const fs::path& path, bool read_only);

// Reads an environment variable through the wide call; nullopt-like empty when unset.
std::wstring environment_variable(const wchar_t* name);

}  // namespace zelvo::windows
