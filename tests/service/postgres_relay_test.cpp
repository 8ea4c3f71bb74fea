// The relay engine of PostgreSQL on a real database of the test's own. Two relays on one
// database stand for two serve processes: a requester on one reaches a target polling the
// other, woken by the database's notifications.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "service/relay.h"
#include "service/service_store.h"
#include "support/postgres_server.h"

namespace zelvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::variant<RelayAnswer, RelayFailure>;
using namespace std::chrono_literals;

// Far beyond any answer on a loaded machine; an answer this late was never woken.
constexpr auto LONG_WAIT = 120s;
// Half of LONG_WAIT, so a call that sat out its full 120 s, instead of being woken, fails the
// check against this bound.
constexpr auto PROMPTLY = 60s;

// Each call draws a fresh nonce, so two exchanges to one target still differ in their proof. Tests
// that retry build the exchange once and send it again unchanged.
RelayExchange exchange_to(const std::string& target, std::string body = "c3RvcmVkIGJ5dGVz") {
  return RelayExchange{"sender-device", target, "PUT", "/v1/objects/0123",
                       Json{{"device_id", "sender-device"}, {"nonce", random_hex(8)}}, std::move(body)};
}

// Whole groups of four characters stand for three bytes each, which leaves no padding: 64
// characters come from 48 random bytes. A size that is not a multiple of four is rounded down, so
// 66 also gives 64.
std::string base64_of_size(std::size_t characters) { return base64_encode(random_bytes(characters / 4 * 3)); }

// Empty when the outcome is an answer, so comparing the result with a failure also fails for a
// request that succeeded.
std::optional<RelayFailure> failure_of(const Outcome& outcome) {
  if (const auto* failure = std::get_if<RelayFailure>(&outcome)) return *failure;
  return std::nullopt;
}

// The request once the target counts as present: tried again while it is absent, so that the
// target's first poll has certainly started (and found nothing) before the exchange exists.
Outcome request_once_present(Relay& relay, const RelayExchange& exchange, Clock::time_point deadline) {
  for (;;) {
    Outcome outcome = relay.request(exchange, deadline);
    // Any outcome but target_absent ends the loop, including no_answer. The deadline check stops
    // the retries when the target never polls; the caller then gets target_absent.
    if (failure_of(outcome) != RelayFailure::target_absent || Clock::now() >= deadline) return outcome;
  }
}

class PostgresRelayTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // With an empty URL no store is opened and store_ stays null, so relay() must not be called
    // then: it dereferences store_.
    if (!database_url_.empty()) store_ = open_service_store(database_url_);
  }

  // Each call opens a further relay on the same database and store. Tests keep the relays as
  // locals of their body, so they are destroyed before the fixture's store_.
  std::unique_ptr<Relay> relay(RelayTiming timing = {}) { return open_relay(database_url_, *store_, timing); }
  // Counts the whole table, whatever the target, and returns it as text; hence the comparisons
  // with "0".
  std::string exchanges_left() const { return sql_text(database_url_, "SELECT count(*) FROM relay_exchanges"); }

  std::unique_ptr<ServiceStore> store_;
};

