// The error kinds of the whole system. Code between the boundaries (the command line, the
// control API, a job record, the peer protocol) lets them pass; each boundary turns them into
// a result by kind. Every kind can name itself, for reports of the form "Kind: message".
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace zelvo {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
};

#define ZELVO_ERROR_KIND(Name, Base)                        \
  class Name : public Base {                                \
   public:                                                  \
    using Base::Base;                                       \
    const char* kind() const noexcept override { return #Name; } \
  }

// A rejected argument, setting, request or stored datum.
ZELVO_ERROR_KIND(InvalidInput, Error);
// The operation conflicts with the state of the profile, the user's files or the peers.
ZELVO_ERROR_KIND(StateError, Error);
// The membership service refused a request proof.
ZELVO_ERROR_KIND(NotAuthorised, Error);
// A file-system, socket or network failure; the message is the platform's.
ZELVO_ERROR_KIND(IoError, Error);
// A target that must be new already exists.
ZELVO_ERROR_KIND(AlreadyExists, IoError);
// A listening port that another socket holds already.
ZELVO_ERROR_KIND(PortInUse, IoError);

// A storage peer is unreachable, refused, or returned something unusable. Vault operations
// skip a peer on this kind and on no other, so every peer-side failure must arrive as it.
class PeerError : public StateError {
 public:
  explicit PeerError(const std::string& message, std::string cause = {}, int answered_status = 0)
      : StateError(message), cause_(std::move(cause)), answered_status_(answered_status) {}
  const char* kind() const noexcept override { return "PeerError"; }
  // The underlying transport or protocol failure, for diagnostics; never shown as the message.
  const std::string& cause() const noexcept { return cause_; }
  // The HTTP status of the refusal the peer answered with, or 0 when it gave no answer: a
  // peer that says it lacks an object is reachable all the same.
  int answered_status() const noexcept { return answered_status_; }

 private:
  std::string cause_;
  int answered_status_;
};

// An HTTP exchange ended with a status outside 200-299 that is not a redirect.
class HttpStatusError : public IoError {
 public:
  HttpStatusError(int status, std::string body)
      : IoError("HTTP status " + std::to_string(status)), status_(status), body_(std::move(body)) {}
  const char* kind() const noexcept override { return "HttpStatusError"; }
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

// A required member is absent; the message is the member's name in single quotes.
class MissingField : public Error {
 public:
  explicit MissingField(const std::string& member) : Error("'" + member + "'") {}
  const char* kind() const noexcept override { return "MissingField"; }
};

// An AES-GCM tag or an Ed25519 signature did not verify. It carries no message text.
class AuthenticationFailure : public Error {
 public:
  AuthenticationFailure() : Error("") {}
  const char* kind() const noexcept override { return "AuthenticationFailure"; }
};

#undef ZELVO_ERROR_KIND

}  // namespace zelvo
