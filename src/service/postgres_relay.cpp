#include "service/postgres_relay.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/crypto.h"
#include "common/errors.h"
#include "service/postgres_store.h"

namespace zelvo {
namespace {

using Clock = std::chrono::steady_clock;

// Connections for the relay's statements; a waiting side holds none while it sleeps.
constexpr std::size_t RELAY_CONNECTIONS = 8;
// Between attempts to bring a lost listening connection back.
constexpr std::chrono::milliseconds RECONNECT_PAUSE{500};

// Notifications carry ids only: of the target that has an exchange waiting, of the exchange
// that was answered.
constexpr const char* WAITING_CHANNEL = "zelvo_relay_waiting";
constexpr const char* ANSWERED_CHANNEL = "zelvo_relay_answered";

std::string waiting_key(const std::string& device) { return std::string("w:") + device; }
std::string answered_key(const std::string& id) { return std::string("a:") + id; }

// Bodies travel in pieces of this many characters, which bounds what a connection's
// buffers hold; a whole body is assembled only where the relay hands it over.
constexpr std::size_t CHUNK_CHARACTERS = 1048576;

constexpr const char* PRESENT =
    "SELECT 1 FROM device_polls WHERE device_id = $1"
    " AND last_poll > clock_timestamp() - $2::bigint * interval '1 millisecond'";

// An exchange left this long past its deadline lost its requester (a process that ended
// without withdrawing it); the next request removes it.
constexpr const char* INSERT_EXCHANGE = R"sql(
WITH orphans AS (
  DELETE FROM relay_exchanges WHERE id IN (
    SELECT id FROM relay_exchanges WHERE expires < clock_timestamp() - interval '1 minute'
    FOR UPDATE SKIP LOCKED))
INSERT INTO relay_exchanges (id, sender, target, method, path, proof, body_size, state, expires)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'waiting', clock_timestamp() + $8::bigint * interval '1 millisecond'))sql";

constexpr const char* INSERT_CHUNK =
    "INSERT INTO relay_chunks (exchange_id, answer, part, data) VALUES ($1, $2, $3, $4)";
constexpr const char* READ_CHUNKS =
    "SELECT data FROM relay_chunks WHERE exchange_id = $1 AND answer = $2 ORDER BY part";
// Sent when the transaction commits, so that the exchange is whole when it is looked for.
constexpr const char* NOTIFY_WAITING = "SELECT pg_notify('zelvo_relay_waiting', $1)";
constexpr const char* NOTIFY_ANSWERED = "SELECT pg_notify('zelvo_relay_answered', $1)";

#define ZELVO_CLAIM_OLDEST                                                                        \
  "UPDATE relay_exchanges SET state = 'taken' WHERE id = ("                                       \
  " SELECT id FROM relay_exchanges WHERE target = $1 AND state = 'waiting'"                       \
  " AND expires > clock_timestamp() ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED)"                 \
  " RETURNING id, method, path, proof, body_size"
// SKIP LOCKED: of two polls at once, each takes a different exchange or none.
constexpr const char* CLAIM = ZELVO_CLAIM_OLDEST;
constexpr const char* NOTE_POLL_AND_CLAIM =
    "WITH polled AS (INSERT INTO device_polls (device_id, last_poll) VALUES ($1, clock_timestamp())"
    " ON CONFLICT (device_id) DO UPDATE SET last_poll = EXCLUDED.last_poll) " ZELVO_CLAIM_OLDEST;
#undef ZELVO_CLAIM_OLDEST

// The row stays locked until the answer's pieces are in, so that a requester giving up waits
// for them and then takes the answer.
constexpr const char* MARK_ANSWERED =
    "UPDATE relay_exchanges SET state = 'answered', answer_status = $3, answer_size = $4"
    " WHERE id = $1 AND target = $2 AND state = 'taken' RETURNING id";
