// Placeholder until the in-memory engine lands: every target is absent.
#include "service/local_relay.h"

#include <thread>

namespace zelvo {

namespace {

class AbsentRelay final : public Relay {
 public:
  std::variant<RelayAnswer, RelayFailure> request(RelayExchange, std::chrono::steady_clock::time_point) override {
    return RelayFailure::target_absent;
  }
  std::optional<Json> poll(const std::string&, std::chrono::milliseconds) override { return std::nullopt; }
  bool respond(const std::string&, const std::string&, RelayAnswer) override { return false; }
  void close() override {}
};

}  // namespace

std::unique_ptr<Relay> make_local_relay(RelayTiming) { return std::make_unique<AbsentRelay>(); }

}  // namespace zelvo
