#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/platform.h"
#include "vault/manifest.h"
#include "vault/manifest_parts.h"
#include "vault/overlap.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr std::string_view STAGING_PREFIX = ".zelvo-restore-";

[[noreturn]] void refuse_manifest() { throw InvalidInput("Unsupported or mismatched snapshot"); }

const Json& member(const Json& object, const char* name) {
  if (!object.is_object()) refuse_manifest();
  auto found = object.find(name);
  if (found == object.end()) throw MissingField(name);
  return *found;
}

const Json& array_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_array()) refuse_manifest();
  return value;
}

std::int64_t integer_member(const Json& object, const char* name) {
  std::optional<std::int64_t> value = whole_number(member(object, name));
  if (!value) refuse_manifest();
  return *value;
}

std::string text_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string()) refuse_manifest();
  return value.get<std::string>();
}

// A manifest path that is not text is as unsafe as any other refused path.
fs::path safe_path(const Json& value) {
  if (!value.is_string()) throw InvalidInput("Unsafe restore path");
  return safe_relative(value.get_ref<const std::string&>());
}

struct PlannedChunk {
  std::string id;
  std::int64_t bytes;
  std::vector<std::string> peers;  // as recorded, asked first
};

// A packed file's bytes: a slice of a pack chunk whose plaintext is small files one after
// another. Files of one pack follow each other, so the pack is fetched once for each run of
// packed files that names it, and only the last pack is kept. The run's files share one
// record of the pack (an index into the plan's packs).
struct PlannedSlice {
  std::uint32_t pack;
  bool fetches_pack;
  std::int64_t offset;
};

// A plan holds one of these for every file of the snapshot, hundreds of thousands in a home
// folder, so it keeps only what restore uses, in compact forms: the path as text (a path
// object also keeps its parsed components) and the digest as bytes.
struct PlannedFile {
  std::string relative;  // checked by safe_relative, in its generic form
  std::int64_t bytes;
  std::optional<Digest> sha256;  // none when the manifest's text is no digest: nothing matches
  std::int64_t mtime_ns;
  std::vector<PlannedChunk> chunks;
  std::optional<PlannedSlice> packed;
};

struct RestorePlan {
  std::vector<fs::path> directories;
  std::vector<PlannedFile> files;
  std::vector<PlannedChunk> packs;
  std::int64_t total_bytes;

  const PlannedChunk& pack_of(const PlannedSlice& slice) const { return packs[slice.pack]; }
};

// The objects a file's bytes are fetched from, in order: its chunks, or the pack it begins a
// run of.
std::size_t fetch_count(const PlannedFile& file) {
  if (file.packed) return file.packed->fetches_pack ? 1 : 0;
  return file.chunks.size();
}

const PlannedChunk& fetched_object(const RestorePlan& plan, const PlannedFile& file, std::size_t index) {
  return file.packed ? plan.pack_of(*file.packed) : file.chunks[index];
}

