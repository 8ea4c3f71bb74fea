// The agent runner through the real binary: lab set-up and restart, a second start on a held
// profile, the control token kept off standard output and command lines, and Ctrl+C leaving
// every profile closed and consistent.
#include "cli/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/persistence.h"
#include "cli/child_process.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "support/command_args.h"
#include "support/scoped_env.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// The port follows directly, so read_start_lines can parse whatever comes after this text.
constexpr char RUNNING_PREFIX[] = "Zelvo Backup local alpha is running on port ";

Json config_of(const fs::path& profile) { return parse_json(read_text(profile / "config.json")); }
// These helpers read the files afresh on each call, so a test sees what the zelvo process last
// saved.
Json secrets_of(const fs::path& profile) { return parse_json(unprotect(read_file(profile / "secrets.bin"))); }
std::string control_token_of(const fs::path& profile) { return secrets_of(profile)["control_token"]; }

// Rewrites the whole file with one value replaced. The tests call it between two runs, when no
// agent has the profile open and could save its own copy over the change.
void change_config(const fs::path& profile, const char* name, const Json& value) {
  Json config = config_of(profile);
  config[name] = value;
  save_json(profile / "config.json", config);
}

// A browser stand-in first on PATH: it records each target it is given, one a line. The
// session has a desktop for it unless the test says otherwise.
class StandInBrowser {
 public:
  explicit StandInBrowser(bool desktop = true)
      : path_({{"PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))},
               {"DISPLAY", desktop ? std::optional<std::string>(":0") : std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}}) {}

  // Waits up to ten seconds for the count-th target.
  std::vector<std::string> targets(std::size_t count = 0) const {
    // The opener runs as a separate process and may write late, hence the polling: 400 rounds of
    // 25 ms. With the default count of 0 the loop ends at once and the result is what has been
    // recorded so far.
    for (int i = 0; i < 400 && lines().size() < count; ++i) std::this_thread::sleep_for(25ms);
    return lines();
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    // The file appears with the first launch, so its absence means that no browser was started.
    if (!fs::exists(record())) return found;
    std::istringstream text(read_text(record()));
    for (std::string line; std::getline(text, line);) found.push_back(line);
    return found;
  }
  fs::path record() const { return dir_ / "opened"; }
  static fs::path install(const TempDir& dir) {
    // Appends, so the targets of successive launches build up in order in one file.
    write_text(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    return dir / "xdg-open";
  }

  TempDir dir_;
  // Members are initialised in the order of declaration: the folder, the script in it, and only
  // then the PATH that leads to it.
  fs::path script_ = install(dir_);
  ScopedEnv path_;
};

// One zelvo process that serves until it is interrupted: its start-up lines are read as they
// come, the rest of its output once it has ended.
class ServingZelvo {
 public:
  // Standard error goes to a file, so the process cannot block on it while a test reads only
  // standard output.
  explicit ServingZelvo(const Args& args)
      : errors_(create_exclusive(logs_ / "stderr")), child_(args, out_.write_end, errors_.fd()) {
    // The child has its own copy of the write end. With this one closed, the pipe reports its end
    // once the process is gone.
    out_.close_write();
  }

  // The next line of standard output, or "" when none comes within a minute.
  std::string next_line() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // A line left over from an earlier read is returned without touching the pipe. Otherwise poll
    // waits in slices of 100 ms, so the deadline is checked even when the process stays silent.
    while (buffered_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{out_.read_end, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      char block[4096];
      const ssize_t n = read(out_.read_end, block, sizeof block);
      // The pipe has ended or failed; a last piece without a line break is then not returned as a
      // line.
      if (n <= 0) break;
      buffered_.append(block, static_cast<std::size_t>(n));
      // buffered_ shrinks as lines are handed out, while seen_ keeps everything for the final
      // result.
      seen_.append(block, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffered_.find('\n');
    if (end == std::string::npos) return "";
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

  // The port of the first line; 0 when the first line is not the running line.
  std::uint16_t read_start_lines(std::string& profile_line) {
    const std::string running = next_line();
    profile_line = next_line();
    if (!running.starts_with(RUNNING_PREFIX)) {
      ADD_FAILURE() << "first line: " << running << "\nerrors: " << read_text(logs_ / "stderr");
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(running.substr(std::strlen(RUNNING_PREFIX))));
  }

  // Ctrl+C, then everything the process wrote.
  ProcessResult interrupt_and_wait() {
    child_.interrupt();
    ProcessResult result = child_.wait();
    // The start-up lines were already taken out of the pipe, so the full output is seen_ followed
    // by what is still unread.
    result.out = seen_ + read_until_closed(out_.read_end);
    result.err = read_text(logs_ / "stderr");
    return result;
  }

 private:
  // The order matters: the child's constructor argument list uses the pipe and the error file, and
  // the file needs its folder, so child_ comes after all three.
  Pipe out_;
  TempDir logs_;
  File errors_;
  ChildZelvo child_;
  std::string buffered_;
  std::string seen_;
};

// Asks the control server for its status with the token as a bearer credential; a 200 shows that
// the server is up and accepts the token saved in the profile.
HttpReply status_of_panel(std::uint16_t port, const std::string& token) {
  HttpClient client(HttpClientOptions{});
  HttpExchange exchange;
  exchange.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  exchange.headers = {{"Authorization", "Bearer " + token}};
  return client.send(exchange);
}

// The page the browser was given: an owner-only HTML file in the profile folder, named by a
// path that does not hold the token, forwarding to the panel address with the token.
void expect_panel_page(const std::string& target, const fs::path& profile, std::uint16_t port) {
  const std::string token = control_token_of(profile);
  const fs::path page(target);
  // The target is the opener's command-line argument, which other processes can list, so the token
  // may stand only inside the page.
  EXPECT_EQ(target.find(token), std::string::npos) << "the token reached a command line";
  EXPECT_EQ(page.parent_path(), profile);
  EXPECT_EQ(page.extension(), ".html");
  struct stat info {};
  ASSERT_EQ(stat(page.c_str(), &info), 0) << target;
  // The mask drops the file type bits and leaves the permissions: 0600, read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The token comes after the #, in the fragment, which a browser keeps to itself and does not
  // send with the request.
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/#" + token;
  EXPECT_NE(read_text(page).find("url=" + address + "\""), std::string::npos) << read_text(page);
}

// Takes the token from each profile's secrets file, so the profiles must have been set up before
// this is called.
void expect_no_token(const ProcessResult& result, const std::vector<fs::path>& profiles) {
  for (const fs::path& profile : profiles) {
    const std::string token = control_token_of(profile);
    EXPECT_EQ(result.out.find(token), std::string::npos) << profile;
    EXPECT_EQ(result.err.find(token), std::string::npos) << profile;
  }
}

// A new agent can take each profile: it was released, and every record file reads back.
std::vector<Json> reopen_and_describe(const std::vector<fs::path>& profiles) {
  std::vector<Json> descriptors;
  for (const fs::path& profile : profiles) {
    Agent agent(profile);
    descriptors.push_back(agent.descriptor());
    agent.close();
  }
  return descriptors;
}

// The current folder of the test process, and so of the zelvo that it starts, for one scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path previous_;
};

// A loopback port held as another program would hold it: bound, listening, never answering.
class TakenPort {
 public:
  // The port is bound on construction. Nothing here calls serve, so the handler is there only
  // because the server needs one.
  TakenPort() : server_(HttpServerOptions{}, [](HttpRequest&) { return HttpResponse{503, {}, {}}; }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  HttpServer server_;
};

// Folders are numbered from 1 and the vector from 0, so devices[0] is devices/1, the one whose
// panel the lab serves.
std::vector<fs::path> lab_devices(const fs::path& lab) {
  std::vector<fs::path> devices;
  for (int n = 1; n <= 6; ++n) devices.push_back(lab / "devices" / std::to_string(n));
  return devices;
}

// Runs the lab twice on one folder. The first run is checked through its live panel and then
// through the files it left; the settings are edited by hand, and the second run must leave every
// edit and the peer lists as they are.
TEST(RunnerLab, AFirstRunSetsUpSixConnectedDevicesAndARerunResetsNothing) {
  TempDir work;
  const fs::path lab = work / "lab";
  std::uint16_t first_port = 0;
  {
    ServingZelvo run({"lab", "--data", lab.string()});
    std::string profile_line;
    first_port = run.read_start_lines(profile_line);
    ASSERT_NE(first_port, 0);
    // Resolved only now because the folder has to exist, and resolved at all because zelvo prints
    // the canonical path, which can differ from the temporary one.
    const fs::path driven = fs::canonical(lab / "devices" / "1");
    EXPECT_EQ(profile_line, "Profile: " + driven.string());
    EXPECT_EQ(status_of_panel(first_port, control_token_of(driven)).status, 200);
    ProcessResult ended = run.interrupt_and_wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    expect_no_token(ended, lab_devices(lab));
  }

  const std::vector<fs::path> devices = lab_devices(fs::canonical(lab));
  const std::vector<Json> descriptors = reopen_and_describe(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i].string());
    // Each device must know all the others but not itself, in device order: devices/3 is expected
    // to list 1, 2, 4, 5 and 6.
    Json others = Json::array();
    for (std::size_t j = 0; j < devices.size(); ++j)
      if (j != i) others.push_back(descriptors[j]);
    EXPECT_EQ(secrets_of(devices[i])["peers"], others);
    // 67108864 bytes is 64 MiB, the starting value that the edit further down doubles to
    // 134217728.
    EXPECT_EQ(config_of(devices[i])["allocation_bytes"], 67108864);
    EXPECT_EQ(config_of(devices[i])["recovery_exported"], false);
  }
  const fs::path sample = fs::canonical(lab) / "sample-documents";
  EXPECT_EQ(read_text(sample / "Welcome.txt"), "A sample file for the Zelvo Backup local alpha.\n");
  EXPECT_EQ(config_of(devices[0])["folders"], Json::array({sample.string()}));
  EXPECT_EQ(config_of(devices[0])["control_port"], first_port);

  // What a user may have changed since: none of it is reset by a restart on the same ports.
  const fs::path chosen = work / "Chosen";
  fs::create_directory(chosen);
  // Each edit differs from the value just checked, so a set-up step repeated by the rerun would
  // show.
  change_config(devices[0], "folders", Json::array({chosen.string()}));
  change_config(devices[1], "allocation_bytes", 134217728);
  change_config(devices[2], "recovery_exported", true);
  write_text(sample / "Welcome.txt", "edited");
  write_text(sample / "mine.txt", "kept");
  std::vector<Json> peers_before;
  for (const fs::path& device : devices) peers_before.push_back(secrets_of(device)["peers"]);
  {
    ServingZelvo rerun({"lab", "--data", lab.string()});
    std::string profile_line;
    EXPECT_EQ(rerun.read_start_lines(profile_line), first_port) << "the control port was not reused";
    ProcessResult ended = rerun.interrupt_and_wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    expect_no_token(ended, devices);
  }
  // Only the opening matters here: it throws if the rerun left a profile held or a record
  // unreadable.
  reopen_and_describe(devices);
  for (std::size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(secrets_of(devices[i])["peers"], peers_before[i]) << devices[i];
  EXPECT_EQ(config_of(devices[0])["folders"], Json::array({chosen.string()}));
  EXPECT_EQ(config_of(devices[1])["allocation_bytes"], 134217728);
  EXPECT_EQ(config_of(devices[2])["recovery_exported"], true);
  EXPECT_EQ(read_text(sample / "Welcome.txt"), "edited");
  EXPECT_EQ(read_text(sample / "mine.txt"), "kept");
}

TEST(RunnerLab, TheDefaultFolderIsSetUpUnderItsAbsolutePath) {
  TempDir work;
  std::string profile_line;
  ProcessResult ended;
  {
    // Set before the process starts, because a child inherits the current folder at that moment.
    InFolder here(work.path());
    ServingZelvo run({"lab"});
    const std::uint16_t port = run.read_start_lines(profile_line);
    ended = run.interrupt_and_wait();
    ASSERT_NE(port, 0);
  }
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const fs::path lab = fs::canonical(work / "local-lab");
  EXPECT_EQ(profile_line, "Profile: " + (lab / "devices" / "1").string());
  // The saved folder is absolute too, so a later start from somewhere else still finds the same
  // documents.
  EXPECT_EQ(config_of(lab / "devices" / "1")["folders"], Json::array({(lab / "sample-documents").string()}));
}

TEST(RunnerAgent, ATakenSavedControlPortIsReplacedButATakenGivenPortIsRefused) {
  TempDir work;
  const fs::path profile = work / "profile";
  // Lives to the end of the test, since the refused run below needs the port to be taken as well.
  const TakenPort taken;
  const std::string taken_port = std::to_string(taken.port());
  // Creates the profile and stores the port. The temporary agent is gone at the end of the
  // statement, which frees the profile for the zelvo process.
  Agent(profile).save_control_port(taken.port());
  std::uint16_t used = 0;
  {
    ServingZelvo run({"agent", "--data", profile.string()});
    std::string profile_line;
    used = run.read_start_lines(profile_line);
    ASSERT_NE(used, 0);
    EXPECT_NE(used, taken.port());
    EXPECT_EQ(status_of_panel(used, control_token_of(profile)).status, 200);
    ProcessResult ended = run.interrupt_and_wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    // The whole of standard error is compared, so the notice is the only thing written there.
    EXPECT_EQ(ended.err, "Zelvo Backup: control port " + taken_port + " is in use; using port " +
                             std::to_string(used) + " instead\n");
    EXPECT_EQ(config_of(profile)["control_port"], used);
  }
  ProcessResult refused = run_zelvo({"agent", "--data", profile.string(), "--port", taken_port});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(refused.err.rfind("Zelvo Backup: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("127.0.0.1:" + taken_port), std::string::npos) << refused.err;
  // The refused run must not store the port that it could not use.
  EXPECT_EQ(config_of(profile)["control_port"], used);
}

TEST(RunnerBrowser, WithoutABrowserThePanelPageIsNamedAndTheAgentKeepsServing) {
  struct Case {
    const char* name;
    bool desktop;
    bool opener;  // on PATH
  };
  // The two cases fail for different reasons: in the first the opener exists but there is no
  // desktop, in the second there is a desktop but no opener to run.
  for (const Case& c : {Case{"no desktop", false, true}, Case{"no browser starts", true, false}}) {
    SCOPED_TRACE(c.name);
    StandInBrowser browser(c.desktop);
    TempDir empty;
    std::optional<ScopedEnv> no_opener;
    if (!c.opener) no_opener.emplace(std::map<std::string, std::optional<std::string>>{{"PATH", empty.path().string()}});
    TempDir work;
    const fs::path profile_arg = work / "profile";
    // Port 0 asks the system for a free port, so the real one is known only from the running line.
    ServingZelvo first({"agent", "--data", profile_arg.string(), "--port", "0", "--open"});
    std::string profile_line;
    const std::uint16_t port = first.read_start_lines(profile_line);
    ASSERT_NE(port, 0);
    const fs::path profile = fs::canonical(profile_arg);
    const fs::path page = profile / "control-panel.html";
    const std::string prompt = "Open this page in your browser: " + page.string();
    EXPECT_EQ(first.next_line(), prompt);
    expect_panel_page(page.string(), profile, port);
    EXPECT_EQ(status_of_panel(port, control_token_of(profile)).status, 200);

    // The profile is held, so this run attaches to the first one: it prints the same prompt, no
    // start-up lines, and exits while the agent goes on serving.
    ProcessResult attached = run_zelvo({"agent", "--data", profile_arg.string(), "--open"});
    EXPECT_EQ(attached.exit_code, 0) << attached.err;
    EXPECT_EQ(attached.out, prompt + "\n");
    EXPECT_EQ(attached.err, "");

    ProcessResult ended = first.interrupt_and_wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    expect_no_token(ended, {profile});
    EXPECT_TRUE(browser.targets().empty()) << "a browser was started without a desktop";
  }
}

TEST(RunnerAgent, ASecondStartOpensTheRunningPanelOnlyWithTheBrowserOption) {
  StandInBrowser browser;
  TempDir work;
  const fs::path profile_arg = work / "profile";
  ServingZelvo first({"agent", "--data", profile_arg.string(), "--port", "0", "--open"});
  std::string profile_line;
  const std::uint16_t port = first.read_start_lines(profile_line);
  ASSERT_NE(port, 0);
  const fs::path profile = fs::canonical(profile_arg);
  EXPECT_EQ(profile_line, "Profile: " + profile.string());
  // The launch may finish after the start-up lines, so this waits for the first target before
  // counting.
  std::vector<std::string> targets = browser.targets(1);
  ASSERT_EQ(targets.size(), 1u);
  expect_panel_page(targets[0], profile, port);
  EXPECT_EQ(status_of_panel(port, control_token_of(profile)).status, 200);

  // Without --open the same held profile is an error, and the running agent must not be disturbed
  // by it.
  ProcessResult refused = run_zelvo({"agent", "--data", profile_arg.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Zelvo Backup: This Zelvo Backup profile is already running\n");
  EXPECT_EQ(refused.out, "");

  ProcessResult attached = run_zelvo({"agent", "--data", profile_arg.string(), "--open"});
  EXPECT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_EQ(attached.out, "") << "an attaching run prints no start-up lines";
  EXPECT_EQ(attached.err, "");
  // The record still holds the first target, so two are expected and the newer one is at index 1.
  targets = browser.targets(2);
  ASSERT_EQ(targets.size(), 2u);
  expect_panel_page(targets[1], profile, port);

  ProcessResult ended = first.interrupt_and_wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  expect_no_token(ended, {profile});
  reopen_and_describe({profile});
}

TEST(RunnerAgent, AGivenPortIsUsedAndSavedAndAnAbsentOneReusesTheSavedPort) {
  TempDir work;
  const fs::path profile = work / "profile";
  const std::uint16_t given = testing::free_loopback_port();
  // The order counts: the first run saves the port in the shared profile, and the second, given
  // none, has to find it there.
  for (const Args& args : {Args{"agent", "--data", profile.string(), "--port", std::to_string(given)},
                           Args{"agent", "--data", profile.string()}}) {
    SCOPED_TRACE(joined(args));
    ServingZelvo run(args);
    std::string profile_line;
    EXPECT_EQ(run.read_start_lines(profile_line), given);
    EXPECT_EQ(run.interrupt_and_wait().exit_code, 0);
    EXPECT_EQ(config_of(profile)["control_port"], given);
  }
}

// Stands in for a running agent's control server with a fixed answer to every request.
class FixedAnswer {
 public:
  // The handler runs on the server's side while the test reads from its own thread, so both
  // strings are guarded by the mutex.
  explicit FixedAnswer(HttpResponse response)
      : server_(HttpServerOptions{}, [this, response](HttpRequest& request) {
          std::lock_guard guard(mutex_);
          authorization_ = request.header("Authorization").value_or("");
          target_ = request.target();
          return response;
        }),
        thread_([this] { server_.serve(); }) {}
  // Closing first makes serve return; without that, join would wait forever.
  ~FixedAnswer() {
    server_.close();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  std::pair<std::string, std::string> last_request() {
    std::lock_guard guard(mutex_);
    return {target_, authorization_};
  }

 private:
  std::mutex mutex_;
  std::string authorization_;
  std::string target_;
  HttpServer server_;
  // Last, so that the server and the strings exist before the thread starts to use them.
  std::thread thread_;
};

TEST(RunnerAttach, ARunningAgentIsOpenedOnlyWhenItsStatusProbeAnswers200) {
  struct Case {
    const char* name;
    HttpResponse answer;
    const char* kind;     // of the failure; nullptr: the panel is opened
    const char* message;  // nullptr: any
  };
  // Only 200 counts as ready. 204 and 202 are successes too but are refused, and the redirect must
  // fail instead of being followed to its Location.
  const std::vector<Case> cases = {
      {"ready", {200, {}, "{}"}, nullptr, nullptr},
      {"no content", {204, {}, ""}, "StateError", "The running agent is not ready"},
      {"accepted", {202, {}, "{}"}, "StateError", "The running agent is not ready"},
      {"redirect", {302, {{"Location", "http://127.0.0.1:1/"}}, ""}, "PeerError",
       "Peer redirects are not allowed"},
      {"unauthorised", {401, {}, "{\"error\": \"Unauthorized\"}"}, "HttpStatusError", "HTTP status 401"},
      {"server error", {500, {}, ""}, "HttpStatusError", "HTTP status 500"},
  };
  StandInBrowser browser;
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    FixedAnswer running(c.answer);
    Agent holder(work / "profile");  // holds the profile's lock, as a running agent does
    holder.save_control_port(running.port());
    std::ostringstream out;
    try {
      // Called inside the test process, not through the binary, so the kind of the error can be
      // checked as well as its text.
      run_agent(work / "profile", std::nullopt, true, out);
      EXPECT_EQ(c.kind, nullptr) << "the probe was accepted";
    } catch (const Error& error) {
      ASSERT_NE(c.kind, nullptr) << error.what();
      EXPECT_STREQ(error.kind(), c.kind);
      if (c.message) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
    // The probe carries the holder's own token and goes to the same path whatever the answer is.
    EXPECT_EQ(running.last_request(),
              std::make_pair(std::string("/api/status"), "Bearer " + holder.control_token()));
    EXPECT_EQ(out.str(), "");
    // The browser's record spans all the cases, so the count is a running total. After a refused
    // probe it stays the same, and an extra target would exceed it.
    if (c.kind == nullptr) ++opened;
    const std::vector<std::string> targets = browser.targets(opened);
    ASSERT_EQ(targets.size(), opened) << "a browser was opened for an agent that is not ready";
    if (c.kind == nullptr) expect_panel_page(targets.back(), holder.root(), running.port());
  }
}

TEST(RunnerAttach, AnAgentThatDoesNotAnswerIsAnIoErrorAndAHeldProfileWithoutBrowserFails) {
  StandInBrowser browser;
  TempDir work;
  Agent holder(work / "profile");
  // Nothing listens on this port, so the attaching run cannot connect.
  holder.save_control_port(testing::free_loopback_port());
  std::ostringstream out;
  EXPECT_THROW(run_agent(work / "profile", std::nullopt, true, out), IoError);
  try {
    // Without the browser option a held profile is refused as already running, not as an agent
    // that fails to answer.
    run_agent(work / "profile", std::nullopt, false, out);
    ADD_FAILURE() << "a held profile was opened twice";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "This Zelvo Backup profile is already running");
  }
  EXPECT_TRUE(browser.targets().empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zelvo::testing
