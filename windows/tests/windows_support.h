// Helpers of the Windows test executable alone. Temporary folders and whole-file text come
// from the helpers it shares with the Linux tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/portable_support.h"

namespace zelvo::windows_tests {

namespace fs = std::filesystem;

// The argument that makes this executable try the file lock on a path and exit with
// LOCK_TAKEN or LOCK_REFUSED instead of running tests.
inline constexpr char TRY_LOCK_ARGUMENT[] = "--try-lock";
inline constexpr int LOCK_TAKEN = 10;
inline constexpr int LOCK_REFUSED = 11;
// Runs this executable with the try-lock argument in a new process and returns its exit code.
int try_lock_in_another_process(const fs::path& path);

// The arguments that make this executable press Ctrl+C on a console of its own, with or
// without the interrupt handler installed, and exit with INTERRUPT_HANDLED once the handler's
// stop arrives (INTERRUPT_MISSED when none does within ten seconds). Without the handler the
// system's default ends it first, with a code of the system's choosing.
inline constexpr char INTERRUPT_WITH_HANDLER_ARGUMENT[] = "--interrupt-with-handler";
inline constexpr char INTERRUPT_WITHOUT_HANDLER_ARGUMENT[] = "--interrupt-without-handler";
inline constexpr int INTERRUPT_HANDLED = 12;
inline constexpr int INTERRUPT_MISSED = 13;
// Runs this executable with arguments in a new process of a new console process group and
// returns its exit code (-1 when it had to be stopped).
int run_in_another_process(const std::wstring& arguments);

// Wine stands in for Windows in the cross build's test run; a few calls differ there.
bool running_under_wine();

}  // namespace zelvo::windows_tests
