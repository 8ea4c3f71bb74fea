// Any bytes as the decrypted manifest of a snapshot that a vault verifies and repairs on real
// peers. Whatever the manifest says, the report counts copies within the peers there are, or
// verification fails with one of the system's error kinds.
#include "common/errors.h"
#include "support/fuzz_check.h"
#include "support/manifest_peers.h"

namespace {

using namespace zelvo;

void check_report(const Json& report, std::size_t peer_count) {
  const Json& objects = report.at("objects");
  fuzz::require(objects.size() == report.at("objects_checked").get<std::size_t>(), "every object is reported");
  fuzz::require(objects.at(0).at("id") == fuzz::SNAPSHOT_ID, "the manifest is checked first");
  for (const Json& object : objects) {
    int copies = object.at("copies_available").get<int>();
    fuzz::require(copies >= 0 && static_cast<std::size_t>(copies) <= peer_count, "copies are counted on the peers");
    fuzz::require(copies >= report.at("minimum_copies").get<int>(), "the minimum is the least count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ManifestPeers& peers = fuzz::manifest_peers();
  peers.offer(fuzz::as_text(data, size));
  try {
    check_report(peers.vault().verify(fuzz::SNAPSHOT_ID, /*repair=*/true), peers.vault().peers().size());
  } catch (const Error&) {
  }
  peers.withdraw();
  return 0;
}
