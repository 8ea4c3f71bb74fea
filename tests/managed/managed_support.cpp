#include "managed/managed_support.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "agent/persistence.h"
#include "common/files.h"
#include "common/http_client.h"

namespace zelvo::testing {

// Reads byte by byte so that nothing after the newline is taken from the descriptor. The minute
// bounds each wait for a byte, not the whole line; a timeout, an error or end of stream returns
// what has been gathered so far, which may be part of a line.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 60000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Json secrets_of(const fs::path& profile) { return parse_json(unprotect(read_file(profile / "secrets.bin"))); }
Json config_of(const fs::path& profile) { return parse_json(read_text(profile / "config.json")); }

std::shared_ptr<Membership> Enrolment::membership(const std::string& origin, bool allow_local) const {
  return std::make_shared<Membership>(origin, device_id, credential, key.private_key, allow_local);
}

// ---- The real service ------------------------------------------------------------------------

ServiceProcess::ServiceProcess(const ServiceProcessOptions& options)
    : database_("sqlite:" + (folder_ / "service.sqlite3").string()) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
  // read from the startup line below.
  std::vector<std::string> args{"serve", "--listen", "127.0.0.1:0", "--database", database_};
  if (options.tls) args.insert(args.end(), {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
  const fs::path errors = folder_ / "stderr";
  {
    const File error_file = create_exclusive(errors);
    child_ = std::make_unique<ChildProcess>(ZELVO_SERVICE_BINARY, args, out_.write_end, error_file.fd(),
                                            folder_.path().string());
  }
  // While this side keeps a write end open, a child that dies gives no end of file, and read_line
  // would sit out its full minute.
  out_.close_write();
  const std::string line = read_line(out_.read_end);
  std::smatch match;
  // The whole line must match; its one group is the origin, scheme and port included.
  if (!std::regex_match(line, match, std::regex(R"(Zelvo Backup service listening on (https?://127\.0\.0\.1:\d+))"))) {
    child_.reset();  // killed and waited for, so its errors are complete
    throw std::runtime_error("the service did not start: '" + line + "': " + read_text(errors));
  }
  origin_ = match[1];
}

ServiceProcess::~ServiceProcess() { stop(); }

// May be called twice: a test can stop the service itself and the destructor then finds no child.
// A bad exit is recorded as a test failure rather than thrown.
void ServiceProcess::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  const ProcessResult ended = child_->wait();
  child_.reset();
  EXPECT_EQ(ended.exit_code, 0) << "the service ended by signal " << ended.signal;
}

Json ServiceProcess::command(std::vector<std::string> args) const {
  // With the binary in front, args[1] is the command's first word, such as "code", which the error
  // below names.
  args.insert(args.begin(), ZELVO_SERVICE_BINARY);
  args.insert(args.end(), {"--database", database_});
  const ProcessResult result = run_process(args);
  if (result.exit_code != 0) throw std::runtime_error("zelvo-service " + args[1] + " failed: " + result.err);
  return parse_json(result.out);
}

std::string ServiceProcess::create_account(const std::string& email) const {
  return command({"account", "create", "--email", email}).at("account_id").get<std::string>();
}

std::string ServiceProcess::code(const std::string& email) const {
  return command({"code", "create", "--account", email}).at("code").get<std::string>();
}

Enrolment ServiceProcess::enrolment(const std::string& email, const std::string& name,
                                    const std::string& ca_pem) const {
  Enrolment enrolment;
  enrolment.key = new_signing_key();
  // Only the public key is sent; the private one stays in the returned enrolment for signing
  // proofs.
  const std::string request =
      write_json(Json{{"code", code(email)}, {"name", name}, {"public_key", enrolment.key.public_key}, {"version", "0.3.3"}},
                 JsonForm::compact);
  HttpClientOptions options;
  options.ca_pem = ca_pem;
  const HttpReply reply = HttpClient(options).send(
      {"POST", origin_ + "/api/device/enrol", {{"Content-Type", "application/json"}}, BytesView(request)});
  if (reply.status != 200) throw std::runtime_error("enrolment refused: " + reply.body);
  const Json answer = parse_json(reply.body);
  enrolment.account_id = answer.at("account_id").get<std::string>();
  enrolment.device_id = answer.at("device_id").get<std::string>();
  enrolment.credential = answer.at("credential").get<std::string>();
  return enrolment;
}

std::shared_ptr<Membership> ServiceProcess::enrol(const std::string& email, const std::string& name) const {
  return enrolment(email, name).membership(origin_);
}

// ---- The stand-in ----------------------------------------------------------------------------

HttpResponse reply(int status, Bytes body, std::vector<HttpHeader> headers) {
  // The size is read before the body is moved into the response.
  headers.push_back({"Content-Length", std::to_string(body.size())});
  return HttpResponse{status, std::move(headers), std::move(body)};
}

HttpResponse json_reply(int status, const Json& body) {
  return reply(status, write_json(body, JsonForm::compact), {{"Content-Type", "application/json"}});
}

StandInService::StandInService(Answer answer, const std::optional<TlsFiles>& tls)
    : answer_(std::move(answer)), scheme_(tls ? "https" : "http") {
  HttpServerOptions options;
  options.methods = {"POST"};
  if (tls) {
    options.certfile = tls->cert;
    options.keyfile = tls->key;
  }
  // The server exists before its thread starts, so origin() can ask for the port as soon as the
  // constructor returns.
  server_ = std::make_unique<HttpServer>(options, [this](HttpRequest& request) { return handle(request); });
  serving_ = std::thread([this] { server_->serve(); });
}

StandInService::~StandInService() {
  // Closing makes serve() return; without that the join would wait forever.
  server_->close();
  serving_.join();
}

std::string StandInService::origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(server_->port()); }

void StandInService::answer_with(Answer answer) {
  std::lock_guard guard(mutex_);
  answer_ = std::move(answer);
}

std::vector<ServiceCall> StandInService::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<ServiceCall> StandInService::calls(const std::string& path) const {
  std::vector<ServiceCall> matching;
  // calls() hands over a copy made under the lock, so moving entries out leaves the record whole.
  for (ServiceCall& call : calls()) {
    if (call.path == path) matching.push_back(std::move(call));
  }
  return matching;
}

std::shared_ptr<Membership> StandInService::membership(const std::string& device_id) const {
  // Every call makes a new key, even for the same device id.
  return std::make_shared<Membership>(origin(), device_id, "credential-of-" + device_id, new_signing_key().private_key,
                                      true);
}

HttpResponse StandInService::handle(HttpRequest& request) {
  const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
  ServiceCall call{request.method(), request.target(), request.header("Authorization"), request.header("Content-Type"),
                   request.read_body(length).value_or("")};
  // The call is recorded before it is answered, so a client holding its reply can count on finding
  // it. The callback is copied and run outside the lock, which lets it use calls() or
  // answer_with() without deadlock.
  Answer answer;
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(call);
    answer = answer_;
  }
  return answer(call);
}

}  // namespace zelvo::testing
