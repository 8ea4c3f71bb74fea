// The agent runner behind the long-running commands: it opens and starts the agents of one
// profile ("agent", or a managed agent for "managed") or of a six-device lab ("lab"), serves
// the control panel of the agent that the user drives until the run is stopped, and closes
// everything in order on every way out.
// The panel address holds the control token, so it reaches only the browser, through an
// owner-only page in the profile folder, and never a command line or standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/http_server.h"
#include "managed/managed_agent.h"

namespace zelvo {

// Stops control's serving loop once the agent signals that an update is being installed, so
// that the runner returns through its clean-up and the installer can proceed. It stops
// watching when it goes; both must outlive it.
class UpdateExitWatcher {
 public:
  UpdateExitWatcher(const ManagedAgent& agent, HttpServer& control);

 private:
  std::jthread thread_;
};

// root is the profile folder, or the lab folder in lab mode; port, when given, replaces the
// driven agent's configured control port; a busy given port is a PortInUse, while a busy
// saved port is replaced by a free one, with a warning on standard error. The two start-up
// lines go to out. Serves until Ctrl+C, which then passes through as Interrupted after the
// clean-up. With open_browser, a profile already held by a running agent is not a failure:
// that agent's panel is opened instead, once it answers its status probe, and the call
// returns at once. When no browser can be opened (none starts, or there is no desktop), out
// gets a line naming the panel page to open instead. Other failures reach the caller, after
// everything opened so far has been closed.
// managed runs one ManagedAgent on the service that choose_service() picks from service (an
// origin is checked before anything else happens), and also returns, normally, once the agent
// has handed over to an update's installer.
void run_agent(const std::filesystem::path& root, std::optional<std::uint16_t> port,
               bool open_browser, std::ostream& out, bool lab = false, bool managed = false,
               const std::optional<std::string>& service = std::nullopt);

}  // namespace zelvo
