#include "vault/manifest_parts.h"

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "common/errors.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr std::string_view PART_CONTEXT_PREFIX = "manifest-part/v1/";
constexpr std::string_view PART_KIND = "objects";
// What encryption adds to a plaintext: the nonce in front, the tag behind.
constexpr std::size_t ENCRYPTION_OVERHEAD = GCM_NONCE_BYTES + GCM_TAG_BYTES;
constexpr std::size_t LARGEST_PLAINTEXT =
    static_cast<std::size_t>(MAX_OBJECT) - ENCRYPTION_OVERHEAD;
constexpr std::int64_t SINGLE_FORM_VERSION = 1;
// The single form once any entry is packed: a reader of version 1 alone refuses it rather than
// restore packed files empty.
constexpr std::int64_t PACKED_MANIFEST_VERSION = 3;
constexpr std::array<const char*, 4> HEADER_MEMBERS = {"copies_required", "created",
                                                       "retention_days", "total_bytes"};

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

std::string canonical(const Json& value) { return write_json(value, JsonForm::canonical); }

// Canonical texts joined with commas: the inside of a JSON array, built as entries arrive.
class TextRun {
 public:
  void add(const std::string& text) {
    if (count_ > 0) joined_ += ',';
    joined_ += text;
    count_ += 1;
  }
  // The length of the joined text once `text` is added.
  std::size_t size_with(const std::string& text) const {
    return joined_.size() + text.size() + (count_ > 0 ? 1 : 0);
  }
  std::size_t size() const { return joined_.size(); }
  std::size_t count() const { return count_; }
  // The JSON array, leaving the run empty; the text is not copied more than once.
  std::string take_array() {
    std::string array;
    array.reserve(joined_.size() + 2);
    array += '[';
    array += joined_;
    array += ']';
    std::string().swap(joined_);
    count_ = 0;
    return array;
  }

 private:
  std::string joined_;
  std::size_t count_ = 0;
};

// A canonical JSON object from its members' canonical texts. The map orders the keys by
// their bytes, which for UTF-8 is the code-point order of the canonical form.
std::string canonical_object(const std::map<std::string, std::string>& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += canonical(Json(key));
    text += ':';
    text += value;
  }
  return text + "}";
}

// The members of the single form with both arrays empty; their texts are spliced in later.
std::map<std::string, std::string> single_form_members(const Json& header, const std::string& snapshot_id,
                                                       std::int64_t version = SINGLE_FORM_VERSION) {
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : header.items()) members[key] = canonical(value);
  members["id"] = canonical(Json(snapshot_id));
  members["version"] = canonical(Json(version));
  members["directories"] = "[]";
  members["files"] = "[]";
  return members;
}

// The shortest header a backup could pass: every member one character long, as no JSON
// value is shorter.
Json shortest_header() {
  Json header = Json::object();
  for (const char* name : HEADER_MEMBERS) header[name] = 0;
  return header;
}

void check_header(const Json& header) {
  if (!header.is_object()) throw InvalidInput("Invalid manifest header");
  for (const char* name : HEADER_MEMBERS) {
    if (!header.contains(name)) throw MissingField(name);
  }
}

std::string part_plaintext(TextRun& directories, TextRun& files) {
  return canonical_object(
      {{"directories", directories.take_array()}, {"files", files.take_array()}});
}

std::size_t empty_part_size() {
  static const std::size_t size = [] {
    TextRun none;
    return part_plaintext(none, none).size();
  }();
  return size;
}

// The version of a manifest of either form; anything else is not one of ours.
std::int64_t version_of(const Json& manifest) {
  if (!manifest.is_object()) refuse_manifest();
  auto version = manifest.find("version");
  if (version == manifest.end()) refuse_manifest();
  std::optional<std::int64_t> number = whole_number(*version);
  if (!number || (*number != SINGLE_FORM_VERSION && *number != ROOT_MANIFEST_VERSION &&
                  *number != PACKED_MANIFEST_VERSION)) {
    refuse_manifest();
  }
  return *number;
}

// One object holding every entry, with or without packed files.
bool is_single_form(const Json& manifest) { return version_of(manifest) != ROOT_MANIFEST_VERSION; }

bool is_packed(const Json& entry) { return entry.is_object() && entry.contains("packed"); }

const Json& array_member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw MissingField(name);
  if (!found->is_array()) refuse_manifest();
  return *found;
}

const Json& part_records(const Json& root) {
  auto parts = root.find("parts");
  if (parts == root.end() || !parts->is_array()) refuse_manifest();
  return *parts;
}

std::string text_of(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) refuse_manifest();
  return found->get<std::string>();
}

std::int64_t count_of(const Json& record, const char* name) {
  auto found = record.find(name);
  if (found == record.end()) refuse_manifest();
  std::optional<std::int64_t> count = whole_number(*found);
  if (!count) refuse_manifest();
  return *count;
}

