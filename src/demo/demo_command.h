// The demo subcommand: create, run, print the report, optionally serve the dashboard,
// and close the demonstration on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stop_token>

namespace zelvo {

class Demo;

struct DemoCommand {
  std::filesystem::path data = "demo-data";
  bool dashboard = false;
  std::uint16_t port = 0;
  bool open = false;
};

// Writes the report to out (two-space JSON, flushed at once). A dashboard port that another
// program holds fails with PortInUse before the demonstration's folder is made. Errors
// propagate to the command line, which prints them.
void run_demo_command(const DemoCommand& command, std::ostream& out);

// The steps after creation, for a demonstration made by the caller; closes it on every path.
void run_demo(Demo& demo, const DemoCommand& command, std::ostream& out);

// Serves the dashboard of a finished demonstration on command.port, after printing its
// "Dashboard: " line to out (and opening it in the browser with command.open), until a stop
// is requested on stop; the server is closed however serving ends.
void serve_dashboard(const Demo& demo, const DemoCommand& command, std::ostream& out,
                     std::stop_token stop);

}  // namespace zelvo