TEST_F(PostgresRelayTest, ExchangesMakeTheRoundTripWithTheirBodiesIntact) {
  struct Case {
    const char* name;
    bool two_relays;
    std::size_t body_characters;
  };
  const Case cases[] = {
      {"one relay", false, 64},
      {"two relays", true, 64},
      {"bodies near the limit, two relays", true, RELAY_BODY_LIMIT - 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester_side = relay();
    auto other = c.two_relays ? relay() : nullptr;
    // With one relay, requester and target share the same object, so the same steps cover delivery
    // within one process and across two.
    Relay& target_side = other ? *other : *requester_side;
    const std::string target = "target-" + random_hex(4);
    const std::string body = base64_of_size(c.body_characters);
    const std::string answer_body = base64_of_size(c.body_characters);
    RelayExchange exchange = exchange_to(target, body);

    const Clock::time_point started = Clock::now();
    // The poll gives up after 60 s, half the requester's 120 s. A poll that is never woken
    // therefore comes back empty and fails the test while the request is still open.
    auto polled = std::async(std::launch::async, [&] { return target_side.poll(target, LONG_WAIT / 2); });
    auto requested = std::async(std::launch::async, [&] {
      return request_once_present(*requester_side, exchange, started + LONG_WAIT);
    });
    const std::optional<Json> packet = polled.get();
    ASSERT_TRUE(packet) << "the held poll was not woken";
    ASSERT_EQ(packet->size(), 5u);
    const std::string id = packet->value("id", "");
    EXPECT_GE(id.size(), 16u);
    EXPECT_EQ((*packet)["method"], "PUT");
    EXPECT_EQ((*packet)["path"], "/v1/objects/0123");
    EXPECT_EQ((*packet)["proof"], exchange.proof);
    // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two bodies
    // of nearly the limit's size.
    EXPECT_TRUE((*packet)["body"] == body);

    EXPECT_TRUE(target_side.respond(target, id, RelayAnswer{201, answer_body}));
    const Outcome outcome = requested.get();
    ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
    EXPECT_EQ(std::get<RelayAnswer>(outcome).status, 201);
    EXPECT_TRUE(std::get<RelayAnswer>(outcome).body == answer_body);
    EXPECT_LT(Clock::now() - started, PROMPTLY) << "the requester was not woken by the answer";
    // The requester has its answer by now, so the exchange must already be gone when request()
    // returns, not at some later cleanup.
    EXPECT_EQ(exchanges_left(), "0");
  }
}

TEST_F(PostgresRelayTest, AnAbsentTargetIsToldAtOnce) {
  auto patient = relay();  // the presence window of a serve process
  RelayTiming short_window;
  short_window.presence_window = 5s;
  auto impatient = relay(short_window);

  const Clock::time_point started = Clock::now();
  EXPECT_EQ(failure_of(patient->request(exchange_to("never-polled"), started + LONG_WAIT)),
            RelayFailure::target_absent);
  // A poll with no wait finds nothing, but it records the device as present, which the steps below
  // rely on.
  EXPECT_FALSE(patient->poll("polled", 0ms));
  // As though ten seconds had passed since that poll, on the database's clock.
  run_sql(database_url_, "UPDATE device_polls SET last_poll = last_poll - interval '10 seconds'");
  // The last poll now looks at least ten seconds old, outside this relay's window of five, so the
  // target counts as absent. The same row still lies within the default window of the patient
  // relay.
  EXPECT_EQ(failure_of(impatient->request(exchange_to("polled"), started + LONG_WAIT)),
            RelayFailure::target_absent);
  EXPECT_LT(Clock::now() - started, PROMPTLY);
  // Within the window of the other.
  EXPECT_EQ(failure_of(patient->request(exchange_to("polled"), Clock::now() + 200ms)), RelayFailure::no_answer);
  EXPECT_EQ(exchanges_left(), "0");
}

TEST_F(PostgresRelayTest, ASilentTargetMeansNoAnswerAtTheDeadlineAndTheExchangeIsWithdrawn) {
  auto requester_side = relay();
  auto target_side = relay();
  const Clock::time_point held_from = Clock::now();
  // This empty poll does double duty: it shows that a poll is held for its full wait, and it makes
  // the target present, so the request below waits instead of failing with target_absent.
  EXPECT_FALSE(target_side->poll("silent", 300ms));
  EXPECT_GE(Clock::now() - held_from, 300ms);

  const Clock::time_point deadline = Clock::now() + 300ms;
  EXPECT_EQ(failure_of(requester_side->request(exchange_to("silent"), deadline)), RelayFailure::no_answer);
  EXPECT_GE(Clock::now(), deadline);
  // Given up on: no poll gets it afterwards, and nothing of it is left.
  EXPECT_FALSE(target_side->poll("silent", 0ms));
  // Asked on both relays, since a withdrawn exchange must be out of reach of the relay that
  // created it as well as of the other.
  EXPECT_FALSE(requester_side->poll("silent", 0ms));
  EXPECT_EQ(exchanges_left(), "0");
}

TEST_F(PostgresRelayTest, EveryExchangeGoesToExactlyOneOfTheWaitingPolls) {
  auto first = relay();
  auto second = relay();
  const std::string target = "busy-target";
  // Marks the target present before any request starts; otherwise a request that ran ahead of the
  // poller threads would fail with target_absent. One relay's poll is enough for both, as presence
  // is kept in the database.
  EXPECT_FALSE(first->poll(target, 0ms));

  std::mutex mutex;
  std::vector<std::string> handed_out;
  std::vector<std::thread> pollers;
  // Two pollers on each relay, so waiting polls compete for an exchange both within one relay and
  // between the two.
  for (Relay* side : {first.get(), second.get(), first.get(), second.get()}) {
    pollers.emplace_back([&, side] {
      // The loop ends when a poll returns nothing, which close() brings about below.
      while (std::optional<Json> packet = side->poll(target, LONG_WAIT)) {
        const std::string id = packet->value("id", "");
        {
          // The lock covers just the shared list and is released before respond(), so the pollers
          // answer in parallel.
          std::lock_guard lock(mutex);
          handed_out.push_back(id);
        }
        EXPECT_TRUE(side->respond(target, id, RelayAnswer{200, "answer to " + packet->value("body", "")}));
      }
    });
  }
  constexpr int REQUESTS = 24;
  std::vector<std::future<Outcome>> requests;
  for (int i = 0; i < REQUESTS; ++i) {
    // Odd numbers go through the first relay and even ones through the second, twelve each.
    Relay& side = i % 2 ? *first : *second;
    requests.push_back(std::async(std::launch::async, [&side, target, i] {
      return side.request(exchange_to(target, "request " + std::to_string(i)), Clock::now() + LONG_WAIT);
    }));
  }
  for (int i = 0; i < REQUESTS; ++i) {
    const Outcome outcome = requests[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome)) << "request " << i;
    // The number in the body ties each answer to its own request, so answers swapped between
    // requesters would show here.
    EXPECT_EQ(std::get<RelayAnswer>(outcome).body, "answer to request " + std::to_string(i));
  }
  // Closing both relays releases the held polls; without it the joins would wait until those polls
  // reach their 120 s limit.
  first->close();
  second->close();
  for (auto& poller : pollers) poller.join();
  // Read without the lock, as the pollers have been joined. The size shows 24 hand-outs and the
  // set below shows 24 distinct ids; together they rule out one exchange delivered twice while
  // another was lost.
  EXPECT_EQ(handed_out.size(), static_cast<std::size_t>(REQUESTS));
  EXPECT_EQ(std::set<std::string>(handed_out.begin(), handed_out.end()).size(), handed_out.size());
}