// A directory that is not text is as unsafe as any refused path.
const std::string& directory_text(const Json& directory) {
  if (!directory.is_string()) throw InvalidInput("Unsafe restore path");
  return directory.get_ref<const std::string&>();
}

// The entries a part holds, counted as they are read.
struct PartCounts {
  std::int64_t directories = 0;
  std::int64_t files = 0;
};

// Thrown past the part's reader for a visitor's own failure, which passes on unchanged; only
// the reader's refusals of the text mean a part that is not sound.
struct VisitorFailed {
  std::exception_ptr failure;
};

// A part's entries handed to the visitors as they are read: the part's text is held while it
// is read, never the whole of its parsed form.
PartCounts read_part(const Bytes& plaintext, const EntryVisitors& visit) {
  PartCounts counts;
  auto take = [&](const std::string& member, Json element) {
    if (member != "directories" && member != "files") refuse_manifest();
    try {
      if (member == "directories") {
        counts.directories += 1;
        if (visit.directory) visit.directory(directory_text(element));
      } else {
        counts.files += 1;
        if (visit.file) visit.file(element);
      }
    } catch (...) {
      throw VisitorFailed{std::current_exception()};
    }
  };
  try {
    stream_array_members(plaintext, take);
  } catch (const VisitorFailed& failed) {
    std::rethrow_exception(failed.failure);
  } catch (const InvalidInput&) {
    refuse_manifest();
  }
  return counts;
}

// Each part of a root in order, fetched, read, checked against its record and dropped before
// the next one is fetched. Its entries are visited as they are read, so a part that turns out
// unsound may have had some visited: callers act on what they saw only once this returns.
void for_each_part(Vault& vault, const Json& root, const EntryVisitors& visit) {
  const std::string snapshot_id = text_of(root, "id");
  const Json& records = part_records(root);
  for (std::size_t position = 0; position < records.size(); ++position) {
    const Json& record = records[position];
    if (!record.is_object()) refuse_manifest();
    PartCounts counts = read_part(vault.fetch(PART_KIND, text_of(record, "id"),
                                              manifest_part_context(snapshot_id, position),
                                              recorded_peers(record)),
                                  visit);
    if (counts.directories != count_of(record, "directories") || counts.files != count_of(record, "files")) {
      refuse_manifest();
    }
  }
}

}  // namespace

std::string manifest_part_context(std::string_view snapshot_id, std::size_t position) {
  return std::string(PART_CONTEXT_PREFIX) + std::string(snapshot_id) + "/" +
         std::to_string(position);
}

struct ManifestWriter::State {
  // A part handed to `place`, with its record for the root.
  struct Placing {
    Json record;
    std::future<std::vector<std::string>> holders;
  };

  Vault& vault;
  std::string snapshot_id;
  Place place;
  // No header can make the single form shorter than this with both arrays empty.
  std::size_t shortest_single_form;
  bool in_parts = false;
  // Everything so far while the single form may fit; then the part being filled.
  TextRun directories;
  TextRun files;
  std::deque<Placing> placing;
  Json placed = Json::array();
  std::int64_t file_count = 0;
  std::int64_t directory_count = 0;
  bool any_packed = false;

  State(Vault& vault, std::string snapshot_id, Place place)
      : vault(vault),
        snapshot_id(std::move(snapshot_id)),
        place(std::move(place)),
        shortest_single_form(
            canonical_object(single_form_members(shortest_header(), this->snapshot_id)).size()) {}

  std::size_t held_size() const { return directories.size() + files.size(); }
  std::size_t held_count() const { return directories.count() + files.count(); }
  // The length of everything held once `text` joins `run`.
  std::size_t held_size_with(const TextRun& run, const std::string& text) const {
    return held_size() - run.size() + run.size_with(text);
  }

  void add(TextRun& run, const std::string& text) {
    if (empty_part_size() + text.size() > LARGEST_PLAINTEXT) {
      throw InvalidInput("A manifest entry exceeds the size of a manifest part");
    }
    // What is held then fits one part, as a part's frame is shorter than the single form's.
    if (!in_parts && shortest_single_form + held_size_with(run, text) > LARGEST_PLAINTEXT) {
      in_parts = true;
    }
    if (in_parts && empty_part_size() + held_size_with(run, text) > LARGEST_PLAINTEXT) {
      seal_part();
      collect_placed(false);
    }
    run.add(text);
  }

  // Encrypts the part being filled under its position and starts its placement.
  void seal_part() {
    const std::size_t position = placed.size() + placing.size();
    const auto file_entries = static_cast<std::int64_t>(files.count());
    const auto directory_entries = static_cast<std::int64_t>(directories.count());
    std::string plaintext = part_plaintext(directories, files);
    auto payload = std::make_shared<const Bytes>(
        vault.encrypt(plaintext, manifest_part_context(snapshot_id, position)));
    std::string object_id = sha256_hex(*payload);
    Json record = {{"id", object_id},
                   {"bytes", static_cast<std::int64_t>(plaintext.size())},
                   {"files", file_entries},
                   {"directories", directory_entries}};
    plaintext = std::string();
    placing.push_back({std::move(record), place(object_id, std::move(payload))});
  }

