#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "vault/manifest.h"
#include "vault/manifest_parts.h"
#include "vault/overlap.h"
#include "vault/placement_index.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr int RETENTION_DAYS = 30;
// Files smaller than this share chunks: each would otherwise cost a chunk's requests of its own.
constexpr std::int64_t PACKED_FILE_LIMIT = CHUNK_SIZE / 2;
// The entries that may wait for a pack still being filled: the files after its first one are
// complete but go to the manifest only after it, so a pack that fills slowly is placed early.
constexpr std::size_t MOST_FILES_WAITING_FOR_A_PACK = 2048;
// File entries held while placements before them are still in flight.
constexpr std::size_t MOST_OPEN_FILES = 4096;

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 code_point;
    U8_NEXT(bytes, index, length, code_point);
    if (code_point < 0) return false;
  }
  return true;
}

// Names that Windows cannot hold are refused; one that is not even UTF-8 must never reach
// the manifest, so it is refused before the path rules see it.
void check_manifest_path(const std::string& manifest_path) {
  if (!is_valid_utf8(manifest_path)) throw InvalidInput("Unsupported Windows filename");
  safe_relative(manifest_path);
}

// Error messages and results travel as JSON too, so a path with bytes that are not UTF-8 is
// shown with replacement characters.
std::string displayable(const fs::path& path) { return valid_utf8(path.string()); }

constexpr std::string_view LINK_SKIPPED = "Links and Windows junctions are not supported";
constexpr std::string_view SPECIAL_SKIPPED = "Only regular files are supported";

// A symbolic link, or anything the platform marks as a reparse point (a Windows junction).
bool is_link(const fs::path& path, const FileStatus& status) {
  std::optional<std::uint32_t> attributes = file_attributes(path);
  bool reparse_point = attributes && (*attributes & REPARSE_POINT_ATTRIBUTE);
  return status.type == EntryType::symlink || reparse_point;
}

// Why an entry is left out of the backup, if it is: a link or junction (on Windows every
// Documents folder holds junctions such as "My Music"), or a device, pipe or socket. Such an
// entry is neither stored nor entered, so the snapshot is the one its absence would give.
std::optional<std::string_view> skip_reason(const fs::path& path, const FileStatus& status) {
  if (is_link(path, status)) return LINK_SKIPPED;
  if (status.type != EntryType::directory && status.type != EntryType::regular) {
    return SPECIAL_SKIPPED;
  }
  return std::nullopt;
}

std::int64_t recorded_total(const Json& manifest) {
  auto total = manifest.find("total_bytes");
  if (total == manifest.end() || !total->is_number_integer()) {
    throw InvalidInput("Unsupported or mismatched snapshot");
  }
  return total->get<std::int64_t>();
}

// The chunks a file entry names: its own, or the pack chunk its bytes lie in.
std::vector<IndexedChunk> entry_chunks(const Json& entry) {
  std::vector<IndexedChunk> chunks;
  const auto packed = entry.find("packed");
  if (packed != entry.end()) {
    chunks.push_back(IndexedChunk{packed->at("id").get<std::string>(), packed->at("bytes").get<std::int64_t>(),
                                  packed->at("peers").get<std::vector<std::string>>(), {}});
  }
  for (const Json& chunk : entry.at("chunks")) {
    chunks.push_back(IndexedChunk{chunk.at("id").get<std::string>(), chunk.at("bytes").get<std::int64_t>(),
                                  chunk.at("peers").get<std::vector<std::string>>(), {}});
  }
  return chunks;
}

// The chunks a manifest of either form names, each with its plaintext length.
std::vector<IndexedChunk> chunks_named(Vault& vault, const Json& manifest) {
  recorded_total(manifest);  // a manifest without its total is not one of ours
  std::vector<IndexedChunk> chunks;
  for_each_file(vault, manifest, [&](const Json& file) {
    for (IndexedChunk& chunk : entry_chunks(file)) chunks.push_back(IndexedChunk{std::move(chunk.id), chunk.bytes, {}, {}});
  });
  return chunks;
}

// A chunk entry, then a file entry, then a version 1 manifest with their members in the order
// the format lists them, as a backup returns them; stored manifests are canonical, their members
// sorted. A root of parts is returned as it is stored.
Json chunk_in_table_order(const Json& chunk) {
  return Json{{"id", chunk.at("id")}, {"bytes", chunk.at("bytes")}, {"peers", chunk.at("peers")}};
}

