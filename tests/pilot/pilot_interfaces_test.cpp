// Which IPv4 addresses this computer answers on, as pilot-init asks before provisioning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pilot/network.h"

namespace zelvo::testing {
namespace {

TEST(PilotInterfaces, TheWholeLoopbackNetworkCountsAndDocumentationAddressesDoNot) {
  struct Case {
    std::string address;
    bool held;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        // the loopback interface's own address
      {"127.0.0.2", true},        // the rest of its network, which the system answers too
      {"127.255.255.254", true},
      {"192.0.2.1", false},       // documentation networks, never assigned
      {"198.51.100.7", false},
      {"203.0.113.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(computer_has_address(c.address), c.held) << c.address;
  }
}

}  // namespace
}  // namespace zelvo::testing