constexpr const char* DROP_REQUEST_BODY = "DELETE FROM relay_chunks WHERE exchange_id = $1 AND NOT answer";

// An answered exchange changes no more until its requester removes it.
constexpr const char* FIND_ANSWER =
    "SELECT answer_status, answer_size FROM relay_exchanges WHERE id = $1 AND state = 'answered'";
constexpr const char* REMOVE = "DELETE FROM relay_exchanges WHERE id = $1";
constexpr const char* REMOVE_UNANSWERED = "DELETE FROM relay_exchanges WHERE id = $1 AND state <> 'answered'";

void insert_chunks(PgConnection& connection, const std::string& id, bool answer, const std::string& body) {
  const std::string_view text(body);
  for (std::size_t at = 0, part = 0; at < text.size(); at += CHUNK_CHARACTERS, ++part) {
    connection.query(INSERT_CHUNK, {id, answer, static_cast<std::int64_t>(part),
                                    PgParam::slice(text.substr(at, CHUNK_CHARACTERS))});
  }
}

// The body in one piece; nothing when pieces are missing (the exchange was removed meanwhile).
std::optional<std::string> read_chunks(PgConnection& connection, const std::string& id, bool answer,
                                       std::int64_t size) {
  std::string body;
  body.reserve(static_cast<std::size_t>(size));
  connection.each_value(READ_CHUNKS, {id, answer}, [&body](std::string_view piece) { body += piece; });
  if (body.size() != static_cast<std::size_t>(size)) return std::nullopt;
  return body;
}

// The threads waiting for a notification, by what they wait for.
class Wakeups {
  struct Entry {
    std::condition_variable woken;
    bool signalled = false;
  };

 public:
  // A thread's place among the waiters, held from before it first looks at the database, so
  // that a notification arriving before it sleeps still counts.
  class Ticket {
   public:
    Ticket(Wakeups& wakeups, std::string key) : wakeups_(wakeups) {
      std::lock_guard lock(wakeups_.mutex_);
      position_ = wakeups_.entries_.emplace(std::move(key), &entry_);
    }
    ~Ticket() {
      std::lock_guard lock(wakeups_.mutex_);
      wakeups_.entries_.erase(position_);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // True on a wake-up since the last wait, false once the deadline passed without one.
    bool wait_until(Clock::time_point deadline) {
      std::unique_lock lock(wakeups_.mutex_);
      entry_.woken.wait_until(lock, deadline, [this] { return entry_.signalled; });
      const bool woken = entry_.signalled;
      entry_.signalled = false;
      return woken;
    }

   private:
    Wakeups& wakeups_;
    Entry entry_;
    std::multimap<std::string, Entry*>::iterator position_;
  };

  void wake(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = entries_.equal_range(key);
    for (auto it = first; it != last; ++it) signal(*it->second);
  }

  void wake_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) signal(*entry);
  }

 private:
  static void signal(Entry& entry) {
    entry.signalled = true;
    entry.woken.notify_one();
  }

  std::mutex mutex_;
  std::multimap<std::string, Entry*> entries_;
};

