// Helpers of the managed-mode tests: the real `zelvo-service serve` on loopback with its
// operator commands and HTTP enrolment, and a stand-in membership service on the server core
// for the answers the real one never gives, keeping every call it was sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/child_process.h"
#include "common/http_server.h"
#include "common/json.h"
#include "managed/membership.h"
#include "service/service_store.h"
#include "support/error_message.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo::testing {

// The next line of the descriptor, or "" when none comes: the one-minute bound only keeps a
// hung binary from hanging the suite, the line comes as soon as the program prints it.
std::string read_line(int fd);

// A managed profile's secrets and configuration as they are stored.
Json secrets_of(const fs::path& profile);
Json config_of(const fs::path& profile);

// A device enrolled with the service, with the key pair it made for the enrolment.
struct Enrolment {
  std::string account_id;
  std::string device_id;
  std::string credential;
  SigningKeyPair key;

  // The device's membership at the origin as given (any spelling the client accepts).
  std::shared_ptr<Membership> membership(const std::string& origin, bool allow_local = true) const;
};

struct ServiceProcessOptions {
  std::optional<TlsFiles> tls;  // serve HTTPS with these files
};

// The real membership service on a free loopback port, serving a SQLite database in a folder
// of its own, which is also its working folder. Its standard error goes to a file, read out
// when it does not start. A failing operator command or enrolment throws.
class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceProcessOptions& options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // http://127.0.0.1:PORT, or https:// over TLS.
  const std::string& origin() const { return origin_; }
  std::unique_ptr<ServiceStore> store() const { return open_service_store(database_); }

  // SIGTERM, and waits for a clean exit, so the port refuses connections and held polls end.
  void stop();

  // The operator command's JSON, run on the same database.
  Json command(std::vector<std::string> args) const;
  // The new account's id.
  std::string create_account(const std::string& email) const;
  // A new enrolment code of the account.
  std::string code(const std::string& email) const;
  // A new device of the account, enrolled over HTTP with a fresh key and code as the managed
  // agent enrols; ca_pem is the certificate trusted over TLS.
  Enrolment enrolment(const std::string& email, const std::string& name, const std::string& ca_pem = "") const;
  std::shared_ptr<Membership> enrol(const std::string& email, const std::string& name) const;

 private:
  TempDir folder_;
  std::string database_;
  Pipe out_;
  std::unique_ptr<ChildProcess> child_;
  std::string origin_;
};

// A response with its Content-Length after the given headers.
HttpResponse reply(int status, Bytes body = {}, std::vector<HttpHeader> headers = {});
// Compact JSON with its Content-Type.
HttpResponse json_reply(int status, const Json& body);

// One request that reached the stand-in.
struct ServiceCall {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  Bytes body;  // as it came
  Json json() const { return parse_json(body); }
};

// A stand-in membership service on loopback, over TLS when given files: it takes POSTs only,
// records every call and answers as told.
class StandInService {
 public:
  using Answer = std::function<HttpResponse(const ServiceCall&)>;

  explicit StandInService(Answer answer, const std::optional<TlsFiles>& tls = std::nullopt);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  std::string origin() const;
  void answer_with(Answer answer);
  std::vector<ServiceCall> calls() const;
  std::vector<ServiceCall> calls(const std::string& path) const;
  // The membership of a device of this service, with a key of its own.
  std::shared_ptr<Membership> membership(const std::string& device_id) const;

 private:
  HttpResponse handle(HttpRequest& request);

  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<ServiceCall> calls_;
  std::string scheme_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

}  // namespace zelvo::testing
