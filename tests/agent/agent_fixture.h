// Real agents on temporary profile folders for tests: a profile beside a source folder,
// three real storage peers on loopback, and bounded waits for a job's outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "common/crypto.h"
#include "common/json.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"

namespace zelvo::testing {

// Every file directly in the profile folder with its bytes: what a refused call must not change.
inline std::map<std::string, std::string> profile_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_text(entry.path());
  }
  return files;
}

inline void write_random_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  write_text(path, random_bytes(bytes));
}

// Polls the status record until the job is no longer running; bounded, never a timing check.
inline Json wait_for_job(Agent& agent, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json job = agent.summary()["job"];
    if (job["status"] != "running" || std::chrono::steady_clock::now() > give_up) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A profile with three real peers and a confirmed kit, ready to back up the source folder.
struct ReadyAgent {
  TempDir folder;
  PeerFixture peers{PeerFixtureOptions{.count = 3, .quota = 512 * MiB}};
  fs::path profile = folder / "profile";
  fs::path source = folder / "source";

  ReadyAgent() {
    fs::create_directories(source);
    write_text(source / "a.txt", "alpha");
    write_random_file(source / "sub" / "b.bin", 3 * MiB + 17);
  }

  std::unique_ptr<Agent> open() { return std::make_unique<Agent>(profile); }

  void prepare(Agent& agent) {
    agent.configure_peers(peers.descriptors());
    agent.settings(Json{{"folders", Json::array({source.string()})}, {"allocation_percent", 2}});
    agent.confirm_recovery();
  }
};

}  // namespace zelvo::testing
