// Dispatch of a parsed command line and the console's conventions: results as two-space
// JSON on standard output (a short summary instead when a person reads it on a terminal),
// failures as one "Zelvo Backup: " line on standard error with status 1, usage errors with
// status 2. Ctrl+C ends a one-shot command quietly with status 130, as shells expect, and
// the serving ones (agent, lab, managed, demo --dashboard), whose normal end it is, with 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace zelvo {

inline constexpr std::string_view FAILURE_PREFIX = "Zelvo Backup: ";

// Exit statuses besides 0.
inline constexpr int STATUS_FAILED = 1;
inline constexpr int STATUS_USAGE = 2;
// verify ran, and its result says the snapshot cannot be restored now.
inline constexpr int STATUS_NOT_RECOVERABLE = 3;
// verify ran; the snapshot can be restored, but some object has fewer than three copies.
inline constexpr int STATUS_NOT_FULLY_REPLICATED = 4;
inline constexpr int STATUS_INTERRUPTED = 130;  // 128 + SIGINT

// Runs one command and writes its result to out, as a summary when terminal is set and the
// command did not ask for JSON. Returns the exit status of a run that ended normally (0, or
// verify's 3 or 4). Failures propagate.
int run_command(const Command& command, std::ostream& out, bool terminal = false);

// The console entry: parse args (without the program name), run, report. Returns the
// process's exit status; standard output is flushed.
int run_console(const std::vector<std::string>& args);

}  // namespace zelvo
