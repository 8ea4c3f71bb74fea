#include "cli/runner.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/control.h"
#include "agent/persistence.h"
#include "agent/records.h"
#include "common/browser.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "managed/membership.h"

namespace zelvo {

namespace {

namespace fs = std::filesystem;

constexpr int LAB_AGENTS = 6;
constexpr std::int64_t LAB_CONTRIBUTION = 67108864;
constexpr char SAMPLE_FOLDER[] = "sample-documents";
constexpr char SAMPLE_FILE[] = "Welcome.txt";
constexpr char SAMPLE_LINE[] = "A sample file for the Zelvo Backup local alpha.";
// Replaced on every opening; the profile folder is owner-only, and so is the page.
constexpr char PANEL_PAGE[] = "control-panel.html";
constexpr char LOOPBACK_BASE[] = "http://127.0.0.1:";
constexpr std::chrono::seconds STATUS_PROBE_TIMEOUT{5};
constexpr std::string_view ALREADY_RUNNING = "already running";
constexpr char OPEN_PAGE_PROMPT[] = "Open this page in your browser: ";

// A device of the lab: a plain agent whose contribution and peers the runner sets up.
class LabAgent : public Agent {
 public:
  using Agent::Agent;

  // A device that contributes nothing yet gets the lab's contribution; a user's choice stays.
  void contribute_by_default(std::int64_t bytes) {
    std::lock_guard guard(agent_lock());
    if (integer_or(config(), "allocation_bytes", 0) != 0) return;
    config()["allocation_bytes"] = bytes;
    store()->set_quota(bytes);
    save_config();
  }

  Json configured_peers() {
    std::lock_guard guard(agent_lock());
    return secrets()["peers"];
  }

  bool has_folders() {
    std::lock_guard guard(agent_lock());
    return !configured_folders(config()).empty();
  }
};

// What one run has opened, closed on every way out: the control server first, then the
// agents in the order in which they were opened.
class OpenedRun {
 public:
  OpenedRun() = default;
  ~OpenedRun() { close(); }
  OpenedRun(const OpenedRun&) = delete;
  OpenedRun& operator=(const OpenedRun&) = delete;

  // The agent joins the list before it starts, so a failing start is closed too.
  template <class Kind>
  Kind& open(std::unique_ptr<Kind> agent) {
    Kind& opened = *agent;
    agents_.push_back(std::move(agent));
    return opened;
  }

  HttpServer& make_control_for(Agent& agent, std::uint16_t port) {
    control_ = make_control(agent, port);
    return *control_;
  }

 private:
  void close() noexcept {
    if (control_) {
      try {
        control_->close();
      } catch (...) {
        // Closing goes on: the agents still hold their profiles.
      }
      control_.reset();  // before the agents, which its handlers refer to
    }
    for (std::unique_ptr<Agent>& agent : agents_) {
      try {
        agent->close();
      } catch (...) {
        // Each agent releases its profile on its own; one failing must not keep the rest.
      }
    }
    agents_.clear();
  }

  std::unique_ptr<HttpServer> control_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

bool same_json(const Json& a, const Json& b) {
  return write_json(a, JsonForm::canonical) == write_json(b, JsonForm::canonical);
}

// An unchanged peer list is left alone, so a lab restarted on the same ports keeps each
// device's confirmed recovery kit.
void connect_lab_peers(const std::vector<LabAgent*>& devices) {
  std::vector<Json> descriptors;
  for (LabAgent* device : devices) descriptors.push_back(device->descriptor());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Json others = Json::array();
    for (std::size_t j = 0; j < devices.size(); ++j) {
      if (j != i) others.push_back(descriptors[j]);
    }
    if (!same_json(others, devices[i]->configured_peers())) devices[i]->configure_peers(others);
  }
}

// The sample folder is made once; what the user has put in it or done with it since stays.
fs::path provide_sample_folder(const fs::path& lab) {
  const fs::path folder = lab / SAMPLE_FOLDER;
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder, error))) return folder;
  if (!fs::create_directory(folder, error) && error) {
    throw IoError("Cannot create folder " + folder.string() + ": " + error.message());
  }
  // Text mode writes the platform's own line end.
  std::ofstream sample(folder / SAMPLE_FILE);
  sample << SAMPLE_LINE << '\n';
  sample.close();
  if (!sample) throw IoError("Cannot write " + (folder / SAMPLE_FILE).string());
  return folder;
}