  // Takes the placements that have ended, in order; with `all`, waits for every one. A
  // failed placement ends the manifest with its error.
  void collect_placed(bool all) {
    while (!placing.empty()) {
      Placing& oldest = placing.front();
      bool ended = oldest.holders.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (!all && !ended) return;
      Json record = std::move(oldest.record);
      record["peers"] = oldest.holders.get();
      placing.pop_front();
      placed.push_back(std::move(record));
    }
  }

  std::int64_t single_form_version() const { return any_packed ? PACKED_MANIFEST_VERSION : SINGLE_FORM_VERSION; }

  Json single_form(const Json& header) {
    std::map<std::string, std::string> members = single_form_members(header, snapshot_id, single_form_version());
    members["directories"] = directories.take_array();
    members["files"] = files.take_array();
    std::string text = canonical_object(members);
    members.clear();
    return parse_json(text);
  }

  std::size_t single_form_size(const Json& header) const {
    return canonical_object(single_form_members(header, snapshot_id, single_form_version())).size() + held_size();
  }

  Json root(const Json& header) const {
    Json root = {{"version", ROOT_MANIFEST_VERSION}, {"id", snapshot_id}};
    for (const auto& [key, value] : header.items()) root[key] = value;
    root["file_count"] = file_count;
    root["directory_count"] = directory_count;
    root["parts"] = placed;
    return root;
  }
};

ManifestWriter::ManifestWriter(Vault& vault, std::string snapshot_id, Place place)
    : state_(std::make_unique<State>(vault, std::move(snapshot_id), std::move(place))) {}

ManifestWriter::~ManifestWriter() = default;

void ManifestWriter::add_directory(const std::string& path) {
  state_->add(state_->directories, canonical(Json(path)));
  state_->directory_count += 1;
}

void ManifestWriter::add_file(const Json& entry) {
  if (is_packed(entry)) state_->any_packed = true;
  state_->add(state_->files, canonical(entry));
  state_->file_count += 1;
}

Json ManifestWriter::finish(const Json& header) {
  check_header(header);
  State& state = *state_;
  if (!state.in_parts && state.single_form_size(header) <= LARGEST_PLAINTEXT) {
    return state.single_form(header);
  }
  if (state.directories.count() + state.files.count() > 0) state.seal_part();
  state.collect_placed(true);
  return state.root(header);
}

void for_each_entry(Vault& vault, const Json& manifest, const EntryVisitors& visit) {
  if (!is_single_form(manifest)) {
    for_each_part(vault, manifest, visit);
    return;
  }
  if (visit.directory) {
    for (const Json& directory : array_member(manifest, "directories")) visit.directory(directory_text(directory));
  }
  if (visit.file) {
    // Version 1 predates packing: a packed entry there is not one a backup wrote.
    const bool may_pack = version_of(manifest) == PACKED_MANIFEST_VERSION;
    for (const Json& entry : array_member(manifest, "files")) {
      if (is_packed(entry) && !may_pack) refuse_manifest();
      visit.file(entry);
    }
  }
}

void for_each_directory(Vault& vault, const Json& manifest,
                        const std::function<void(const std::string&)>& visit) {
  for_each_entry(vault, manifest, {visit, nullptr});
}

void for_each_file(Vault& vault, const Json& manifest,
                   const std::function<void(const Json& entry)>& visit) {
  for_each_entry(vault, manifest, {nullptr, visit});
}

std::vector<std::string> recorded_peers(const Json& record) {
  std::vector<std::string> ids;
  auto peers = record.is_object() ? record.find("peers") : record.end();
  if (peers == record.end() || !peers->is_array()) return ids;
  for (const Json& id : *peers) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::int64_t file_count(const Json& manifest) {
  if (is_single_form(manifest)) {
    return static_cast<std::int64_t>(array_member(manifest, "files").size());
  }
  return count_of(manifest, "file_count");
}

std::vector<PartRef> manifest_parts(const Json& manifest) {
  if (is_single_form(manifest)) return {};
  const std::string snapshot_id = text_of(manifest, "id");
  std::vector<PartRef> parts;
  const Json& records = part_records(manifest);
  for (std::size_t position = 0; position < records.size(); ++position) {
    const Json& record = records[position];
    if (!record.is_object()) refuse_manifest();
    // A length that is unusable is taken as the largest a part may have: reading the part,
    // not its size, is what tells whether it is sound.
    std::optional<std::int64_t> bytes = whole_number(record.value("bytes", Json()));
    parts.push_back({text_of(record, "id"), manifest_part_context(snapshot_id, position),
                     bytes.value_or(static_cast<std::int64_t>(LARGEST_PLAINTEXT))});
  }
  return parts;
}

}  // namespace zelvo