// The relay's listening connection and the thread that waits on its socket and hands each
// notification to the waiters of its id. A lost connection is opened again, and then every
// waiter looks again, for what it may have missed meanwhile.
class Listener {
 public:
  Listener(std::string url, Wakeups& wakeups) : url_(std::move(url)), wakeups_(wakeups) {
    connect();
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw IoError("Relay: cannot make a pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    stop();
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void stop() {
    const char byte = 0;
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  void connect() {
    connection_ = std::make_unique<PgConnection>(url_, "zelvo-service relay listener");
    connection_->exec(std::string("LISTEN ") + WAITING_CHANNEL + "; LISTEN " + ANSWERED_CHANNEL);
    deliver();
  }

  void run() {
    for (;;) {
      if (!connection_ && !reconnect()) return;
      pollfd ready[2] = {{PQsocket(connection_->handle()), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        lose_connection();
        continue;
      }
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
      if (PQconsumeInput(connection_->handle()) == 0 || PQstatus(connection_->handle()) != CONNECTION_OK) {
        lose_connection();
        continue;
      }
      deliver();
    }
  }

  void deliver() {
    while (PGnotify* notification = PQnotifies(connection_->handle())) {
      const std::string channel = notification->relname;
      const std::string id = notification->extra;
      PQfreemem(notification);
      if (channel == WAITING_CHANNEL) wakeups_.wake(waiting_key(id));
      if (channel == ANSWERED_CHANNEL) wakeups_.wake(answered_key(id));
    }
  }

  void lose_connection() {
    connection_.reset();
    wakeups_.wake_all();
  }

  // False when stopped first.
  bool reconnect() {
    for (;;) {
      try {
        connect();
        wakeups_.wake_all();
        return true;
      } catch (const Error&) {
        connection_.reset();
      }
      pollfd stopping{stop_pipe_[0], POLLIN, 0};
      if (::poll(&stopping, 1, static_cast<int>(RECONNECT_PAUSE.count())) > 0) return false;
    }
  }

  const std::string url_;
  Wakeups& wakeups_;
  std::unique_ptr<PgConnection> connection_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

std::int64_t milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max<std::int64_t>(0, left.count());
}

Json packet_of(const PgResult& claimed, std::string body) {
  Json proof;
  try {
    proof = parse_json(claimed.text(0, 3));
  } catch (const InvalidInput&) {
    proof = Json::object();
  }
  Json packet = Json::object();
  packet["id"] = claimed.text(0, 0);
  packet["method"] = claimed.text(0, 1);
  packet["path"] = claimed.text(0, 2);
  packet["proof"] = std::move(proof);
  packet["body"] = std::move(body);
  return packet;
}

class PostgresRelay final : public Relay {
 public:
  PostgresRelay(const std::string& url, RelayTiming timing)
      : timing_(timing), pool_(url, RELAY_CONNECTIONS, "zelvo-service relay") {
    prepare_postgres_schema(*pool_.lease());
    listener_ = std::make_unique<Listener>(url, wakeups_);
  }

  ~PostgresRelay() override {
    close();
    std::unique_lock lock(calls_mutex_);
    calls_ended_.wait(lock, [this] { return calls_ == 0; });
  }

  std::variant<RelayAnswer, RelayFailure> request(RelayExchange exchange, Clock::time_point deadline) override {
    const Call call(*this);
    const std::string id = random_hex(24);
    Wakeups::Ticket answered(wakeups_, answered_key(id));
    if (closed_) return RelayFailure::closing;
    if (!insert_when_present(exchange, id, deadline)) return RelayFailure::target_absent;
    try {
      for (;;) {
        const bool woken = answered.wait_until(deadline);
        if (closed_) return withdraw(id, RelayFailure::closing);
        if (!woken) return withdraw(id, RelayFailure::no_answer);
        if (std::optional<RelayAnswer> answer = take_answer(id)) return std::move(*answer);
      }
    } catch (const Error&) {
      try {
        withdraw(id, RelayFailure::no_answer);
      } catch (const Error&) {
        // The exchange is removed as an orphan by a later request.
      }
      throw;
    }
  }

  std::optional<Json> poll(const std::string& device, std::chrono::milliseconds hold) override {
    const Call call(*this);
    const Clock::time_point deadline = Clock::now() + hold;
    Wakeups::Ticket waiting(wakeups_, waiting_key(device));
    if (closed_) return std::nullopt;
    std::optional<Json> packet = claim(NOTE_POLL_AND_CLAIM, device);
    while (!packet) {
      if (!waiting.wait_until(deadline) || closed_) return std::nullopt;
      packet = claim(CLAIM, device);
    }
    return packet;
  }

  bool respond(const std::string& device, const std::string& id, RelayAnswer answer) override {
    const Call call(*this);
    if (closed_) return false;
    auto connection = pool_.lease();
    PgTransaction transaction(*connection);
    const auto size = static_cast<std::int64_t>(answer.body.size());
    if (connection->query(MARK_ANSWERED, {id, device, answer.status, size}).rows() == 0) return false;
    connection->query(DROP_REQUEST_BODY, {id});
    insert_chunks(*connection, id, true, answer.body);
    connection->query(NOTIFY_ANSWERED, {id});
    transaction.commit();
    return true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    wakeups_.wake_all();
    listener_->stop();
  }

 private:
  // Counts the calls in progress, so that the relay outlives each.
  class Call {
   public:
    explicit Call(PostgresRelay& relay) : relay_(relay) {
      std::lock_guard lock(relay_.calls_mutex_);
      ++relay_.calls_;
    }
    ~Call() {
      std::lock_guard lock(relay_.calls_mutex_);
      if (--relay_.calls_ == 0) relay_.calls_ended_.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    PostgresRelay& relay_;
  };

  bool insert_when_present(const RelayExchange& exchange, const std::string& id, Clock::time_point deadline) {
    auto connection = pool_.lease();
    // A look first, so that a body for an absent target is never sent to the database.
    const std::int64_t window = timing_.presence_window.count();
    if (connection->query(PRESENT, {exchange.target, window}).rows() == 0) return false;
    const std::string proof = write_json(exchange.proof, JsonForm::compact);
    PgTransaction transaction(*connection);
    connection->query(INSERT_EXCHANGE, {id, exchange.sender, exchange.target, exchange.method, exchange.path, proof,
                                        static_cast<std::int64_t>(exchange.body.size()), milliseconds_until(deadline)});
    insert_chunks(*connection, id, false, exchange.body);
    connection->query(NOTIFY_WAITING, {exchange.target});
    transaction.commit();
    return true;
  }

  // The oldest exchange waiting for device, now taken; nothing when none is waiting. One
  // withdrawn while its body was read is passed over.
  std::optional<Json> claim(const char* statement, const std::string& device) {
    auto connection = pool_.lease();
    for (;;) {
      const PgResult claimed = connection->query(statement, {device});
      if (claimed.rows() == 0) return std::nullopt;
      const std::string id = claimed.text(0, 0);
      if (std::optional<std::string> body = read_chunks(*connection, id, false, claimed.number(0, 4))) {
        return packet_of(claimed, std::move(*body));
      }
      statement = CLAIM;
    }
  }

  std::optional<RelayAnswer> take_answer(const std::string& id) {
    auto connection = pool_.lease();
    const PgResult found = connection->query(FIND_ANSWER, {id});
    if (found.rows() == 0) return std::nullopt;
    std::optional<std::string> body = read_chunks(*connection, id, true, found.number(0, 1));
    connection->query(REMOVE, {id});
    if (!body) throw IoError("Service database: the relayed answer is incomplete");
    return RelayAnswer{static_cast<int>(found.number(0, 0)), std::move(*body)};
  }

  // Removes the exchange, so that no poll takes it any more; an answer that came meanwhile
  // still counts.
  std::variant<RelayAnswer, RelayFailure> withdraw(const std::string& id, RelayFailure failure) {
    if (pool_.lease()->query(REMOVE_UNANSWERED, {id}).changed() == 1) return failure;
    if (std::optional<RelayAnswer> answer = take_answer(id)) return std::move(*answer);
    return failure;
  }

  const RelayTiming timing_;
  PgPool pool_;
  Wakeups wakeups_;
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> closed_{false};
  std::mutex calls_mutex_;
  std::condition_variable calls_ended_;
  int calls_ = 0;
};

}  // namespace

std::unique_ptr<Relay> make_postgres_relay(const std::string& url, RelayTiming timing) {
  return std::make_unique<PostgresRelay>(url, timing);
}

}  // namespace zelvo
