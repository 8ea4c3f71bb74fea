// The self-checking demonstration: six simulated devices on this computer. Device 1 is the
// owner's computer, devices 2 to 6 are real object stores behind their own loopback
// servers. It backs up sample files twice, takes one peer offline, deletes the owner's
// computer, recovers from the kit alone, restores and repairs, and reports six checks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "peer/store.h"

namespace zelvo {

class Demo {
 public:
  // Makes the folder (absolute, with parents); AlreadyExists when it exists. No peer runs yet.
  explicit Demo(const std::filesystem::path& root);
  virtual ~Demo();  // closes
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // Runs the scenario and returns the report; a false check fails with StateError
  // "A demonstration recovery check failed" after the report file is written. A stop
  // requested on stop ends it with Interrupted at the next safe point.
  Json run(std::stop_token stop = {});
  // The report's members followed by live peer rows; valid once run() built the report.
  Json status() const;
  // Stops every peer server and waits for its serving thread; harmless when repeated.
  void close();

  const std::filesystem::path& root() const { return root_; }
  const std::optional<Json>& report() const { return report_; }

 protected:
  // Whether a restored sample file still has the digest its original had. Virtual so that
  // tests can damage the restored copy first and watch the check fail.
  virtual bool restored_copy_matches(const std::filesystem::path& restored,
                                     const std::string& original_sha256) const;

 private:
  using Digests = std::map<std::string, std::string>;  // file name -> SHA-256 hex
  struct Findings;  // what one run found, for the report

  static Json build_report(const Findings& found);

  void start_peers();
  void use_original_computer(const std::filesystem::path& documents, Findings& found,
                             const std::stop_token& stop);
  void recover_from_kit(const Digests& originals, Findings& found,
                        const std::stop_token& stop) const;
  std::filesystem::path write_sample_folder() const;
  std::size_t offline_position(const Json& first_manifest) const;
  void stop_peer(std::size_t position);
  bool restored_all(const Digests& originals, const std::filesystem::path& restored) const;
  Json peer_row(std::size_t position) const;

  std::filesystem::path root_;
  std::vector<std::shared_ptr<Store>> stores_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::thread> serving_;
  std::vector<ClientPtr> clients_;
  std::optional<Json> report_;
  bool started_ = false;
};

}  // namespace zelvo