std::optional<Digest> digest_of_text(const std::string& text) {
  if (!is_identifier(text)) return std::nullopt;
  Bytes bytes = from_hex(text);
  Digest digest;
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// A slice that lies wholly inside a pack no larger than a chunk, of a file that has bytes
// and no chunks of its own; anything else is refused before restore writes. A slice of the
// pack the file before it named shares that pack's record; any other begins a run.
PlannedSlice plan_slice(const Json& packed, const PlannedFile& file, std::vector<PlannedChunk>& packs) {
  if (!packed.is_object()) refuse_manifest();
  PlannedChunk pack{text_member(packed, "id"), integer_member(packed, "bytes"), recorded_peers(packed)};
  const std::int64_t offset = integer_member(packed, "offset");
  bool sound = is_identifier(pack.id) && pack.bytes >= 1 && pack.bytes <= CHUNK_SIZE &&
               file.chunks.empty() && file.bytes >= 1 && offset >= 0 &&
               file.bytes <= pack.bytes - offset;
  if (!sound) refuse_manifest();
  const bool same_pack = !packs.empty() && packs.back().id == pack.id && packs.back().bytes == pack.bytes;
  if (!same_pack) packs.push_back(std::move(pack));
  return {static_cast<std::uint32_t>(packs.size() - 1), !same_pack, offset};
}

PlannedFile plan_file(const Json& entry, std::string relative, std::vector<PlannedChunk>& packs) {
  PlannedFile file{std::move(relative),
                   integer_member(entry, "bytes"),
                   digest_of_text(text_member(entry, "sha256")),
                   integer_member(entry, "mtime_ns"),
                   {},
                   {}};
  for (const Json& chunk : array_member(entry, "chunks")) {
    file.chunks.push_back({text_member(chunk, "id"), integer_member(chunk, "bytes"), recorded_peers(chunk)});
  }
  if (auto packed = entry.find("packed"); packed != entry.end()) {
    file.packed = plan_slice(*packed, file, packs);
  }
  return file;
}

// Paths that name one file once case is folded, told apart by a 128-bit digest of the folded
// path: a home folder's hundreds of thousands of paths held as text would cost the restore
// tens of megabytes, and two paths sharing a digest by chance is beyond any real count.
class FoldedPaths {
 public:
  void add(const std::string& path) {
    const Digest digest = sha256(case_fold(path));
    Folded folded;
    std::copy_n(digest.begin(), folded.size(), folded.begin());
    folded_.push_back(folded);
  }

  void refuse_duplicates() {
    std::sort(folded_.begin(), folded_.end());
    if (std::adjacent_find(folded_.begin(), folded_.end()) != folded_.end()) {
      throw InvalidInput("Duplicate restore path");
    }
    std::vector<Folded>().swap(folded_);
  }

 private:
  using Folded = std::array<std::uint8_t, 16>;
  std::vector<Folded> folded_;
};

// Every path and every member restore relies on is checked before anything is written, so
// a hostile or damaged manifest leaves no trace on disk. A manifest in parts is read part by
// part; only the plan is kept.
RestorePlan plan_restore(Vault& vault, const Json& manifest) {
  RestorePlan plan;
  FoldedPaths folded_paths;
  auto plan_directory = [&](const std::string& directory) {
    plan.directories.push_back(safe_relative(directory));
  };
  auto plan_entry = [&](const Json& entry) {
    const Json& path = member(entry, "path");
    std::string relative = safe_path(path).generic_string();
    folded_paths.add(path.get_ref<const std::string&>());
    plan.files.push_back(plan_file(entry, std::move(relative), plan.packs));
  };
  for_each_entry(vault, manifest, {plan_directory, plan_entry});
  folded_paths.refuse_duplicates();
  plan.total_bytes = integer_member(manifest, "total_bytes");
  return plan;
}

// A private folder beside the destination, opened once and worked on only through that
// handle, so a rename or link swapped in at its name cannot redirect the restore. It is
// removed on every way out unless it has become the destination itself.
class StagingFolder {
 public:
  explicit StagingFolder(const Folder& parent)
      : parent_(parent), name_(std::string(STAGING_PREFIX) + random_hex(16)) {
    parent_.create_folder(name_, 0700);
    try {
      folder_ = parent_.open_folder(name_);
    } catch (...) {
      remove_name_quietly();
      throw;
    }
    // Between creating and opening, the name could have been given to someone else's folder.
    if (!folder_.owned_by_current_user()) refuse_replaced();
    // Taken once, while the name is fresh: a handle's own status after its folder is renamed
    // is not to be relied on (Wine reports volume serial 0 for it), and the identity of the
    // folder does not change with its name.
    identity_ = folder_.status();
  }
  ~StagingFolder() {
    if (published_) return;
    try {
      folder_.remove_contents();
      if (still_named()) parent_.remove_empty_folder(name_);
    } catch (...) {
      // Best effort on the way out; the restore's own outcome is what the caller sees.
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const Folder& folder() const { return folder_; }

  // One atomic rename: a destination exists only once everything in it is verified, so no
  // crash or kill can leave a partial restore that looks complete. The name must still lead
  // to the folder that was rebuilt and verified, before the rename and after it.
  void publish_as(const std::string& destination_name) {
    if (!still_named()) refuse_replaced();
    parent_.rename_without_replacing(name_, destination_name);
    if (!names_staging(destination_name)) refuse_replaced();
    published_ = true;
    parent_.sync();
  }

 private:
  [[noreturn]] static void refuse_replaced() {
    throw StateError("Staging folder was replaced during the restore; retry into a new folder");
  }

  bool still_named() const { return names_staging(name_); }

  // Whether the entry at name in the parent is this staging folder itself, not a folder or
  // link swapped in there.
  bool names_staging(const std::string& name) const {
    std::optional<FileStatus> named = parent_.child_status(name);
    return named && named->type == EntryType::directory && same_object(*named, identity_);
  }

  void remove_name_quietly() const {
    try {
      parent_.remove_empty_folder(name_);
    } catch (...) {
    }
  }

  const Folder& parent_;
  std::string name_;
  Folder folder_;
  FileStatus identity_;
  bool published_ = false;
};

// The plan's chunks and packs, fetched a window ahead of the one being written and handed out
// strictly in plan order; each fetch asks the peers its entry records first. The window is bounded
// by count and by the byte budget, which keeps counting a plaintext until it is written.
class FetchAhead {
 public:
  FetchAhead(Overlap& overlap, const RestorePlan& plan) : overlap_(overlap), plan_(plan) {}

  Fetched next() {
    top_up();
    Fetched fetched = ahead_.front().get();
    ahead_.pop_front();
    top_up();
    return fetched;
  }

 private:
  void top_up() {
    while (file_ < plan_.files.size()) {
      const PlannedFile& file = plan_.files[file_];
      if (chunk_ == fetch_count(file)) {
        file_ += 1;
        chunk_ = 0;
        continue;
      }
      const PlannedChunk& chunk = fetched_object(plan_, file, chunk_);
      std::size_t expected = stored_size(chunk.bytes);
      if (!overlap_.may_fetch_ahead(ahead_.size(), expected)) return;
      ahead_.push_back(overlap_.fetch("objects", chunk.id, std::string(CHUNK_CONTEXT), expected, chunk.peers));
      chunk_ += 1;
    }
  }

  Overlap& overlap_;
  const RestorePlan& plan_;
  std::deque<std::future<Fetched>> ahead_;
  std::size_t file_ = 0;
  std::size_t chunk_ = 0;
};

// Written files wait for stable storage on threads of their own while the next files are
// written. Each is checked only after its sync, as before, and the outcomes are taken in
// file order, so a failure is the one a file-by-file restore would have met first. Files
// not yet settled when the restore ends are closed unchecked (they are removed with the
// staging folder).
class SettlingFiles {
 public:
  SettlingFiles() {
    for (std::size_t i = 0; i < SETTLING_THREADS; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SettlingFiles() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      queue_.clear();
    }
    queued_.notify_all();
  }
  SettlingFiles(const SettlingFiles&) = delete;
  SettlingFiles& operator=(const SettlingFiles&) = delete;

  // Takes a file whose data is written; when too many wait, first settles the oldest.
  void add(File file, const PlannedFile& planned, std::int64_t bytes_written, Digest sha256) {
    while (pending_.size() >= FILES_SETTLING) settle_oldest();
    std::packaged_task<void()> task([file = std::move(file), &planned, bytes_written, sha256]() mutable {
      settle(file, planned, bytes_written, sha256);
    });
    pending_.push_back(task.get_future());
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    queued_.notify_one();
  }

  // Settles every file taken; throws the first failure in file order.
  void settle_all() {
    while (!pending_.empty()) settle_oldest();
  }

  std::int64_t settled() const { return settled_; }

 private:
  static constexpr std::size_t SETTLING_THREADS = 4;
  static constexpr std::size_t FILES_SETTLING = 2 * SETTLING_THREADS;

  // The digest is trusted only for bytes that reached stable storage.
  static void settle(File& file, const PlannedFile& planned, std::int64_t bytes_written, const Digest& sha256) {
    file.sync();
    if (bytes_written != planned.bytes || sha256 != planned.sha256) {
      throw InvalidInput("Restored file failed integrity verification");
    }
    set_file_times(file, planned.mtime_ns);
    file.close();
  }

  // A failure ends the restore: what was written after that file no longer matters.
  void settle_oldest() {
    std::future<void> oldest = std::move(pending_.front());
    pending_.pop_front();
    try {
      oldest.get();
    } catch (...) {
      pending_.clear();
      throw;
    }
    settled_ += 1;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      std::packaged_task<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::deque<std::future<void>> pending_;
  std::int64_t settled_ = 0;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::packaged_task<void()>> queue_;
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

class RestoreRun {
 public:
  RestoreRun(const RestorePlan& plan, FetchAhead& chunks, const Folder& staging, Progress* progress,
             std::stop_token stop)
      : plan_(plan), chunks_(chunks), staging_(staging), progress_(progress), stop_(std::move(stop)) {}

  // Every file of the plan, in order; returns the bytes restored.
  std::int64_t restore_files() {
    // Files still waiting to settle when a stop comes are dropped.
    earlier_failures_first(
        [&] {
          for (const PlannedFile& planned : plan_.files) write_file(planned);
          settling_.settle_all();
        },
        [&] { settling_.settle_all(); });
    report();
    return bytes_done_;
  }

 private:
  void write_file(const PlannedFile& planned) {
    const fs::path relative = path_of_utf8(planned.relative);
    File file = folder_for(relative.parent_path()).create_file(relative.filename().string(), 0600);
    Sha256 digest;
    std::int64_t bytes_written = 0;
    auto write = [&](BytesView bytes) {
      file.write_all(bytes);
      digest.update(bytes);
      bytes_written += static_cast<std::int64_t>(bytes.size());
      bytes_done_ += static_cast<std::int64_t>(bytes.size());
      report();
    };
    if (planned.packed) write(slice_of(*planned.packed, planned.bytes));
    for (const PlannedChunk& chunk : planned.chunks) {
      throw_if_stopped(stop_);
      Fetched fetched = chunks_.next();
      check_length(fetched.plaintext, chunk);
      write(fetched.plaintext);
    }
    settling_.add(std::move(file), planned, bytes_written, digest.finish());
  }

  static void check_length(const Bytes& plaintext, const PlannedChunk& chunk) {
    if (static_cast<std::int64_t>(plaintext.size()) != chunk.bytes) {
      throw InvalidInput("Chunk length mismatch");
    }
  }

  // The file's bytes in the pack it begins a run of, or in the pack the run before it
  // fetched; the plan has checked that the slice lies inside the length it names.
  BytesView slice_of(const PlannedSlice& slice, std::int64_t bytes) {
    if (slice.fetches_pack) {
      throw_if_stopped(stop_);
      pack_.reset();  // its share of the budget goes back before the next is waited for
      pack_ = chunks_.next();
    }
    check_length(pack_->plaintext, plan_.pack_of(slice));
    return BytesView(pack_->plaintext)
        .substr(static_cast<std::size_t>(slice.offset), static_cast<std::size_t>(bytes));
  }

  // Files of one folder follow each other in a manifest, so the last folder opened is
  // usually the one the next file needs.
  const Folder& folder_for(const fs::path& relative) {
    if (relative != open_relative_ || !open_folder_.is_open()) {
      open_folder_ = staging_.open_or_create_folders(relative);
      open_relative_ = relative;
    }
    return open_folder_;
  }

  void report() {
    if (progress_) progress_->advance(settling_.settled(), bytes_done_);
  }

  const RestorePlan& plan_;
  FetchAhead& chunks_;
  const Folder& staging_;
  Progress* progress_;
  std::stop_token stop_;
  Folder open_folder_;
  fs::path open_relative_;
  std::int64_t bytes_done_ = 0;
  std::optional<Fetched> pack_;  // the last pack fetched, for the rest of its run
  SettlingFiles settling_;
};

}  // namespace

Json Vault::restore(std::string_view snapshot_id, const fs::path& destination, Progress* progress,
                    std::stop_token stop) {
  Json manifest = this->manifest(snapshot_id);
  fs::path target = absolute_path(destination);
  if (status_without_following(target)) {
    throw AlreadyExists("Restore into a new folder to protect existing files");
  }
  RestorePlan plan = plan_restore(*this, manifest);
  ProgressScope progress_scope(progress);
  if (progress) progress->start(static_cast<std::int64_t>(plan.files.size()), plan.total_bytes);

  create_private_folders(target.parent_path());
  Folder parent = Folder::open(target.parent_path());
  StagingFolder staging(parent);
  for (const fs::path& directory : plan.directories) {
    staging.folder().open_or_create_folders(directory);
  }
  Overlap overlap(*this, stop);
  FetchAhead chunks(overlap, plan);
  RestoreRun run(plan, chunks, staging.folder(), progress, std::move(stop));
  std::int64_t restored = run.restore_files();
  if (restored != plan.total_bytes) throw InvalidInput("Snapshot size mismatch");

  staging.publish_as(target.filename().string());
  return Json{{"files", plan.files.size()}, {"bytes", restored}, {"destination", target.string()}};
}

}  // namespace zelvo
