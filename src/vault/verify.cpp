#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "vault/manifest_parts.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

struct ObjectRef {
  std::string kind;
  std::string id;
  std::string context;
  std::size_t expected_size;
};

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

const Json& array_member(const Json& object, const char* name) {
  if (!object.is_object()) refuse_manifest();
  auto found = object.find(name);
  if (found == object.end()) throw MissingField(name);
  if (!found->is_array()) refuse_manifest();
  return *found;
}

// The listed length, or a whole chunk where the listing is unusable: the examination, not
// its budget, is what reports a bad manifest.
std::size_t expected_chunk_size(const Json& chunk) {
  std::optional<std::int64_t> bytes = whole_number(chunk.value("bytes", Json()));
  if (!bytes) return stored_size(CHUNK_SIZE);
  return stored_size(std::min(*bytes, MAX_OBJECT));
}

std::string chunk_id(const Json& chunk) {
  if (!chunk.is_object()) refuse_manifest();
  auto id = chunk.find("id");
  if (id == chunk.end()) throw MissingField("id");
  if (!id->is_string()) refuse_manifest();
  return id->get<std::string>();
}

// The manifest first, then its parts, then every chunk and pack chunk in file and chunk order;
// an id met a second time keeps its first place, so each object is examined once.
std::vector<ObjectRef> snapshot_objects(Vault& vault, const Json& manifest,
                                        std::string_view snapshot_id) {
  std::vector<ObjectRef> objects{
      {"snapshots", std::string(snapshot_id), manifest_context(snapshot_id), EXPECTED_CATALOGUE_SIZE}};
  std::set<std::string> seen{std::string(snapshot_id)};
  for (PartRef& part : manifest_parts(manifest)) {
    if (seen.insert(part.id).second) {
      std::size_t expected = stored_size(std::min(part.bytes, MAX_OBJECT));
      objects.push_back({"objects", std::move(part.id), std::move(part.context), expected});
    }
  }
  auto add_chunk = [&](const Json& chunk) {
    std::string id = chunk_id(chunk);
    if (seen.insert(id).second) {
      objects.push_back({"objects", id, std::string(CHUNK_CONTEXT), expected_chunk_size(chunk)});
    }
  };
  for_each_file(vault, manifest, [&](const Json& file) {
    for (const Json& chunk : array_member(file, "chunks")) add_chunk(chunk);
    // A pack chunk is named like a chunk, its "bytes" the length of its whole plaintext.
    if (auto packed = file.find("packed"); packed != file.end()) add_chunk(*packed);
  });
  return objects;
}

}  // namespace

Json Vault::verify(std::string_view snapshot_id, bool repair, Progress* progress,
                   std::stop_token stop) {
  Json manifest = this->manifest(snapshot_id);
  std::vector<ObjectRef> objects = snapshot_objects(*this, manifest, snapshot_id);
  ProgressScope progress_scope(progress);
  if (progress) progress->start(static_cast<std::int64_t>(objects.size()), 0);

  Json entries = Json::array();
  // There is always the manifest's entry, so the minimum is taken over at least one.
  int minimum = std::numeric_limits<int>::max();
  // Objects are examined a window ahead and recorded strictly in examination order.
  Overlap overlap(*this, stop);
  std::deque<std::future<Examined>> ahead;
  std::size_t started = 0;
  for (const ObjectRef& object : objects) {
    throw_if_stopped(stop);
    while (ahead.size() < overlap.window() && started < objects.size()) {
      const ObjectRef& next = objects[started++];
      ahead.push_back(overlap.examine(next.kind, next.id, next.context, repair, next.expected_size));
    }
    int copies = ahead.front().get().copies;
    ahead.pop_front();
    minimum = std::min(minimum, copies);
    entries.push_back(Json{{"kind", object.kind}, {"id", object.id}, {"copies_available", copies}});
    if (progress) progress->advance(static_cast<std::int64_t>(entries.size()), 0);
  }
  return Json{{"snapshot", std::string(snapshot_id)},      {"recoverable_now", minimum >= 1},
              {"fully_replicated_now", minimum >= COPIES}, {"minimum_copies", minimum},
              {"objects_checked", entries.size()},         {"objects", std::move(entries)}};
}

}  // namespace zelvo