// A lab folder that does not exist yet resolves only lexically, which would leave a relative
// path relative; the sample folder's path must be absolute to be selected for backup.
fs::path absolute_lab_folder(const fs::path& root) {
  std::error_code error;
  const fs::path absolute = fs::absolute(root, error);
  if (error) throw IoError("Cannot resolve " + root.string() + ": " + error.message());
  return resolve_weakly(absolute);
}

// Each device is started before the next one is opened, so every one has its peer port.
LabAgent& open_lab(OpenedRun& run, const fs::path& root, const std::stop_token& stop) {
  const fs::path lab = absolute_lab_folder(root);
  std::vector<LabAgent*> devices;
  for (int index = 1; index <= LAB_AGENTS; ++index) {
    throw_if_stopped(stop);
    LabAgent& device = run.open(std::make_unique<LabAgent>(lab / "devices" / std::to_string(index)));
    device.contribute_by_default(LAB_CONTRIBUTION);
    device.start();
    devices.push_back(&device);
  }
  connect_lab_peers(devices);
  LabAgent& driven = *devices.front();
  const fs::path sample = provide_sample_folder(lab);
  if (!driven.has_folders()) driven.settings(Json{{"folders", Json::array({sample.string()})}});
  return driven;
}

std::string html_escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A page that sends the browser on to address at once, fragment included, and sends no
// referrer with it; the link is for a browser that does not follow the refresh.
std::string forwarding_page(const std::string& address) {
  const std::string target = html_escaped(address);
  return "<!DOCTYPE html>\n"
         "<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">"
         "<title>Zelvo Backup</title></head>\n"
         "<body><p><a href=\"" + target + "\">Open the Zelvo Backup control panel</a></p></body></html>\n";
}

void print_line(std::ostream& out, const std::string& line) {
  out << line << std::endl;
  if (!out) throw IoError("Standard output could not be written");
}

// Only a browser that could not even be started counts: what the browser does with the page
// afterwards is its own business.
bool opened_in_browser(const fs::path& page) {
  if (!has_desktop_session()) return false;
  try {
    open_page_in_browser(page);
    return true;
  } catch (const IoError&) {
    return false;
  }
}

// The address holds the control token, so it goes into an owner-only page that the browser
// is given by path: a process's command line is readable by every local user. Without a
// browser the user is given the same path, which does not hold the token either.
void open_panel(const fs::path& profile, const std::string& address, std::ostream& out) {
  if (!is_browser_address(address)) throw InvalidInput("Only http and https addresses are opened");
  const fs::path page = profile / PANEL_PAGE;
  atomic_bytes(page, forwarding_page(address));
  if (!opened_in_browser(page)) print_line(out, OPEN_PAGE_PROMPT + page.string());
}

std::string panel_address(const std::string& base, const std::string& token) {
  return base + "/#" + token;
}

std::string loopback_base(std::int64_t port) { return LOOPBACK_BASE + std::to_string(port); }

// Succeeds only on a 200 from the running agent's status route; redirects are refused.
void probe_running_agent(const std::string& base, const std::string& token) {
  HttpClientOptions options;
  options.timeout = STATUS_PROBE_TIMEOUT;
  const HttpClient client(options);
  HttpExchange exchange;
  exchange.url = base + "/api/status";
  exchange.headers = {{"Authorization", "Bearer " + token}};
  const HttpReply reply = client.send(exchange);
  if (reply.is_redirect()) throw PeerError("Peer redirects are not allowed", "Location: " + reply.location);
  if (!reply.is_success()) throw HttpStatusError(static_cast<int>(reply.status), reply.body);
  if (reply.status != 200) throw StateError("The running agent is not ready");
}

