// Any bytes as the decrypted manifest of a snapshot that a vault restores from real peers.
// Whatever the manifest says, restore either builds the destination or fails with one of the
// system's error kinds and leaves nothing behind: no destination and no staging folder.
#include "common/errors.h"
#include "support/fuzz_check.h"
#include "support/manifest_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  fuzz::ManifestPeers& peers = fuzz::manifest_peers();
  std::filesystem::path parent = peers.work_folder() / "restores";
  std::filesystem::path destination = parent / "restored";
  peers.offer(fuzz::as_text(data, size));
  try {
    Json result = peers.vault().restore(fuzz::SNAPSHOT_ID, destination);
    fuzz::require(std::filesystem::is_directory(destination), "a finished restore has its destination");
  } catch (const Error&) {
    bool untouched = !std::filesystem::exists(parent) || std::filesystem::is_empty(parent);
    fuzz::require(untouched, "a failed restore leaves nothing behind");
  }
  std::filesystem::remove_all(parent);
  peers.withdraw();
  return 0;
}