Json file_in_table_order(const Json& file) {
  Json chunks = Json::array();
  for (const Json& chunk : file.at("chunks")) chunks.push_back(chunk_in_table_order(chunk));
  Json ordered{{"path", file.at("path")},         {"bytes", file.at("bytes")}, {"sha256", file.at("sha256")},
               {"mtime_ns", file.at("mtime_ns")}, {"chunks", std::move(chunks)}};
  if (const auto packed = file.find("packed"); packed != file.end()) {
    ordered["packed"] = Json{{"id", packed->at("id")},
                             {"bytes", packed->at("bytes")},
                             {"offset", packed->at("offset")},
                             {"peers", packed->at("peers")}};
  }
  return ordered;
}

Json in_table_order(Json manifest) {
  if (!manifest.contains("files")) return manifest;
  Json files = Json::array();
  for (const Json& file : manifest["files"]) files.push_back(file_in_table_order(file));
  return Json{{"version", manifest.at("version")},
              {"id", manifest.at("id")},
              {"created", manifest.at("created")},
              {"retention_days", manifest.at("retention_days")},
              {"copies_required", manifest.at("copies_required")},
              {"files", std::move(files)},
              {"directories", std::move(manifest.at("directories"))},
              {"total_bytes", manifest.at("total_bytes")}};
}

// What this vault's snapshots hold: the plaintext bytes of the distinct chunks they name, so a
// chunk that several snapshots share counts once. Without an index that has seen a complete
// listing, every configured peer must answer; with one, the peers that answer are enough, and
// the index stands in for the others. Every snapshot met is recorded in the index.
std::int64_t existing_usage(Vault& vault) {
  PlacementIndex* index = vault.index().get();
  const bool index_knows_catalogue = index && index->knows_catalogue();
  const std::vector<Json> manifests = vault.snapshots(!index_knows_catalogue);
  if (index) {
    for (const Json& manifest : manifests) {
      const std::string id = manifest.at("id").get<std::string>();
      if (!index->has_snapshot(id)) index->record_snapshot(id, chunks_named(vault, manifest));
    }
    if (!index_knows_catalogue) index->set_knows_catalogue();
    return index->stored_bytes();
  }
  std::set<std::string> counted;
  std::int64_t usage = 0;
  for (const Json& manifest : manifests) {
    for (const IndexedChunk& chunk : chunks_named(vault, manifest)) {
      if (counted.insert(chunk.id).second) usage += chunk.bytes;
    }
  }
  return usage;
}

FileIdentity identity_of(const FileStatus& status) {
  return FileIdentity{status.size, status.mtime_ns, status.device, status.inode, status.ctime_ns};
}

// Flushes the index however the backup ends, so what it placed is kept for the next one.
class IndexFlush {
 public:
  explicit IndexFlush(PlacementIndex* index) : index_(index) {}
  ~IndexFlush() {
    if (!index_) return;
    try {
      index_->flush();
    } catch (...) {
      // The backup's own outcome stands; the next one finds less to reuse.
    }
  }
  IndexFlush(const IndexFlush&) = delete;
  IndexFlush& operator=(const IndexFlush&) = delete;

 private:
  PlacementIndex* index_;
};

bool is_real_folder(const fs::path& folder) {
  std::optional<FileStatus> status = status_without_following(folder);
  return status && status->type == EntryType::directory;
}

// A selected folder must be a folder of its own: the link case is told apart because a link
// to a folder looks like one to everything that follows links.
void check_selected_folder(const fs::path& absolute) {
  std::optional<FileStatus> status = status_without_following(absolute);
  if (!status) throw InvalidInput("Folder does not exist: " + displayable(absolute));
  if (is_link(absolute, *status)) {
    throw InvalidInput("Select a real folder, not a link: " + displayable(absolute));
  }
  if (status->type != EntryType::directory) {
    throw InvalidInput("Not a folder: " + displayable(absolute));
  }
}

