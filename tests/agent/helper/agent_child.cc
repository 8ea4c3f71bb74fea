// A second process for agent tests. "open PROFILE" opens the profile and reports whether the
// instance lock was granted; "backup PROFILE" submits a backup of the configured folders and
// says "running" once the job is under way, then waits to be killed.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "common/errors.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: agent_child open|backup PROFILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  try {
    zelvo::Agent agent(argv[2]);
    if (mode == "open") {
      std::cout << "opened" << std::endl;
      return 0;
    }
    agent.submit("backup");
    std::cout << "running" << std::endl;
    // Bounded: the test kills this process long before.
    for (int i = 0; i < 600 && agent.summary()["job"]["status"] == "running"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "finished" << std::endl;
    return 0;
  } catch (const zelvo::Error& error) {
    std::cout << error.kind() << ": " << error.what() << std::endl;
    return 1;
  }
}