TEST_F(PostgresRelayTest, OnlyTheTargetAnswersAndOnlyOnce) {
  auto requester_side = relay();
  auto target_side = relay();
  EXPECT_FALSE(target_side->poll("target", 0ms));
  auto requested = std::async(std::launch::async, [&] {
    return requester_side->request(exchange_to("target"), Clock::now() + LONG_WAIT);
  });
  const std::optional<Json> packet = target_side->poll("target", LONG_WAIT);
  ASSERT_TRUE(packet);
  const std::string id = packet->value("id", "");

  // The id is right in this call and the next, but the device is not the target. Neither attempt
  // may use up the exchange, or the target's own answer below would be refused.
  EXPECT_FALSE(target_side->respond("stranger", id, RelayAnswer{200, "c3RyYW5nZXI="}));
  EXPECT_FALSE(requester_side->respond("sender-device", id, RelayAnswer{200, "c2VuZGVy"}));
  EXPECT_FALSE(target_side->respond("target", "no-such-exchange-0123456789", RelayAnswer{200, ""}));
  EXPECT_TRUE(target_side->respond("target", id, RelayAnswer{200, "dGFyZ2V0"}));
  // A second answer is refused through either relay, and the requester must still receive the
  // first one, with status 200.
  EXPECT_FALSE(target_side->respond("target", id, RelayAnswer{500, "c2Vjb25k"}));
  EXPECT_FALSE(requester_side->respond("target", id, RelayAnswer{500, "c2Vjb25k"}));

  const Outcome outcome = requested.get();
  ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
  EXPECT_EQ(std::get<RelayAnswer>(outcome).status, 200);
  EXPECT_EQ(std::get<RelayAnswer>(outcome).body, "dGFyZ2V0");
}

