// A snapshot's manifest is one object while its encrypted form fits MAX_OBJECT: version 1,
// exactly as it always was, or version 3, the same with small files packed into shared chunks
// (an entry with "packed": {"id", "bytes", "offset", "peers"} says where its bytes lie), so that
// a reader that knows only version 1 refuses it rather than restore those files empty. A larger one is stored as a root manifest under the snapshot id
// (kind "snapshots", version 2) that names its parts in order; each part is an object of kind
// "objects" holding a run of the file entries and directories, encrypted with associated data
// that binds it to the snapshot id and its position, so a part cannot be moved to another
// snapshot or place. Readers see the files and directories of both forms in backup order.
//
// Root manifest (canonical JSON like every manifest): "version" 2, "id", "created",
// "retention_days", "copies_required", "total_bytes", "file_count", "directory_count", and
// "parts": an array of {"id", "bytes" (plaintext length), "files", "directories" (how many of
// each it holds), "peers"}. A part's plaintext: {"directories": [...], "files": [...]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"

namespace zelvo {

class Vault;

inline constexpr int ROOT_MANIFEST_VERSION = 2;

// "manifest-part/v1/" + snapshot id + "/" + position (decimal, from 0).
std::string manifest_part_context(std::string_view snapshot_id, std::size_t position);

// Gathers a backup's directories and finished file entries in backup order and turns them into
// the manifest to store. While the single form may still fit it keeps their canonical text
// (at most MAX_OBJECT bytes of it); once it cannot, it encrypts each full part and hands it to
// `place` as it fills, so it never holds more than one part's text and the parts in flight.
class ManifestWriter {
 public:
  // Places an object of kind "objects" (a part) and yields the peers that took it.
  using Place = std::function<std::future<std::vector<std::string>>(const std::string& object_id,
                                                                    std::shared_ptr<const Bytes> payload)>;

  ManifestWriter(Vault& vault, std::string snapshot_id, Place place);
  ~ManifestWriter();

  void add_directory(const std::string& path);
  void add_file(const Json& entry);

  // Waits for the parts being placed (their failures pass on) and returns the manifest to
  // store under the snapshot id: version 1 (3 when an entry is packed) with every file and
  // directory when its encrypted canonical form fits MAX_OBJECT, else the root. header holds "created", "retention_days",
  // "copies_required" and "total_bytes"; the writer adds the rest.
  Json finish(const Json& header);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The entries of a checked manifest of either form: every directory, then every file entry,
// in backup order. Parts are fetched one at a time and read entry by entry, so no more than one
// part's text is held (PeerError as for any object when no authentic copy is found;
// InvalidInput "Unsupported or mismatched snapshot" for a part that does not hold what its root
// says). Entries of a part are visited before the part is known to be whole: act on them only
// once the walk returns. A visitor left empty is skipped.
struct EntryVisitors {
  std::function<void(const std::string& directory)> directory;
  std::function<void(const Json& entry)> file;
};
void for_each_entry(Vault& vault, const Json& manifest, const EntryVisitors& visit);
void for_each_directory(Vault& vault, const Json& manifest, const std::function<void(const std::string&)>& visit);
void for_each_file(Vault& vault, const Json& manifest, const std::function<void(const Json& entry)>& visit);

// The peers that a manifest's record of an object (a chunk, a pack, a part) says took it: the
// texts of its "peers" array. It only steers where a fetch asks first, so anything else there
// counts as no record.
std::vector<std::string> recorded_peers(const Json& record);

// How many files a checked manifest of either form lists, without fetching anything.
std::int64_t file_count(const Json& manifest);
// The objects of kind "objects" that a manifest of either form names besides chunks: its
// parts, with their contexts, in order; empty for a version 1 manifest.
struct PartRef {
  std::string id;
  std::string context;
  std::int64_t bytes = 0;
};
std::vector<PartRef> manifest_parts(const Json& manifest);

}  // namespace zelvo
