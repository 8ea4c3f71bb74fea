// Any text as a peer descriptor. A descriptor that builds a client describes that client, and
// the description builds a client that describes itself the same way.
#include "common/errors.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  try {
    Json descriptor = parse_json(fuzz::as_text(data, size));
    Json described = Client::from_descriptor(descriptor)->describe();
    for (const char* member : {"url", "token", "peer_id"}) {
      fuzz::require(described.at(member) == descriptor.at(member), "a client keeps its descriptor's members");
    }
    fuzz::require(Client::from_descriptor(described)->describe() == described,
                  "a client's description builds the same client");
  } catch (const Error&) {
  }
  return 0;
}