// The entry's status, or nothing when it is gone or cannot be read: the count is a guide.
std::optional<FileStatus> status_if_readable(const fs::path& path) {
  try {
    return status_without_following(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// A quick first pass for the totals a progress display shows, counting the files the walk
// will store: skipped entries are neither counted nor entered. It never fails: the real
// walk meets and reports anything wrong.
void announce_totals(const std::vector<fs::path>& folders, Progress& progress) {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  for (const fs::path& folder : folders) {
    fs::path absolute = absolute_path(folder);
    if (!is_real_folder(absolute)) continue;
    std::error_code error;
    auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(absolute, options, error), end; !error && it != end;
         it.increment(error)) {
      const std::optional<FileStatus> status = status_if_readable(it->path());
      if (!status || skip_reason(it->path(), *status)) {
        it.disable_recursion_pending();
        continue;
      }
      if (status->type != EntryType::regular) continue;
      files += 1;
      bytes += status->size;
    }
  }
  progress.start(files, bytes);
}

// One backup run: the state the walk keeps while it turns folders into a manifest. The
// walk reads, encrypts and hashes ahead while earlier chunks are being placed; their
// placements are collected strictly in walk order, so the manifest and the first error are
// those of placing one chunk after another.
class BackupRun {
 public:
  BackupRun(Vault& vault, std::int64_t usage, Progress* progress, std::stop_token stop)
      : vault_(vault),
        index_(vault.index().get()),
        usage_(usage),
        allowance_(vault.contribution() / COPIES),
        progress_(progress),
        stop_(stop),
        overlap_(vault, std::move(stop)),
        snapshot_id_(random_hex(32)),
        writer_(vault, snapshot_id_, [this](const std::string& object_id, std::shared_ptr<const Bytes> payload) {
          return overlap_.place("objects", object_id, std::move(payload));
        }) {
    for (const ClientPtr& peer : vault.peers()) vault_peers_.insert(peer->id());
  }

  void add_folder(int number, const fs::path& folder) {
    fs::path absolute = absolute_path(folder);
    check_selected_folder(absolute);
    std::error_code error;
    fs::path resolved = fs::canonical(absolute, error);
    if (error) throw IoError(error.message());
    std::string label = std::to_string(number) + "-" + resolved.filename().string();
    check_manifest_path(label);
    writer_.add_directory(label);
    walk(resolved, label);
  }

  // Waits for every chunk still being placed.
  void finish_placements() {
    while (!in_flight_.empty()) collect_oldest();
  }

  // After the walk failed: a chunk placed before that point that failed was met first.
  void rethrow_earlier_placement_failure() {
    if (placement_failed_) return;
    finish_placements();
  }

  // After a failure or a stop: the chunks whose placement has already succeeded go into the
  // index, so the next backup need not send them again. Within a file only the run from its
  // first chunk on counts, as that is what a resumed backup can reuse.
  void keep_placed_chunks() noexcept {
    if (!index_) return;
    std::set<std::size_t> broken_files;
    for (InFlight& flight : in_flight_) {
      // A pack's files are recorded whole once their ends are collected, never in part.
      if (!flight.holders || !flight.packed_files.empty() || broken_files.contains(flight.file)) continue;
      try {
        using namespace std::chrono_literals;
        if (flight.holders->wait_for(0s) != std::future_status::ready) {
          broken_files.insert(flight.file);
          continue;
        }
        record_placed(flight, flight.holders->get());
      } catch (...) {
        broken_files.insert(flight.file);
      }
    }
  }

  // The snapshot is stored: the index counts its chunks from now on.
  void record_snapshot() {
    if (!index_) return;
    std::vector<IndexedChunk> chunks;
    chunks.reserve(snapshot_chunks_.size());
    for (const auto& [id, bytes] : snapshot_chunks_) chunks.push_back(IndexedChunk{id, bytes, {}, {}});
    index_->record_snapshot(snapshot_id_, chunks);
  }

  void store_manifest(Bytes payload) {
    throw_if_stopped(stop_);
    overlap_.place("snapshots", snapshot_id_, std::make_shared<const Bytes>(std::move(payload)))
        .get();
  }

  // Called once, after the last file was stored: the manifest to store under the snapshot id,
  // in one object or, when too large for one, as the root of its parts.
  Json assemble_manifest() {
    return in_table_order(writer_.finish(Json{{"created", now_timestamp()},
                                              {"retention_days", RETENTION_DAYS},
                                              {"copies_required", COPIES},
                                              {"total_bytes", total_bytes_}}));
  }

  const std::string& snapshot_id() const { return snapshot_id_; }

  // The manifest as the caller sees it: what was stored, then what was left out.
  Json result(Json manifest) const {
    if (skipped_count_ == 0) return manifest;
    manifest["skipped"] = skipped_;
    if (skipped_count_ > static_cast<std::int64_t>(skipped_.size())) {
      manifest["skipped_count"] = skipped_count_;
    }
    return manifest;
  }

 private:
  struct Folder {
    fs::path path;
    std::string manifest_path;
  };

  // A chunk being placed, or (without holders) the end of a file whose chunks precede it.
  struct InFlight {
    std::optional<std::future<std::vector<std::string>>> holders;
    std::size_t file;
    std::size_t chunk;
    std::string plain_sha256;  // of the chunk, for the index
    bool record_file = true;   // the end of a file the index does not hold as it is yet
    std::vector<std::size_t> packed_files;  // for a pack chunk: the files whose bytes it holds
  };

  // Small files waiting to be placed together in one chunk, in walk order.
  struct Pack {
    Bytes plaintext;
    std::vector<std::size_t> files;
  };

  // Each folder's own entries come before any of its subfolders; subfolders are entered
  // depth first in the order the system listed them.
  void walk(const fs::path& root, const std::string& label) {
    std::vector<Folder> pending{{root, label}};
    while (!pending.empty()) {
      Folder folder = std::move(pending.back());
      pending.pop_back();
      std::vector<std::string> listed = list_folder(folder.path);
      std::set<std::string> subfolders = handle_entries(folder, listed);
      for (auto name = listed.rbegin(); name != listed.rend(); ++name) {
        if (subfolders.contains(*name)) {
          pending.push_back({folder.path / path_of_utf8(*name), folder.manifest_path + "/" + *name});
        }
      }
    }
  }

  // Handles the entries in code-point order (byte order of UTF-8); returns the subfolders.
  std::set<std::string> handle_entries(const Folder& folder, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::set<std::string> subfolders;
    for (const std::string& name : names) {
      if (handle_entry(folder.path / path_of_utf8(name), folder.manifest_path + "/" + name)) {
        subfolders.insert(name);
      }
    }
    return subfolders;
  }

  // Returns true for a folder, which the walk enters later.
  bool handle_entry(const fs::path& path, const std::string& manifest_path) {
    std::optional<FileStatus> listed = status_without_following(path);
    if (!listed) throw StateError("File changed before it could be read");
    if (std::optional<std::string_view> reason = skip_reason(path, *listed)) {
      skip(path, *reason);
      return false;
    }
    check_manifest_path(manifest_path);
    if (!folded_paths_.insert(case_fold(manifest_path)).second) {
      throw InvalidInput("Paths collide on Windows");
    }
    if (listed->type == EntryType::directory) {
      writer_.add_directory(manifest_path);
      return true;
    }
    back_up_file(path, manifest_path, *listed);
    return false;
  }

  void skip(const fs::path& path, std::string_view reason) {
    skipped_count_ += 1;
    if (skipped_.size() < MAX_SKIPPED_LISTED) {
      skipped_.push_back(Json{{"path", displayable(path)}, {"reason", reason}});
    }
  }

  void back_up_file(const fs::path& path, const std::string& manifest_path,
                    const FileStatus& listed) {
    bound_files_waiting_for_the_pack();
    collect_finished_files();
    // Recorded as nanoseconds in 64 bits; a time outside that range would restore as another date.
    if (!listed.mtime_in_range) {
      throw InvalidInput("File time lies outside 1678 to 2262 and cannot be recorded: " +
                         displayable(path));
    }
    const FileIdentity identity = identity_of(listed);
    std::optional<IndexedFile> recorded;
    if (index_) recorded = index_->find(manifest_path, identity);
    if (recorded && recorded->entry && !vault_.rereads() && all_on_vault_peers(entry_chunks(*recorded->entry))) {
      reuse_entry(*recorded->entry);
      return;
    }
    // Packing pays off with an index, which keeps an unchanged small file's place in its pack;
    // a vault without one stores every file in chunks of its own, as it always did.
    if (index_ && listed.size > 0 && listed.size < PACKED_FILE_LIMIT) {
      check_allowance(listed.size);
      pack_file(path, manifest_path, listed, identity, recorded);
      return;
    }
    std::vector<IndexedChunk> reusable;
    if (recorded) reusable = placed_prefix(recorded->chunks);
    check_allowance(listed.size - counted_bytes(reusable));
    read_file_in_chunks(path, manifest_path, listed, identity, reusable);
  }

  // An unchanged file: its recorded entry goes into the manifest as it is, without a read.
  void reuse_entry(const Json& entry) {
    const std::vector<IndexedChunk> chunks = entry_chunks(entry);
    check_allowance(uncounted_bytes(chunks));
    count_reused(chunks);
    total_bytes_ += entry.at("bytes").get<std::int64_t>();
    bytes_read_ += entry.at("bytes").get<std::int64_t>();
    in_flight_.push_back({std::nullopt, open_file(entry), 0, {}, false, {}});
    collect_finished_files();
    report();
  }

  // A small file is read whole and joins the pack being filled; its entry says where in the
  // pack chunk its bytes lie. Read again unchanged (with reread), it keeps its recorded entry.
  void pack_file(const fs::path& path, const std::string& manifest_path, const FileStatus& listed,
                 const FileIdentity& identity, const std::optional<IndexedFile>& recorded) {
    File file = open_without_following(path);
    if (!file.is_open() || !same_file(status_of_open(file), listed)) {
      throw StateError("File changed before it could be read");
    }
    throw_if_stopped(stop_);
    BytesView content = read_chunk(file, path);
    if (static_cast<std::int64_t>(content.size()) != listed.size || !read_chunk(file, path).empty()) {
      throw_changed_during_backup();
    }
    content = BytesView(chunk_buffer_.data(), static_cast<std::size_t>(listed.size));
    FileStatus after = status_of_open(file);
    file.close();
    if (after.mtime_ns != listed.mtime_ns || after.size != listed.size) throw_changed_during_backup();
    const std::string digest = sha256_hex(content);
    if (recorded && recorded->entry && recorded->entry->value("sha256", "") == digest &&
        recorded->entry->contains("packed") && all_on_vault_peers(entry_chunks(*recorded->entry))) {
      reuse_entry(*recorded->entry);
      return;
    }
    if (index_) index_->begin_file(manifest_path, identity);
    if (static_cast<std::int64_t>(pack_.plaintext.size() + content.size()) > CHUNK_SIZE) flush_pack();
    const std::size_t offset = pack_.plaintext.size();
    pack_.plaintext.append(content);
    pack_.files.push_back(open_file(Json{{"path", manifest_path},
                                         {"bytes", listed.size},
                                         {"sha256", digest},
                                         {"mtime_ns", listed.mtime_ns},
                                         {"chunks", Json::array()},
                                         {"packed", Json{{"id", ""}, {"bytes", 0}, {"offset", offset}, {"peers", Json::array()}}}}));
    total_bytes_ += listed.size;
    bytes_read_ += listed.size;
    report();
  }

  // Called for every file: the pack being filled is placed once too many files wait behind it.
  void bound_files_waiting_for_the_pack() {
    if (!pack_.files.empty() && first_open_file_ + open_files_.size() - pack_.files.front() > MOST_FILES_WAITING_FOR_A_PACK) {
      flush_pack();
    }
  }

 public:
  // Encrypts and places the pack being filled, if any; its files are complete once it is.
  void flush_pack() {
    if (pack_.files.empty()) return;
    while (chunks_in_flight_ >= overlap_.chunk_window()) collect_oldest();
    auto payload = std::make_shared<const Bytes>(vault_.encrypt(pack_.plaintext, CHUNK_CONTEXT));
    const std::string object_id = sha256_hex(*payload);
    const auto bytes = static_cast<std::int64_t>(pack_.plaintext.size());
    count_chunk(object_id, bytes);
    for (std::size_t number : pack_.files) {
      Json& packed = file_entry(number)["packed"];
      packed["id"] = object_id;
      packed["bytes"] = bytes;
    }
    in_flight_.push_back({overlap_.place("objects", object_id, payload), pack_.files.front(), 0, {}, false, pack_.files});
    chunks_in_flight_ += 1;
    for (std::size_t number : pack_.files) in_flight_.push_back({std::nullopt, number, 0, {}, true, {}});
    pack_.plaintext.clear();
    pack_.files.clear();
    collect_finished_files();
  }

 private:
  void read_file_in_chunks(const fs::path& path, const std::string& manifest_path, const FileStatus& listed,
                           const FileIdentity& identity, const std::vector<IndexedChunk>& reusable) {
    File file = open_without_following(path);
    if (!file.is_open() || !same_file(status_of_open(file), listed)) {
      throw StateError("File changed before it could be read");
    }
    if (index_) index_->begin_file(manifest_path, identity);
    // The entry takes its place now so that placements can fill in their chunks; a file
    // that fails its checks fails the whole backup, entry and all.
    const std::size_t file_index = open_file(Json{{"path", manifest_path},
                                                  {"bytes", 0},
                                                  {"sha256", ""},
                                                  {"mtime_ns", listed.mtime_ns},
                                                  {"chunks", Json::array()}});
    Sha256 digest;
    std::int64_t bytes_read = 0;
    for (std::size_t position = 0;; ++position) {
      throw_if_stopped(stop_);
      BytesView block = read_chunk(file, path);
      if (block.empty()) break;
      bytes_read += static_cast<std::int64_t>(block.size());
      // A file that grows past its listed size is torn whatever comes next: stop reading.
      if (bytes_read > listed.size) throw_changed_during_backup();
      digest.update(block);
      const std::string plain_sha256 = index_ ? sha256_hex(block) : std::string();
      if (position < reusable.size() && reads_the_same(reusable[position], block, plain_sha256)) {
        reuse_chunk(file_index, reusable[position]);
      } else {
        start_chunk(file_index, block, plain_sha256);
      }
      bytes_read_ += static_cast<std::int64_t>(block.size());
      report();
    }
    FileStatus after = status_of_open(file);
    file.close();
    if (after.mtime_ns != listed.mtime_ns || after.size != listed.size ||
        bytes_read != listed.size) {
      throw_changed_during_backup();
    }
    total_bytes_ += bytes_read;
    // Chunks the estimate took as reusable may have read differently and been sent.
    check_allowance(0);
    file_entry(file_index)["bytes"] = bytes_read;
    file_entry(file_index)["sha256"] = digest.finish_hex();
    in_flight_.push_back({std::nullopt, file_index, 0, {}, true, {}});
    collect_finished_files();
  }

  // --- what the index lets a backup reuse, and what the allowance counts ---

  bool all_on_vault_peers(const IndexedChunk& chunk) const {
    return std::all_of(chunk.peers.begin(), chunk.peers.end(),
                       [&](const std::string& peer) { return vault_peers_.contains(peer); });
  }

  bool all_on_vault_peers(const std::vector<IndexedChunk>& chunks) const {
    return std::all_of(chunks.begin(), chunks.end(), [&](const IndexedChunk& chunk) { return all_on_vault_peers(chunk); });
  }

  // The recorded chunks from the first on, up to the first one held by a peer that has left.
  std::vector<IndexedChunk> placed_prefix(const std::vector<IndexedChunk>& chunks) const {
    std::vector<IndexedChunk> prefix;
    for (const IndexedChunk& chunk : chunks) {
      if (!all_on_vault_peers(chunk)) break;
      prefix.push_back(chunk);
    }
    return prefix;
  }

  static bool reads_the_same(const IndexedChunk& chunk, BytesView block, const std::string& plain_sha256) {
    return chunk.bytes == static_cast<std::int64_t>(block.size()) && !chunk.plain_sha256.empty() &&
           chunk.plain_sha256 == plain_sha256;
  }

  bool already_counted(const std::string& chunk_id) const {
    return counted_now_.contains(chunk_id) || (index_ && index_->counts_chunk(chunk_id));
  }

  std::int64_t counted_bytes(const std::vector<IndexedChunk>& chunks) const {
    std::int64_t bytes = 0;
    for (const IndexedChunk& chunk : chunks) {
      if (already_counted(chunk.id)) bytes += chunk.bytes;
    }
    return bytes;
  }

  std::int64_t uncounted_bytes(const std::vector<IndexedChunk>& chunks) const {
    std::int64_t bytes = 0;
    for (const IndexedChunk& chunk : chunks) {
      if (!already_counted(chunk.id)) bytes += chunk.bytes;
    }
    return bytes;
  }

  // Reused chunks count once, whether an earlier snapshot or this backup counted them first.
  void count_reused(const std::vector<IndexedChunk>& chunks) {
    for (const IndexedChunk& chunk : chunks) count_chunk(chunk.id, chunk.bytes);
  }

  void count_chunk(const std::string& chunk_id, std::int64_t bytes) {
    snapshot_chunks_.emplace(chunk_id, bytes);
    if (already_counted(chunk_id)) return;
    counted_now_.insert(chunk_id);
    added_bytes_ += bytes;
  }

  // Fails unless the stored usage, what this backup added and `more` fit the allowance;
  // reaching it exactly is allowed.
  void check_allowance(std::int64_t more) const {
    if (usage_ + added_bytes_ + more <= allowance_) return;
    // A new profile has no allocation yet: the cause is a setting, not the versions kept.
    if (allowance_ == 0) throw PeerError("Set a storage contribution before the first backup");
    throw PeerError("Backup allowance exceeded; older versions also count");
  }

  // A chunk the index shows placed, read the same again: recorded, not sent.
  void reuse_chunk(std::size_t file_index, const IndexedChunk& chunk) {
    count_chunk(chunk.id, chunk.bytes);
    file_entry(file_index)["chunks"].push_back(Json{{"id", chunk.id}, {"bytes", chunk.bytes}, {"peers", chunk.peers}});
  }

  void record_placed(const InFlight& flight, const std::vector<std::string>& holders) {
    if (!index_) return;
    const Json& entry = file_entry(flight.file);
    const Json& chunk = entry["chunks"][flight.chunk];
    index_->add_chunk(entry["path"].get<std::string>(), flight.chunk,
                      IndexedChunk{chunk["id"].get<std::string>(), chunk["bytes"].get<std::int64_t>(), holders,
                                   flight.plain_sha256});
  }

  // The next block of up to CHUNK_SIZE bytes, fewer only at the end of the file. One buffer
  // serves every block of the backup, so no chunk costs a fresh megabyte of memory.
  BytesView read_chunk(File& file, const fs::path& path) {
    std::size_t filled = 0;
    while (filled < chunk_buffer_.size()) {
      ssize_t got = ::read(file.fd(), chunk_buffer_.data() + filled, chunk_buffer_.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw_system_error("Cannot read", path);
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return BytesView(chunk_buffer_.data(), filled);
  }

  static bool same_file(const FileStatus& opened, const FileStatus& listed) {
    return opened.inode == listed.inode && opened.device == listed.device &&
           opened.mtime_ns == listed.mtime_ns && opened.size == listed.size;
  }

  [[noreturn]] static void throw_changed_during_backup() {
    throw StateError("File changed during backup; retry when it is closed");
  }

  // Encrypts the block and starts its placement, once the window has room for it.
  void start_chunk(std::size_t file_index, BytesView block, const std::string& plain_sha256) {
    while (chunks_in_flight_ >= overlap_.chunk_window()) collect_oldest();
    auto payload = std::make_shared<const Bytes>(vault_.encrypt(block, CHUNK_CONTEXT));
    std::string object_id = sha256_hex(*payload);
    count_chunk(object_id, static_cast<std::int64_t>(block.size()));
    Json& chunks = file_entry(file_index)["chunks"];
    std::size_t chunk_index = chunks.size();
    chunks.push_back(Json{{"id", object_id}, {"bytes", block.size()}, {"peers", Json::array()}});
    in_flight_.push_back({overlap_.place("objects", object_id, payload), file_index, chunk_index, plain_sha256, false, {}});
    chunks_in_flight_ += 1;
  }

  // The peers that took a chunk being placed, once it is; the first failure is the backup's.
  std::vector<std::string> placed_on(InFlight& flight) {
    chunks_in_flight_ -= 1;
    try {
      return flight.holders->get();
    } catch (...) {
      placement_failed_ = true;
      throw;
    }
  }

  // Files count once all their chunks are stored; bytes count as they are read, at most a
  // window of chunks ahead of the placements.
  void collect_oldest() {
    throw_if_stopped(stop_);
    InFlight oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (!oldest.holders) {
      files_done_ += 1;
      const Json& entry = file_entry(oldest.file);
      if (index_ && oldest.record_file) index_->complete_file(entry["path"].get<std::string>(), entry);
      complete_file(oldest.file);
    } else if (!oldest.packed_files.empty()) {
      const std::vector<std::string> holders = placed_on(oldest);
      for (std::size_t number : oldest.packed_files) file_entry(number)["packed"]["peers"] = holders;
    } else {
      std::vector<std::string> holders = placed_on(oldest);
      record_placed(oldest, holders);
      file_entry(oldest.file)["chunks"][oldest.chunk]["peers"] = std::move(holders);
    }
    report();
  }

  void report() {
    if (progress_) progress_->advance(files_done_, bytes_read_);
  }

  // What has finished at the front is collected at once (the ends of files, placements that
  // are done), so that unchanged files' entries reach the writer as soon as nothing before them
  // is in flight; past a bound of open entries the oldest placement is waited for.
  void collect_finished_files() {
    using namespace std::chrono_literals;
    while (!in_flight_.empty()) {
      InFlight& front = in_flight_.front();
      const bool finished = !front.holders || front.holders->wait_for(0s) == std::future_status::ready;
      if (!finished && open_files_.size() <= MOST_OPEN_FILES) return;
      collect_oldest();
    }
  }

  // Files are numbered from 0 in backup order.
  std::size_t open_file(Json entry) {
    open_files_.push_back(OpenFile{std::move(entry), false});
    return first_open_file_ + open_files_.size() - 1;
  }

  Json& file_entry(std::size_t number) { return open_files_.at(number - first_open_file_).entry; }

  // Files complete out of order (a small file waits for its pack while larger ones after it
  // are placed); their entries go to the manifest in backup order.
  void complete_file(std::size_t number) {
    open_files_.at(number - first_open_file_).complete = true;
    while (!open_files_.empty() && open_files_.front().complete) {
      writer_.add_file(open_files_.front().entry);
      open_files_.pop_front();
      first_open_file_ += 1;
    }
  }

  Vault& vault_;
  PlacementIndex* index_;
  std::set<std::string> vault_peers_;
  std::int64_t usage_;
  std::int64_t allowance_;
  Progress* progress_;
  std::stop_token stop_;
  Overlap overlap_;
  std::string snapshot_id_;
  ManifestWriter writer_;
  // The entries of the files whose chunks are still being placed, oldest first; a file goes to
  // the writer once all of them are, so only a window of entries is ever held here.
  struct OpenFile {
    Json entry;
    bool complete;
  };
  std::deque<OpenFile> open_files_;
  Pack pack_;
  std::size_t first_open_file_ = 0;  // the number of the front entry
  std::int64_t total_bytes_ = 0;
  // The distinct chunks this backup adds to what the allowance counts, and their bytes.
  std::set<std::string> counted_now_;
  std::int64_t added_bytes_ = 0;
  std::map<std::string, std::int64_t> snapshot_chunks_;  // every chunk the manifest names, once
  std::set<std::string> folded_paths_;
  Json skipped_ = Json::array();
  std::int64_t skipped_count_ = 0;
  std::int64_t files_done_ = 0;
  std::int64_t bytes_read_ = 0;
  std::deque<InFlight> in_flight_;
  std::size_t chunks_in_flight_ = 0;
  bool placement_failed_ = false;
  Bytes chunk_buffer_ = Bytes(static_cast<std::size_t>(CHUNK_SIZE), '\0');
};

}  // namespace

Json Vault::backup(const std::vector<fs::path>& folders, Progress* progress,
                   std::stop_token stop) {
  if (peers_.size() < static_cast<std::size_t>(COPIES)) {
    throw PeerError("At least three storage peers are required");
  }
  if (folders.empty()) throw InvalidInput("Select at least one folder");
  ProgressScope progress_scope(progress);
  IndexFlush index_flush(index_.get());
  BackupRun run(*this, existing_usage(*this), progress, std::move(stop));
  if (progress) announce_totals(folders, *progress);
  try {
    earlier_failures_first(
        [&] {
          for (std::size_t i = 0; i < folders.size(); ++i) {
            run.add_folder(static_cast<int>(i + 1), folders[i]);
          }
          run.flush_pack();
          run.finish_placements();
        },
        [&] { run.rethrow_earlier_placement_failure(); });
  } catch (...) {
    run.keep_placed_chunks();
    throw;
  }
  Json manifest = run.assemble_manifest();
  Bytes payload = encrypt(encode(manifest), manifest_context(run.snapshot_id()));
  if (static_cast<std::int64_t>(payload.size()) > MAX_OBJECT) {
    throw InvalidInput("Snapshot catalogue exceeds this prototype's size limit");
  }
  run.store_manifest(std::move(payload));
  run.record_snapshot();
  return run.result(std::move(manifest));
}

}  // namespace zelvo
