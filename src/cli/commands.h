// Dispatch of a parsed command line and the console's conventions: results as two-space
// JSON on standard output, failures as one "Zelvo Backup: " line on standard error with
// status 1, usage errors with status 2, and an interrupt as a quiet status 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace zelvo {

inline constexpr std::string_view FAILURE_PREFIX = "Zelvo Backup: ";

// Runs one command and writes its result to out. Failures propagate.
void run_command(const Command& command, std::ostream& out);

// The console entry: parse args (without the program name), run, report. Returns the
// process's exit status; standard output is flushed.
int run_console(const std::vector<std::string>& args);

}  // namespace zelvo
