// `demo --dashboard` through the real binary: the report, then the dashboard line, serving
// until Ctrl+C, which ends the process quietly with status 0.
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "cli/child_process.h"
#endif
#include "common/http_server.h"
#include "common/json.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
constexpr std::string_view DASHBOARD_PREFIX = "Dashboard: http://127.0.0.1:";

// What fd gives until a whole line starting with prefix has arrived, the descriptor ends or
// the limit passes.
std::string read_through_line(int fd, std::string_view prefix, std::chrono::seconds limit) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The prefix must begin a line, and that line must be complete. Without the second condition a
  // port could be read half-arrived, such as 80 for 8080.
  auto has_line = [&] {
    const std::size_t at = text.find(prefix);
    return at != std::string::npos && (at == 0 || text[at - 1] == '\n') &&
           text.find('\n', at) != std::string::npos;
  };
  while (!has_line() && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{fd, POLLIN, 0};
    // The 200 ms wait lets the loop look at the time limit again even while the child prints
    // nothing.
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // At the end of the output the text so far is returned, with or without the wanted line, so
    // the caller has to check for it.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct DashboardRun {
  std::string report_text;  // standard output before the dashboard line
  std::string line;         // the dashboard line, without its line break
  std::string rest;         // what was read after that line
};

DashboardRun split_output(const std::string& out) {
  const std::size_t at = out.find(DASHBOARD_PREFIX);
  if (at == std::string::npos) return {out, "", ""};
  const std::size_t end = out.find('\n', at);
  return {out.substr(0, at), out.substr(at, end - at), out.substr(end + 1)};
}

// Puts a script named xdg-open in the folder and returns a PATH that searches this folder first,
// so the script is found ahead of a real opener while other programs can still be found. The
// script writes its first argument to the record file.
std::string fake_browser(const fs::path& folder, const fs::path& record) {
  write_text(folder / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  return folder.string() + ":" + std::getenv("PATH");
}
#endif

}  // namespace

TEST(DemoDashboardCommand, PrintsItsAddressServesTheReportAndEndsWithZeroOnCtrlC) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is started and interrupted through POSIX calls (fork, kill)";
#else
  struct Case {
    std::string name;
    bool chosen_port;  // a free port given, or 0 for any
    bool open;
    // When false, neither display variable is set for the child, and it is expected to print the
    // address instead of opening it.
    bool desktop = true;
  };
  for (const Case& c : {Case{"given port", true, false}, Case{"any port, opened", false, true},
                        Case{"opened without a desktop", false, true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::uint16_t requested = c.chosen_port ? testing::free_loopback_port() : 0;
    const fs::path opened = folder / "opened";
    std::vector<std::string> args{"demo", "--data", (folder / "demo").string(), "--dashboard",
                                  "--port", std::to_string(requested)};
    if (c.open) args.push_back("--open");
    // The child inherits the environment when it starts; the browser it opens is a stand-in.
    std::optional<ScopedEnv> browser;
    if (c.open) {
      std::optional<std::string> display;
      if (c.desktop) display = ":0";
      // WAYLAND_DISPLAY is cleared in each opened case, so DISPLAY alone decides whether there is
      // a desktop, whatever session the tests run in.
      browser.emplace(std::map<std::string, std::optional<std::string>>{
          {"PATH", fake_browser(folder.path(), opened)},
          {"DISPLAY", display},
          {"WAYLAND_DISPLAY", std::nullopt}});
    }

    Pipe out, err;
    ChildZelvo child(args, out.write_end, err.write_end);
    // The child has its own copies of the write ends. If these stayed open here, reading until
    // closed would not end when the child exits.
    out.close_write();
    err.close_write();
    browser.reset();
    // The limit has to cover the whole demonstration, which runs before the dashboard line is
    // printed.
    const DashboardRun run = split_output(read_through_line(out.read_end, DASHBOARD_PREFIX, 120s));
    ASSERT_FALSE(run.line.empty()) << run.report_text;

    const Json report = parse_json(run.report_text);
    EXPECT_EQ(run.report_text, read_text(folder / "demo" / "test-report.json") + "\n");
    const int port = std::stoi(run.line.substr(DASHBOARD_PREFIX.size()));
    // stoi stops at the first character that is not a digit, so rebuilding the line from the
    // number proves that nothing follows the port.
    EXPECT_EQ(run.line, std::string(DASHBOARD_PREFIX) + std::to_string(port));
    if (c.chosen_port) {
      EXPECT_EQ(port, requested);
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);

    const RawReply status = exchange(static_cast<std::uint16_t>(port),
                                     "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(status.status(), 200);
    // The status is the report with live peer rows added; without them the two must be equal.
    Json figures = parse_json(status.body);
    EXPECT_EQ(figures["peers"].size(), 5u);
    figures.erase("peers");
    EXPECT_EQ(figures, report);
    EXPECT_EQ(exchange(static_cast<std::uint16_t>(port),
                       "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")
                  .status(),
              200);
    if (c.open && c.desktop) {
      // The browser script runs on its own time, so allow it up to 5 seconds. An existing but
      // empty file means it has not written the address yet.
      for (int i = 0; i < 200 && !(fs::exists(opened) && fs::file_size(opened) > 0); ++i)
        std::this_thread::sleep_for(25ms);
      EXPECT_EQ(read_text(opened), "http://127.0.0.1:" + std::to_string(port));
    }

    child.interrupt();
    const ProcessResult ended = child.wait();
    EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.signal;
    // The child has ended by now, so this returns its complete error output, which must be empty
    // even after an interrupt.
    EXPECT_EQ(read_until_closed(err.read_end), "");
    // Nothing after the dashboard line, but where to go when no browser could be opened.
    const std::string after = c.desktop ? "" : "Open this address in your browser: http://" + host + "\n";
    // The hint may have arrived in the same read as the dashboard line, so what was left over then
    // is joined to what is read now.
    EXPECT_EQ(run.rest + read_until_closed(out.read_end), after);
    if (!c.desktop) {
      EXPECT_FALSE(fs::exists(opened));
    }
    // With the process gone, nothing may be listening on the port any more.
    EXPECT_FALSE(RawConnection(static_cast<std::uint16_t>(port)).connected());
  }
#endif
}

TEST(DemoDashboardCommand, ATakenPortFailsTheCommandBeforeTheDemonstrationIsMade) {
  TempDir folder;
  // Another program's listener on the port, bound and never answering.
  const HttpServer taken(HttpServerOptions{}, [](HttpRequest&) { return HttpResponse{503, {}, {}}; });
  // Constructing the server is enough to hold a port. Its serve method is not called, so the
  // handler never runs.
  const std::string port = std::to_string(taken.port());
  const ProcessResult result =
      run_zelvo({"demo", "--data", (folder / "demo").string(), "--dashboard", "--port", port});
  EXPECT_EQ(result.exit_code, 1);
  // Empty output and the absent data folder together show that the port was claimed before any
  // demonstration work began.
  EXPECT_EQ(result.out, "") << "the demonstration ran";
  // A search from the end limited to position 0 can match only at the start, so this requires the
  // message to begin with the program's name.
  EXPECT_EQ(result.err.rfind("Zelvo Backup: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("127.0.0.1:" + port), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(folder / "demo"));
}

}  // namespace zelvo::testing
