#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

struct ObjectRef {
  std::string kind;
  std::string id;
  std::string context;
};

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

const Json& array_member(const Json& object, const char* name) {
  if (!object.is_object()) refuse_manifest();
  auto found = object.find(name);
  if (found == object.end()) throw MissingField(name);
  if (!found->is_array()) refuse_manifest();
  return *found;
}

std::string chunk_id(const Json& chunk) {
  if (!chunk.is_object()) refuse_manifest();
  auto id = chunk.find("id");
  if (id == chunk.end()) throw MissingField("id");
  if (!id->is_string()) refuse_manifest();
  return id->get<std::string>();
}

// The manifest first, then every chunk in file and chunk order; a repeated id keeps its
// first place.
std::vector<ObjectRef> snapshot_objects(const Json& manifest, std::string_view snapshot_id) {
  std::vector<ObjectRef> objects{
      {"snapshots", std::string(snapshot_id), manifest_context(snapshot_id)}};
  std::set<std::string> seen{std::string(snapshot_id)};
  for (const Json& file : array_member(manifest, "files")) {
    for (const Json& chunk : array_member(file, "chunks")) {
      std::string id = chunk_id(chunk);
      if (seen.insert(id).second) objects.push_back({"objects", id, std::string(CHUNK_CONTEXT)});
    }
  }
  return objects;
}

class Examination {
 public:
  Examination(Vault& vault, const ObjectRef& object)
      : vault_(vault), object_(object), good_(vault.peers().size(), false) {}

  // Every peer is asked, never stopping at the first good copy; the repair source is the
  // copy of the last good peer.
  void examine() {
    for (std::size_t i = 0; i < good_.size(); ++i) {
      try {
        Bytes payload = vault_.peers()[i]->get(object_.kind, object_.id);
        vault_.decrypt(payload, object_.context);
        good_[i] = true;
        source_ = std::move(payload);
      } catch (const PeerError&) {
      } catch (const AuthenticationFailure&) {
      } catch (const InvalidInput&) {
      }
    }
  }

  // Adds copies in vault order on peers without a good one. A peer that holds something
  // else under the name refuses the upload, so nothing is ever overwritten.
  void repair() {
    if (!source_) return;
    for (std::size_t i = 0; i < good_.size() && copies() < COPIES; ++i) {
      if (good_[i]) continue;
      const ClientPtr& peer = vault_.peers()[i];
      try {
        peer->status();
        peer->put(object_.kind, object_.id, *source_);
        good_[i] = true;
      } catch (const PeerError&) {
      }
    }
  }

  int copies() const { return static_cast<int>(std::count(good_.begin(), good_.end(), true)); }

 private:
  Vault& vault_;
  const ObjectRef& object_;
  std::vector<bool> good_;
  std::optional<Bytes> source_;
};

}  // namespace

Json Vault::verify(std::string_view snapshot_id, bool repair, Progress* progress,
                   std::stop_token stop) {
  Json manifest = this->manifest(snapshot_id);
  std::vector<ObjectRef> objects = snapshot_objects(manifest, snapshot_id);
  ProgressScope progress_scope(progress);
  if (progress) progress->start(static_cast<std::int64_t>(objects.size()), 0);

  Json entries = Json::array();
  // There is always the manifest's entry, so the minimum is taken over at least one.
  int minimum = std::numeric_limits<int>::max();
  for (const ObjectRef& object : objects) {
    throw_if_stopped(stop);
    Examination examination(*this, object);
    examination.examine();
    if (repair) examination.repair();
    int copies = examination.copies();
    minimum = std::min(minimum, copies);
    entries.push_back(Json{{"kind", object.kind}, {"id", object.id}, {"copies_available", copies}});
    if (progress) progress->advance(static_cast<std::int64_t>(entries.size()), 0);
  }
  return Json{{"snapshot", std::string(snapshot_id)},      {"recoverable_now", minimum >= 1},
              {"fully_replicated_now", minimum >= COPIES}, {"minimum_copies", minimum},
              {"objects_checked", entries.size()},         {"objects", std::move(entries)}};
}

}  // namespace zelvo
