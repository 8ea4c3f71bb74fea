#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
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
#include "vault/overlap.h"
#include "vault/vault.h"

namespace zelvo {

namespace {

constexpr int RETENTION_DAYS = 30;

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

std::int64_t existing_usage(Vault& vault) {
  std::int64_t usage = 0;
  for (const Json& manifest : vault.snapshots(true)) usage += recorded_total(manifest);
  return usage;
}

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
        usage_(usage),
        allowance_(vault.contribution() / COPIES),
        progress_(progress),
        stop_(stop),
        overlap_(vault, std::move(stop)),
        snapshot_id_(random_hex(32)) {}

  void add_folder(int number, const fs::path& folder) {
    fs::path absolute = absolute_path(folder);
    check_selected_folder(absolute);
    std::error_code error;
    fs::path resolved = fs::canonical(absolute, error);
    if (error) throw IoError(error.message());
    std::string label = std::to_string(number) + "-" + resolved.filename().string();
    check_manifest_path(label);
    directories_.push_back(label);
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

  void store_manifest(Bytes payload) {
    throw_if_stopped(stop_);
    overlap_.place("snapshots", snapshot_id_, std::make_shared<const Bytes>(std::move(payload)))
        .get();
  }

  // Called once, after the last file was stored.
  Json assemble_manifest() {
    return Json{{"version", 1},
                {"id", snapshot_id_},
                {"created", now_timestamp()},
                {"retention_days", RETENTION_DAYS},
                {"copies_required", COPIES},
                {"files", std::move(files_)},
                {"directories", std::move(directories_)},
                {"total_bytes", total_bytes_}};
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
          pending.push_back({folder.path / *name, folder.manifest_path + "/" + *name});
        }
      }
    }
  }

  // Handles the entries in code-point order (byte order of UTF-8); returns the subfolders.
  std::set<std::string> handle_entries(const Folder& folder, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::set<std::string> subfolders;
    for (const std::string& name : names) {
      if (handle_entry(folder.path / name, folder.manifest_path + "/" + name)) {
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
      directories_.push_back(manifest_path);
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
    // Recorded as nanoseconds in 64 bits; a time outside that range would restore as another date.
    if (!listed.mtime_in_range) {
      throw InvalidInput("File time lies outside 1678 to 2262 and cannot be recorded: " +
                         displayable(path));
    }
    if (usage_ + total_bytes_ + listed.size > allowance_) {
      // A new profile has no allocation yet: the cause is a setting, not the versions kept.
      if (allowance_ == 0) throw PeerError("Set a storage contribution before the first backup");
      throw PeerError("Backup allowance exceeded; older versions also count");
    }
    File file = open_without_following(path);
    if (!file.is_open() || !same_file(status_of_open(file), listed)) {
      throw StateError("File changed before it could be read");
    }
    // The entry takes its place now so that placements can fill in their chunks; a file
    // that fails its checks fails the whole backup, entry and all.
    std::size_t file_index = files_.size();
    files_.push_back(Json{{"path", manifest_path},
                          {"bytes", 0},
                          {"sha256", ""},
                          {"mtime_ns", listed.mtime_ns},
                          {"chunks", Json::array()}});
    Sha256 digest;
    std::int64_t bytes_read = 0;
    while (true) {
      throw_if_stopped(stop_);
      BytesView block = read_chunk(file, path);
      if (block.empty()) break;
      bytes_read += static_cast<std::int64_t>(block.size());
      // A file that grows past its listed size is torn whatever comes next: stop reading.
      if (bytes_read > listed.size) throw_changed_during_backup();
      digest.update(block);
      start_chunk(file_index, block);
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
    files_[file_index]["bytes"] = bytes_read;
    files_[file_index]["sha256"] = digest.finish_hex();
    in_flight_.push_back({std::nullopt, file_index, 0});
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
  void start_chunk(std::size_t file_index, BytesView block) {
    while (chunks_in_flight_ >= overlap_.chunk_window()) collect_oldest();
    auto payload = std::make_shared<const Bytes>(vault_.encrypt(block, CHUNK_CONTEXT));
    std::string object_id = sha256_hex(*payload);
    Json& chunks = files_[file_index]["chunks"];
    std::size_t chunk_index = chunks.size();
    chunks.push_back(Json{{"id", object_id}, {"bytes", block.size()}, {"peers", Json::array()}});
    in_flight_.push_back({overlap_.place("objects", object_id, payload), file_index, chunk_index});
    chunks_in_flight_ += 1;
  }

  // Files count once all their chunks are stored; bytes count as they are read, at most a
  // window of chunks ahead of the placements.
  void collect_oldest() {
    throw_if_stopped(stop_);
    InFlight oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (!oldest.holders) {
      files_done_ += 1;
    } else {
      chunks_in_flight_ -= 1;
      std::vector<std::string> holders;
      try {
        holders = oldest.holders->get();
      } catch (...) {
        placement_failed_ = true;
        throw;
      }
      files_[oldest.file]["chunks"][oldest.chunk]["peers"] = std::move(holders);
    }
    report();
  }

  void report() {
    if (progress_) progress_->advance(files_done_, bytes_read_);
  }

  Vault& vault_;
  std::int64_t usage_;
  std::int64_t allowance_;
  Progress* progress_;
  std::stop_token stop_;
  Overlap overlap_;
  std::string snapshot_id_;
  Json files_ = Json::array();
  Json directories_ = Json::array();
  std::int64_t total_bytes_ = 0;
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
  BackupRun run(*this, existing_usage(*this), progress, std::move(stop));
  if (progress) announce_totals(folders, *progress);
  earlier_failures_first(
      [&] {
        for (std::size_t i = 0; i < folders.size(); ++i) {
          run.add_folder(static_cast<int>(i + 1), folders[i]);
        }
        run.finish_placements();
      },
      [&] { run.rethrow_earlier_placement_failure(); });
  Json manifest = run.assemble_manifest();
  Bytes payload = encrypt(encode(manifest), manifest_context(run.snapshot_id()));
  if (static_cast<std::int64_t>(payload.size()) > MAX_OBJECT) {
    throw InvalidInput("Snapshot catalogue exceeds this prototype's size limit");
  }
  run.store_manifest(std::move(payload));
  return run.result(std::move(manifest));
}

}  // namespace zelvo
