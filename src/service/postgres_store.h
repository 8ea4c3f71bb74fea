// The PostgreSQL engine of ServiceStore, for operators who share one database between several
// serve processes, and the connection layer it shares with the PostgreSQL relay. The URL is a
// libpq connection URI ("postgresql://..." or "postgres://..."), handed to libpq as it is and
// never printed: it may hold a password, which is also taken out of every message quoted here.
// Text cannot hold a NUL character in PostgreSQL: such a value is refused with InvalidInput.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_store.h"

namespace zelvo {

// A parameter of a query: text or SQL NULL. Text is pointed to, not copied (bodies are large):
// the string must outlive the query.
class PgParam {
 public:
  PgParam(const std::string& text);  // NOLINT: any text converts
  PgParam(const char* text);         // NOLINT
  PgParam(std::int64_t number);      // NOLINT
  PgParam(int number) : PgParam(static_cast<std::int64_t>(number)) {}  // NOLINT
  PgParam(bool flag);                // NOLINT
  PgParam(std::nullopt_t) {}         // NOLINT
  PgParam(const std::optional<std::string>& text);  // NOLINT
  // A piece of a longer text, sent with its length in binary form (for text, its bytes), so
  // that it needs neither a terminating NUL nor a copy.
  static PgParam slice(std::string_view text);

  const char* value() const { return pointer_ ? pointer_ : null_ ? nullptr : owned_.c_str(); }
  std::size_t size() const { return pointer_ ? size_ : owned_.size(); }
  bool binary() const { return binary_; }

 private:
  PgParam() = default;

  const char* pointer_ = nullptr;
  std::size_t size_ = 0;
  std::string owned_;
  bool null_ = true;
  bool binary_ = false;
};

// One statement's result.
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&&) = delete;

  int rows() const { return PQntuples(result_); }
  bool is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string text(int row, int column) const;
  std::int64_t number(int row, int column) const;
  bool flag(int row, int column) const;
  // Rows a write changed.
  std::int64_t changed() const;

 private:
  PGresult* result_;
};

// One connection, used by one thread at a time.
class PgConnection {
 public:
  // IoError with libpq's message when it cannot connect.
  PgConnection(const std::string& url, const char* application_name);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // One statement with bound parameters. A value the database refuses (text that is not
  // UTF-8, say) is InvalidInput; any other failure is an IoError.
  PgResult query(std::string_view sql, std::initializer_list<PgParam> params = {});
  // The first column of a query's rows, handed over one row at a time as they arrive, so that
  // a long result never sits in memory whole. Fails as query() does.
  void each_value(std::string_view sql, std::initializer_list<PgParam> params,
                  const std::function<void(std::string_view)>& take);
  // Constant SQL without parameters, possibly several statements: schema text, LISTEN.
  void exec(std::string_view sql);

  // False once the connection broke, when it was left inside a transaction, or after it
  // carried a large body: libpq keeps its buffers at their largest for the connection's life.
  bool reusable() const;
  // For an idle connection: false when the server has said something since, which is its
  // farewell (a restart, an administrator ending the session) as good as always.
  bool quiet() const;
  PGconn* handle() const { return connection_; }
  // libpq's latest message, without the password of the URL.
  std::string last_message() const;

 private:
  // Parameters as libpq takes them, pointing into params.
  struct Bound {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::size_t bytes = 0;
  };
  static Bound bind(std::initializer_list<PgParam> params);
  [[noreturn]] void fail(PGresult* result, std::string_view what);

  std::string url_;
  PGconn* connection_ = nullptr;
  bool carried_large_body_ = false;
};

// A few connections shared by many threads: the server runs a thread per client, and a thread
// waits for a free connection rather than opening one of its own. Connections are opened when
// first needed; a broken one is dropped and the next caller opens a new one.
class PgPool {
 public:
  PgPool(std::string url, std::size_t size, const char* application_name);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ~Lease() { pool_.give_back(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConnection& operator*() const { return *connection_; }
    PgConnection* operator->() const { return connection_.get(); }

   private:
    PgPool& pool_;
    std::unique_ptr<PgConnection> connection_;
  };

  Lease lease();
  const std::string& url() const { return url_; }

 private:
  void give_back(std::unique_ptr<PgConnection> connection);

  const std::string url_;
  const std::size_t size_;
  const char* const application_name_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;  // idle and leased
};

// A transaction of one connection, rolled back unless committed.
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection);
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  void commit();

 private:
  PgConnection& connection_;
  bool done_ = false;
};

// Creates or migrates the schema (the relay's tables too) under a lock held for the
// transaction, so that processes starting at once take turns. A newer schema is a StateError,
// and then nothing is changed.
void prepare_postgres_schema(PgConnection& connection);

// The message with every form of the URL's password taken out of it.
std::string without_password(std::string message, const std::string& url);

std::unique_ptr<ServiceStore> open_postgres_service_store(const std::string& url);

}  // namespace zelvo
