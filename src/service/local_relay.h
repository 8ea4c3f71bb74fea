// The relay engine of one serve process: exchanges wait in memory. It goes with the SQLite
// database, which one serve process uses at a time. Every call may come from any connection
// thread at once; the waits are on condition variables, so a waiter costs no processor time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/relay.h"

namespace zelvo {

class LocalRelay final : public Relay {
 public:
  explicit LocalRelay(RelayTiming timing);
  ~LocalRelay() override;
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  std::variant<RelayAnswer, RelayFailure> request(RelayExchange exchange,
                                                  std::chrono::steady_clock::time_point deadline) override;
  std::optional<Json> poll(const std::string& device, std::chrono::milliseconds hold) override;
  bool respond(const std::string& device, const std::string& id, RelayAnswer answer) override;
  void close() override;

  // Waits until at least count polls of device are held, or until limit has passed (false).
  // Tests need it to know that a poll is waiting before they send what it should take.
  bool wait_for_held_polls(const std::string& device, std::size_t count, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Relay> make_local_relay(RelayTiming timing);

}  // namespace zelvo
