#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "vault/manifest.h"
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
  const Json& value = member(object, name);
  bool fits = value.is_number_integer() &&
              !(value.is_number_unsigned() &&
                value.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) refuse_manifest();
  return value.get<std::int64_t>();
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
};

struct PlannedFile {
  fs::path relative;
  std::int64_t bytes;
  std::string sha256;
  std::int64_t mtime_ns;
  std::vector<PlannedChunk> chunks;
};

struct RestorePlan {
  std::vector<fs::path> directories;
  std::vector<PlannedFile> files;
  std::int64_t total_bytes;
};

PlannedFile plan_file(const Json& entry, fs::path relative) {
  PlannedFile file{std::move(relative),
                   integer_member(entry, "bytes"),
                   text_member(entry, "sha256"),
                   integer_member(entry, "mtime_ns"),
                   {}};
  for (const Json& chunk : array_member(entry, "chunks")) {
    file.chunks.push_back({text_member(chunk, "id"), integer_member(chunk, "bytes")});
  }
  return file;
}

// Every path and every member restore relies on is checked before anything is written, so
// a hostile or damaged manifest leaves no trace on disk.
RestorePlan plan_restore(const Json& manifest) {
  RestorePlan plan;
  for (const Json& directory : array_member(manifest, "directories")) {
    plan.directories.push_back(safe_path(directory));
  }
  std::set<std::string> folded_paths;
  for (const Json& entry : array_member(manifest, "files")) {
    const Json& path = member(entry, "path");
    fs::path relative = safe_path(path);
    if (!folded_paths.insert(case_fold(path.get_ref<const std::string&>())).second) {
      throw InvalidInput("Duplicate restore path");
    }
    plan.files.push_back(plan_file(entry, std::move(relative)));
  }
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
    std::optional<FileStatus> published = parent_.child_status(destination_name);
    if (!published || !same_object(*published, folder_.status())) refuse_replaced();
    published_ = true;
    parent_.sync();
  }

 private:
  [[noreturn]] static void refuse_replaced() {
    throw StateError("Staging folder was replaced during the restore; retry into a new folder");
  }

  bool still_named() const {
    std::optional<FileStatus> named = parent_.child_status(name_);
    return named && named->type == EntryType::directory && same_object(*named, folder_.status());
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
  bool published_ = false;
};

// The plan's chunks, fetched a window ahead of the one being written and handed out
// strictly in plan order; each fetch walks the peers in vault order.
class FetchAhead {
 public:
  FetchAhead(Overlap& overlap, const RestorePlan& plan) : overlap_(overlap), plan_(plan) {}

  Bytes next() {
    top_up();
    Bytes plaintext = ahead_.front().get();
    ahead_.pop_front();
    top_up();
    return plaintext;
  }

 private:
  void top_up() {
    while (ahead_.size() < overlap_.window() && file_ < plan_.files.size()) {
      const std::vector<PlannedChunk>& chunks = plan_.files[file_].chunks;
      if (chunk_ == chunks.size()) {
        file_ += 1;
        chunk_ = 0;
        continue;
      }
      const PlannedChunk& chunk = chunks[chunk_];
      ahead_.push_back(overlap_.fetch("objects", chunk.id, std::string(CHUNK_CONTEXT),
                                      stored_size(chunk.bytes)));
      chunk_ += 1;
    }
  }

  Overlap& overlap_;
  const RestorePlan& plan_;
  std::deque<std::future<Bytes>> ahead_;
  std::size_t file_ = 0;
  std::size_t chunk_ = 0;
};

class RestoreRun {
 public:
  RestoreRun(FetchAhead& chunks, const Folder& staging, Progress* progress, std::stop_token stop)
      : chunks_(chunks), staging_(staging), progress_(progress), stop_(std::move(stop)) {}

  std::int64_t restore_file(const PlannedFile& planned) {
    File file = folder_for(planned.relative.parent_path())
                    .create_file(planned.relative.filename().string(), 0600);
    Sha256 digest;
    std::int64_t bytes_written = 0;
    for (const PlannedChunk& chunk : planned.chunks) {
      throw_if_stopped(stop_);
      Bytes plaintext = chunks_.next();
      if (static_cast<std::int64_t>(plaintext.size()) != chunk.bytes) {
        throw InvalidInput("Chunk length mismatch");
      }
      file.write_all(plaintext);
      digest.update(plaintext);
      bytes_written += chunk.bytes;
      report(bytes_done_ + bytes_written);
    }
    // The digest is trusted only for bytes that reached stable storage.
    file.sync();
    if (bytes_written != planned.bytes || digest.finish_hex() != planned.sha256) {
      throw InvalidInput("Restored file failed integrity verification");
    }
    set_file_times(file, planned.mtime_ns);
    file.close();
    files_done_ += 1;
    bytes_done_ += bytes_written;
    report(bytes_done_);
    return bytes_written;
  }

 private:
  // Files of one folder follow each other in a manifest, so the last folder opened is
  // usually the one the next file needs.
  const Folder& folder_for(const fs::path& relative) {
    if (relative != open_relative_ || !open_folder_.is_open()) {
      open_folder_ = staging_.open_or_create_folders(relative);
      open_relative_ = relative;
    }
    return open_folder_;
  }

  void report(std::int64_t bytes_done) {
    if (progress_) progress_->advance(files_done_, bytes_done);
  }

  FetchAhead& chunks_;
  const Folder& staging_;
  Progress* progress_;
  std::stop_token stop_;
  Folder open_folder_;
  fs::path open_relative_;
  std::int64_t files_done_ = 0;
  std::int64_t bytes_done_ = 0;
};

}  // namespace

Json Vault::restore(std::string_view snapshot_id, const fs::path& destination, Progress* progress,
                    std::stop_token stop) {
  Json manifest = this->manifest(snapshot_id);
  fs::path target = absolute_path(destination);
  if (status_without_following(target)) {
    throw AlreadyExists("Restore into a new folder to protect existing files");
  }
  RestorePlan plan = plan_restore(manifest);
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
  RestoreRun run(chunks, staging.folder(), progress, std::move(stop));
  std::int64_t restored = 0;
  for (const PlannedFile& file : plan.files) restored += run.restore_file(file);
  if (restored != plan.total_bytes) throw InvalidInput("Snapshot size mismatch");

  staging.publish_as(target.filename().string());
  return Json{{"files", plan.files.size()}, {"bytes", restored}, {"destination", target.string()}};
}

}  // namespace zelvo
