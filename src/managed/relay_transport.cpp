/*
 * Carries peer requests through the membership service instead of over a direct connection, and
 * handles both ends of that path. The sender packs method, path, proof and Base64 body into one
 * JSON record, posts it, and takes the target's status and body out of the answer. The receiver
 * polls for a packet, checks it, has it authorised, runs it against the storage and posts the
 * outcome back under the packet's id. Exceptions stop at the two outer edges: the vault gets a
 * PeerError, the worker loop a RelayStep with the failure as text.
 */
#include "managed/relay_transport.h"

#include <exception>
#include <limits>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/utf8.h"

namespace zelvo {

namespace {

constexpr const char* OFFLINE = "Peer is offline or network access is blocked";

// The result refers into record, which must outlive it. The callers make sure that record is an
// object first.
const Json& required_member(const Json& record, const char* name) {
  const auto found = record.find(name);
  if (found == record.end()) throw MissingField(name);
  return *found;
}

// The refusal text is for a member of the wrong type only; an absent one is reported as
// MissingField with its name.
const std::string& text_member(const Json& record, const char* name, const char* refusal) {
  const Json& value = required_member(record, name);
  if (!value.is_string()) throw InvalidInput(refusal);
  return value.get_ref<const std::string&>();
}

// The status as the answer gave it, for the message: a text as itself, anything else as JSON.
std::string status_text(const Json& status) {
  if (status.is_string()) return valid_utf8(status.get_ref<const std::string&>());
  return write_json(status, JsonForm::compact);
}

// The target's answer body, once its status says that it served the request.
Bytes relayed_body(const Json& answer) {
  if (!answer.is_object()) throw InvalidInput("The relay's answer is not a JSON object");
  const Json& status = required_member(answer, "status");
  const auto code = whole_number(status);
  // An empty code compares unequal to both numbers, so a status that is no whole number is a
  // rejection too.
  if (code != 200 && code != 201) {
    // A status of 404 goes into the PeerError as 404; -1 or 3000000000 goes in as 0, so the cast
    // cannot overflow.
    const bool fits = code && *code > 0 && *code <= std::numeric_limits<int>::max();
    throw PeerError("Peer rejected request: " + status_text(status), {}, fits ? static_cast<int>(*code) : 0);
  }
  Bytes body = base64_decode(text_member(answer, "body", "The relay's answer body is not text"));
  if (static_cast<std::int64_t>(body.size()) > MAX_OBJECT) throw PeerError("Oversized peer packet");
  return body;
}

// The text a failure leaves as the last relay error: its kind, ": " and its message.
std::string failure_text(const std::exception_ptr& failure) {
  // Rethrowing lets the handlers pick by type. Only Error has a kind to report, so its handler
  // stands first.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return valid_utf8(std::string(error.kind()) + ": " + error.what());
  } catch (const std::exception& error) {
    return valid_utf8(std::string("Error: ") + error.what());
  } catch (...) {
    return "Error: unknown failure";
  }
}

// The service's ways of saying that it has nothing for this poll.
bool is_no_packet(const Json& packet) {
  if (packet.is_null()) return true;
  if (packet.is_boolean()) return !packet.get<bool>();
  // Nothing is null, false, 0, "", [] or {}. A value such as 7 does count as a packet, and
  // served() then reports its missing id.
  if (packet.is_number()) return packet == 0;
  if (packet.is_string()) return packet.get_ref<const std::string&>().empty();
  return packet.empty();  // an object or an array without members
}

Json polled_packet(const Membership& membership, std::stop_token stop) {
  const Json answer =
      membership.call("/api/relay/poll", Json::object(), MEMBERSHIP_TIMEOUT, RELAY_ANSWER_LIMIT, std::move(stop));
  // An answer of another shape, or one without "packet", becomes null and so ends as an empty
  // poll, with neither error nor pause.
  if (!answer.is_object()) return nullptr;
  const auto packet = answer.find("packet");
  return packet == answer.end() ? Json(nullptr) : *packet;
}

void respond(const Membership& membership, const Json& id, const PacketAnswer& answer) {
  const Json record{{"id", id}, {"status", answer.status}, {"body", base64_encode(answer.body)}};
  // No stop token is passed, so a requested stop cannot cut off the answer to a packet already
  // taken.
  membership.call("/api/relay/respond", record);
}

RelayStep served(ManagedStorage& storage, const Membership& membership, const Json& packet) {
  RelayStep step;
  step.packet = true;
  // Checked before process_packet() runs, so a packet that could not be answered changes nothing
  // in the storage.
  if (!packet.is_object() || !packet.contains("id")) {
    step.error = failure_text(std::make_exception_ptr(MissingField("id")));
    step.pause = true;
    return step;
  }
  PacketAnswer answer;
  try {
    answer = process_packet(storage, membership, packet);
  } catch (...) {
    step.error = failure_text(std::current_exception());
    // The requester sees only the bare 403; the reason stays in step.error. The pause stays off,
    // so one bad packet does not hold up the next.
    answer = PacketAnswer{403, {}};
  }
  try {
    respond(membership, packet["id"], answer);
  } catch (...) {
    // This replaces an error left by process_packet(): if serving failed and then the respond call
    // timed out, only the timeout is reported.
    step.error = failure_text(std::current_exception());
    step.pause = true;
  }
  return step;
}

}  // namespace