// The running agent keeps the profile's lock; its files are only read here.
void attach_to_running_agent(const fs::path& root, std::ostream& out) {
  const fs::path profile = resolve_existing(root);
  const Json config = read_config_record(read_file(profile / CONFIG_FILE));
  const Json secrets = read_secrets_record(unprotect(read_file(profile / SECRETS_FILE)));
  const std::string base = loopback_base(integer_or(config, "control_port", 0));
  const std::string token = secrets["control_token"].get<std::string>();
  probe_running_agent(base, token);
  open_panel(profile, panel_address(base, token), out);
}

bool is_already_running(const StateError& error) {
  return std::string_view(error.what()).find(ALREADY_RUNNING) != std::string_view::npos;
}

// nullptr when the profile is held by a running agent and its panel was opened instead.
template <class Kind, class... Extra>
Kind* open_single(OpenedRun& run, const fs::path& root, bool open_browser, std::ostream& out,
                  const Extra&... extra) {
  std::unique_ptr<Kind> agent;
  try {
    agent = std::make_unique<Kind>(root, extra...);
  } catch (const StateError& error) {
    if (!open_browser || !is_already_running(error)) throw;
    attach_to_running_agent(root, out);
    return nullptr;
  }
  Kind& opened = run.open(std::move(agent));
  opened.start();
  return &opened;
}

// A port the user gives is taken or refused. The saved port is only what the last run was
// given: when another program has taken it since, any free port does, and the user is told.
HttpServer& make_control_server(OpenedRun& run, Agent& driven, std::optional<std::uint16_t> port) {
  if (port) return run.make_control_for(driven, *port);
  const std::uint16_t saved = driven.control_port();
  try {
    return run.make_control_for(driven, saved);
  } catch (const PortInUse&) {
    if (saved == 0) throw;
  }
  HttpServer& control = run.make_control_for(driven, 0);
  std::cerr << "Zelvo Backup: control port " << saved << " is in use; using port "
            << control.port() << " instead" << std::endl;
  return control;
}

// The control token stays out of both lines: it reaches only the browser. A managed agent's
// update installation ends the serving as Ctrl+C does, but as a normal return.
void serve_panel(OpenedRun& run, Agent& driven, const ManagedAgent* managed,
                 std::optional<std::uint16_t> port, bool open_browser, std::ostream& out,
                 const std::stop_token& stop) {
  HttpServer& control = make_control_server(run, driven, port);
  driven.save_control_port(control.port());
  print_line(out, "Zelvo Backup local alpha is running on port " + std::to_string(control.port()));
  print_line(out, "Profile: " + driven.root().string());
  if (open_browser) {
    open_panel(driven.root(), panel_address(loopback_base(control.port()), driven.control_token()), out);
  }
  {
    std::optional<UpdateExitWatcher> watcher;
    if (managed) watcher.emplace(*managed, control);
    std::stop_callback stop_serving(stop, [&control] { control.stop(); });
    control.serve();
  }
  throw_if_stopped(stop);
}

}  // namespace

UpdateExitWatcher::UpdateExitWatcher(const ManagedAgent& agent, HttpServer& control)
    : thread_([&agent, &control](std::stop_token stop) {
        if (agent.update_exit().wait(stop)) control.stop();
      }) {}

void run_agent(const fs::path& root, std::optional<std::uint16_t> port, bool open_browser,
               std::ostream& out, bool lab, bool managed, const std::optional<std::string>& service) {
  // A service the user names is checked before the profile is even looked at.
  if (managed && service) trusted_origin(*service, true);
  StopOnInterrupt interrupt;  // outlives the run, whose serving loop it ends
  OpenedRun run;
  if (managed) {
    ManagedAgent* driven = open_single<ManagedAgent>(run, root, open_browser, out, service);
    if (driven != nullptr) serve_panel(run, *driven, driven, port, open_browser, out, interrupt.token());
    return;
  }
  Agent* driven = lab ? &open_lab(run, root, interrupt.token()) : open_single<Agent>(run, root, open_browser, out);
  if (driven == nullptr) return;
  serve_panel(run, *driven, nullptr, port, open_browser, out, interrupt.token());
}

}  // namespace zelvo
