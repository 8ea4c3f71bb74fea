#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/control.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// One agent's control server, serving on a thread until the end of the scope.
struct ServedControl {
  explicit ServedControl(const fs::path& profile) : agent(profile), server(make_control(agent)) {
    serving = std::thread([this] { server->serve(); });
  }
  ~ServedControl() {
    server->close();
    serving.join();
    agent.close();
  }
  std::string status_request() {
    return "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
           "\r\nAuthorization: Bearer " + agent.control_token() + "\r\n\r\n";
  }

  Agent agent;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
};

// Local processes all come from 127.0.0.1, so no per-source cap tells a crowd of idle
// connections from the panel: the panel's own requests must still be answered while the
// crowd holds every place and reconnects as soon as it loses one.
TEST(ControlLoad, IdleLocalConnectionsThatReconnectLeaveThePanelAnswered) {
  constexpr std::size_t IDLE = 1000;
  constexpr std::size_t MOST_RECONNECTIONS = 500000;
  constexpr int STATUS_REQUESTS = 26;
  constexpr std::size_t SERVER_PLACES = 256;  // the core's default cap
  OpenFileLimit files(IDLE + 2 * SERVER_PLACES + 512);
  if (files.current() < IDLE + 2 * SERVER_PLACES + 256) {
    GTEST_SKIP() << "the open-file limit (" << files.current() << ") is too low for the crowd";
  }
  TempDir folder;
  ServedControl control(folder / "profile");
  const std::string status_request = control.status_request();
  IdleCrowd crowd(control.server->port(), IDLE, MOST_RECONNECTIONS);
  // More idle clients than places: the server is at its cap and closing them.
  ASSERT_TRUE(crowd.wait_for_reconnections(IDLE - SERVER_PLACES, 60s));
  const std::size_t before = crowd.reconnections();
  int answered = 0;
  for (int i = 0; i < STATUS_REQUESTS; ++i) {
    answered += exchange(control.server->port(), status_request).status() == 200;
  }
  EXPECT_EQ(answered, STATUS_REQUESTS);
  EXPECT_GT(crowd.reconnections(), before) << "the crowd kept the server at its cap throughout";
}

}  // namespace
}  // namespace zelvo::testing