TEST_F(PostgresRelayTest, CloseWakesEveryWaiterAndRefusesWhatComesAfter) {
  auto closing_side = relay();
  auto target_side = relay();
  EXPECT_FALSE(target_side->poll("target", 0ms));
  const Clock::time_point started = Clock::now();
  auto requested = std::async(std::launch::async, [&] {
    return closing_side->request(exchange_to("target"), started + LONG_WAIT);
  });
  // A second kind of waiter on the closing relay: a poll for a device that nobody sends to, which
  // close() alone can end early.
  auto held = std::async(std::launch::async, [&] { return closing_side->poll("quiet-device", LONG_WAIT); });
  const std::optional<Json> packet = target_side->poll("target", LONG_WAIT);  // the requester now waits
  ASSERT_TRUE(packet);
  const std::string id = packet->value("id", "");

  closing_side->close();
  EXPECT_EQ(failure_of(requested.get()), RelayFailure::closing);
  EXPECT_FALSE(held.get());
  // The exchange was withdrawn: the target's late answer finds nothing.
  EXPECT_FALSE(target_side->respond("target", id, RelayAnswer{200, ""}));
  EXPECT_EQ(exchanges_left(), "0");

  // The target polled moments ago, so an open relay would wait here for an answer. Refusal has to
  // come first, and the elapsed time checked below shows that neither this call nor the poll was
  // held.
  EXPECT_EQ(failure_of(closing_side->request(exchange_to("target"), Clock::now() + LONG_WAIT)),
            RelayFailure::closing);
  EXPECT_FALSE(closing_side->poll("target", LONG_WAIT));
  EXPECT_FALSE(closing_side->respond("target", id, RelayAnswer{200, ""}));
  EXPECT_LT(Clock::now() - started, PROMPTLY);
  // The other relay goes on.
  EXPECT_FALSE(target_side->poll("target", 0ms));
}

TEST_F(PostgresRelayTest, ListeningConnectionsTheServerEndedComeBack) {
  auto requester_side = relay();
  auto target_side = relay();
  // pg_terminate_backend waits up to 10000 ms for each backend to end and is true once it has, so
  // the count covers connections that are really gone. The filter on the current database spares
  // listeners elsewhere on the server.
  const std::string ended = sql_text(
      database_url_,
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity"
      " WHERE datname = current_database() AND application_name = 'zelvo-service relay listener'");
  // One listening connection for each of the two relays.
  EXPECT_EQ(ended, "2");

  const Clock::time_point started = Clock::now();
  const RelayExchange exchange = exchange_to("target");
  // Poll and request may start before the relays listen again; the held poll must still receive
  // the exchange within its 60 s.
  auto polled = std::async(std::launch::async, [&] { return target_side->poll("target", LONG_WAIT / 2); });
  auto requested = std::async(std::launch::async, [&] {
    return request_once_present(*requester_side, exchange, started + LONG_WAIT);
  });
  const std::optional<Json> packet = polled.get();
  ASSERT_TRUE(packet) << "the held poll was not woken";
  EXPECT_TRUE(target_side->respond("target", packet->value("id", ""), RelayAnswer{204, ""}));
  const Outcome outcome = requested.get();
  ASSERT_TRUE(std::holds_alternative<RelayAnswer>(outcome));
  EXPECT_EQ(std::get<RelayAnswer>(outcome).status, 204);
  EXPECT_LT(Clock::now() - started, PROMPTLY);
}

}  // namespace
}  // namespace zelvo::testing