// The base is initialised before the members, so device_id and membership are still whole when
// read for it and are moved from only afterwards.
RelayedClient::RelayedClient(std::string device_id, std::shared_ptr<const Membership> membership)
    : Client(IdentityOnly{}, peer_identity(device_id), membership->origin() + "/relay/" + device_id),
      device_id_(std::move(device_id)),
      membership_(std::move(membership)) {}

Json RelayedClient::describe() const { return Json{{"device_id", device_id_}, {"protocol", RELAY_PROTOCOL}}; }

// Every failure is a failed peer to the vault: a PeerError passes as it is, any other
// becomes "Peer is offline or network access is blocked".
Bytes RelayedClient::request(const std::string& path, std::optional<BytesView> data) {
  // The presence of data decides, not its length: an empty view still goes out as a PUT.
  const std::string method = data ? "PUT" : "GET";
  const BytesView body = data.value_or(BytesView());
  try {
    // The proof is made over the raw body, not its Base64 text, because process_packet()
    // authorises over the decoded bytes.
    const Json record{{"target", device_id_},
                      {"method", method},
                      {"path", path},
                      {"proof", membership_->proof(device_id_, method, path, body)},
                      {"body", base64_encode(body)}};
    return relayed_body(membership_->call("/api/relay/request", record, RELAY_REQUEST_TIMEOUT, RELAY_ANSWER_LIMIT));
  } catch (const PeerError&) {
    throw;
  } catch (const std::exception& error) {
    throw PeerError(OFFLINE, valid_utf8(error.what()));
  }
}

PacketAnswer process_packet(ManagedStorage& storage, const Membership& membership, const Json& packet) {
  if (!packet.is_object()) throw InvalidInput("The relay packet is not a JSON object");
  // Decoding comes before authorisation because the proof is checked against the digest of the raw
  // bytes.
  const Bytes body = base64_decode(text_member(packet, "body", "The relay packet's body is not text"));
  if (static_cast<std::int64_t>(body.size()) > MAX_OBJECT) throw InvalidInput("Packet too large");
  const Json& proof = required_member(packet, "proof");
  if (!proof.is_object()) throw InvalidInput("The relay packet's proof is not a JSON object");
  const std::string& method = text_member(packet, "method", "The relay packet's method is not text");
  const std::string& path = text_member(packet, "path", "The relay packet's path is not text");

  const DigestedBytes digested(body);
  // A refusal throws inside authorise(), so storage.account() is reached only with an account the
  // service has named.
  auto account = storage.account(membership.authorise(proof, method, path, digested));
  // Allocation changes since the account store was made reach it here.
  account->set_quota(storage.quota());
  account->set_reserve(storage.reserve());
  if (method == "GET") return serve_managed_get(storage, membership.device_id(), *account, path);
  return serve_managed_put(*account, path, digested);
}

RelayStep relay_step(ManagedStorage& storage, const Membership& membership, std::stop_token stop) noexcept {
  try {
    Json packet;
    // The inner try keeps a failed poll apart from later failures: it reports that no packet was
    // taken, while the outer handler reports one.
    try {
      packet = polled_packet(membership, std::move(stop));
    } catch (const Interrupted&) {
      return RelayStep{};
    } catch (...) {
      return RelayStep{failure_text(std::current_exception()), true, false};
    }
    if (is_no_packet(packet)) return RelayStep{};
    return served(storage, membership, packet);
  } catch (...) {
    // Only a failure to hold the packet or its answer in memory reaches here.
    return RelayStep{failure_text(std::current_exception()), true, true};
  }
}

}  // namespace zelvo
