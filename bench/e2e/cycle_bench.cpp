// End-to-end benchmark of the backup cycle on this machine. It backs up, verifies and
// restores the reference data set through the real binary against five storage peers on
// loopback, measures the design's floor for the same data in the same run, and times the
// tools a user would otherwise pick (restic and borg, three local repositories each).
//
// usage: zelvo_cycle_bench [--only-zelvo] [--rounds N] WORK_DIR
//   --only-zelvo  skips the other tools (the floor is still measured)
//   --rounds N    rounds of floor and system runs, reported as medians (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_arguments.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/memory.h"
#include "tool_runs.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace zelvo;
using namespace zelvo::bench;

namespace {

// Generates the reference data set once; a marker beside it says the generation finished.
void ensure_dataset(const fs::path& dataset) {
  fs::path marker = dataset.parent_path() / "dataset.complete";
  if (fs::exists(marker)) return;
  fs::remove_all(dataset);
  std::string script = std::string(ZELVO_SOURCE_DIR) + "/../shared/bench/gen_dataset.py";
  must_run({"python3", script, dataset.string()}, dataset.parent_path() / "dataset.txt");
  File(create_exclusive(marker)).close();
}

// What a peer must do to hold one object: digest check, temporary, fsync, rename, folder sync.
void store_like_a_peer(const fs::path& folder, const std::string& id, BytesView object) {
  (void)sha256_hex(object);
  fs::path final_path = folder / id;
  fs::path pending = folder / (id + ".pending");
  File file = create_exclusive(pending);
  file.write_all(object);
  file.sync();
  file.close();
  publish_rename(pending, final_path);
}

// The design's floor on this machine for the data set: the unavoidable cryptography and
// durable writes, with no network, no protocol and no process boundaries. Each phase is
// measured right before the system's own run of it, so both meet the disk in the same state.
class Floor {
 public:
  Floor(const fs::path& dataset, const fs::path& root) : dataset_(dataset), root_(root), key_(random_bytes(32)) {
    for (int c = 0; c < COPIES; ++c) {
      copies_.push_back(root / ("copy-" + std::to_string(c)));
      fs::create_directories(copies_.back());
    }
  }

  // Every chunk encrypted, stored three times the way a peer must, and read back.
  double backup() {
    auto started = Clock::now();
    for (const fs::path& path : files_of(dataset_)) {
      File in = open_for_reading(path);
      Sha256 file_digest;
      std::vector<std::string> chunks;
      for (;;) {
        Bytes block = in.read_up_to(CHUNK_SIZE);
        if (block.empty()) break;
        file_digest.update(block);
        Bytes nonce = random_bytes(GCM_NONCE_BYTES);
        Bytes object = nonce + aes_gcm_seal(key_, nonce, block, CHUNK_CONTEXT);
        std::string id = sha256_hex(object);
        for (const fs::path& copy : copies_) {
          store_like_a_peer(copy, id, object);
          (void)sha256_hex(read_file(copy / id));  // the read-back
        }
        chunks.push_back(id);
      }
      (void)file_digest.finish_hex();
      chunks_.push_back(std::move(chunks));
    }
    return seconds_since(started);
  }

  // Every copy read, its digest checked and decrypted.
  double verify() const {
    auto started = Clock::now();
    for (const auto& chunks : chunks_)
      for (const std::string& id : chunks)
        for (const fs::path& copy : copies_) (void)open_chunk(copy / id);
    return seconds_since(started);
  }

  // One read, one decryption and two digests per chunk, and one fsynced write per file.
  double restore() const {
    fs::path out_root = root_ / "restored";
    fs::create_directories(out_root);
    auto started = Clock::now();
    int n = 0;
    for (const auto& chunks : chunks_) {
      File out = create_exclusive(out_root / std::to_string(n++));
      Sha256 file_digest;
      for (const std::string& id : chunks) {
        Bytes plain = open_chunk(copies_[0] / id);
        file_digest.update(plain);
        out.write_all(plain);
      }
      out.sync();
      out.close();
      (void)file_digest.finish_hex();
    }
    return seconds_since(started);
  }

 private:
  Bytes open_chunk(const fs::path& file) const {
    Bytes object = read_file(file);
    (void)sha256_hex(object);
    BytesView view(object);
    return aes_gcm_open(key_, view.substr(0, GCM_NONCE_BYTES), view.substr(GCM_NONCE_BYTES), CHUNK_CONTEXT);
  }

  fs::path dataset_;
  fs::path root_;
  Bytes key_;
  std::vector<fs::path> copies_;
  std::vector<std::vector<std::string>> chunks_;  // ids of each file's chunks
};

// A folder holding one file of random bytes, written a chunk at a time.
fs::path folder_with_one_file(const fs::path& folder, std::int64_t bytes) {
  fs::create_directories(folder);
  File file = create_exclusive(folder / "data.bin");
  for (std::int64_t written = 0; written < bytes; written += CHUNK_SIZE) {
    file.write_all(random_bytes(static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_SIZE, bytes - written))));
  }
  file.close();
  return folder;
}

struct ToolRuns {
  double backup = 0, restore = 0;
};

// Three repositories, as the system keeps three copies; the restore reads the first.
ToolRuns time_restic(const fs::path& dataset, const fs::path& root) {
  ToolRuns runs;
  Restic restic(root);
  for (int r = 0; r < COPIES; ++r) {
    restic.init(r);
    runs.backup += restic.backup(r, dataset).seconds;
  }
  runs.restore = restic.restore_latest(0, root / "restored").seconds;
  return runs;
}

ToolRuns time_borg(const fs::path& dataset, const fs::path& root) {
  ToolRuns runs;
  Borg borg(root);
  for (int r = 0; r < COPIES; ++r) {
    borg.init(r);
    runs.backup += borg.create(r, "snap", dataset).seconds;
  }
  runs.restore = borg.extract(0, "snap", root / "restored").seconds;
  return runs;
}

void row(const char* what, double mib, double seconds, double floor_seconds) {
  if (floor_seconds > 0)
    std::printf("| %-28s | %8.1f | %8.2f | %6.2f |\n", what, mib / seconds, seconds, floor_seconds / seconds);
  else
    std::printf("| %-28s | %8.1f | %8.2f | %6s |\n", what, mib / seconds, seconds, "-");
}

// One round: each floor phase is measured right before the system's own run of it.
struct Round {
  double floor_backup = 0, floor_verify = 0, floor_restore = 0;
  Run backup, verify, restore;
};

Round run_round(const fs::path& dataset, const fs::path& folder) {
  Floor floor(dataset, folder / "floor");
  Peers peers(folder / "peers");
  fs::path kit = folder / "kit.json";
  peers.write_kit(kit, 3 * GiB);
  Environment zelvo = zelvo_environment(folder / "cache");
  Round round;
  round.floor_backup = floor.backup();
  round.backup = must_run({ZELVO_BINARY, "backup", "--kit", kit.string(), dataset.string()}, folder / "manifest.json",
                          zelvo);
  std::string id = parse_json(read_file(folder / "manifest.json"))["id"].get<std::string>();
  round.floor_verify = floor.verify();
  round.verify = must_run({ZELVO_BINARY, "verify", "--kit", kit.string(), id}, folder / "verify.json", zelvo);
  round.floor_restore = floor.restore();
  round.restore = must_run({ZELVO_BINARY, "restore", "--kit", kit.string(), id, (folder / "restored").string()},
                           folder / "restore.json", zelvo);
  return round;
}

// Memory must not grow with the size of a file: a bounded window of chunks is held, in a
// backup and in a restore alike.
struct OneFilePeaks {
  std::int64_t bytes;
  long backup_kib;
  long restore_kib;
};

std::vector<OneFilePeaks> one_file_peaks(const fs::path& folder) {
  Peers peers(folder / "peers");
  fs::path kit = folder / "kit.json";
  peers.write_kit(kit, 3 * GiB);
  Environment zelvo = zelvo_environment(folder / "cache");
  std::vector<OneFilePeaks> peaks;
  for (std::int64_t bytes : {MiB, 256 * MiB}) {
    std::string name = "one-file-" + std::to_string(bytes);
    fs::path data = folder_with_one_file(folder / name, bytes);
    Run backup = must_run({ZELVO_BINARY, "backup", "--kit", kit.string(), data.string()}, folder / "one-file.json",
                          zelvo);
    std::string id = parse_json(read_file(folder / "one-file.json"))["id"].get<std::string>();
    Run restore = must_run({ZELVO_BINARY, "restore", "--kit", kit.string(), id, (folder / (name + "-restored")).string()},
                           folder / "one-file-restore.json", zelvo);
    peaks.push_back({bytes, backup.peak_rss_kib, restore.peak_rss_kib});
  }
  return peaks;
}

template <typename Value>
Value median_of(const std::vector<Round>& rounds, const std::function<Value(const Round&)>& value) {
  std::vector<Value> values;
  for (const Round& round : rounds) values.push_back(value(round));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median round's time, and the median of the rounds' ratios to their own floor.
void zelvo_row(const char* what, double mib, const std::vector<Round>& rounds,
               double Round::*floor_seconds, Run Round::*measured) {
  double seconds = median_of<double>(rounds, [&](const Round& r) { return (r.*measured).seconds; });
  double ratio = median_of<double>(rounds, [&](const Round& r) { return r.*floor_seconds / (r.*measured).seconds; });
  std::printf("| %-28s | %8.1f | %8.2f | %6.2f |", what, mib / seconds, seconds, ratio);
  for (const Round& round : rounds) std::printf(" %.2f", round.*floor_seconds / (round.*measured).seconds);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  serve_as_measuring_helper(argc, argv);
  // The peers here stand in for agents, which run the system's own binary.
  keep_freed_buffers_for_reuse();
  std::optional<BenchArguments> arguments = parse_bench_arguments(argc, argv, {"--only-zelvo"});
  if (!arguments) {
    std::fprintf(stderr, "usage: zelvo_cycle_bench [--only-zelvo] [--rounds N] WORK_DIR\n");
    return 2;
  }
  fs::create_directories(arguments->work);
  fs::path dataset = arguments->work / "dataset";
  ensure_dataset(dataset);
  fs::path run = arguments->work / "run";
  fs::remove_all(run);
  fs::create_directories(run);
  const double mib = static_cast<double>(tree_bytes(dataset)) / MiB;

  // Nothing is removed until every measurement is done: on a file system without a journal,
  // files created soon after many deletions cost far more, which would tilt the comparison
  // against whatever runs after a removal.
  std::vector<Round> rounds;
  for (int r = 0; r < arguments->rounds; ++r) rounds.push_back(run_round(dataset, run / ("round-" + std::to_string(r))));
  auto peaks = one_file_peaks(run / "one-file");

  std::printf("\nEnd-to-end cycle, %.0f MiB data set, five peers on loopback, median of %d rounds\n\n", mib,
              arguments->rounds);
  std::printf("| %-28s | %8s | %8s | %6s | by round\n", "operation", "MiB/s", "seconds", "floor");
  std::printf("|%s|%s|%s|%s|\n", std::string(30, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(8, '-').c_str());
  double floor_backup = median_of<double>(rounds, [](const Round& r) { return r.floor_backup; });
  double floor_verify = median_of<double>(rounds, [](const Round& r) { return r.floor_verify; });
  double floor_restore = median_of<double>(rounds, [](const Round& r) { return r.floor_restore; });
  row("floor: backup (3 copies)", mib, floor_backup, 0);
  row("floor: verify (3 copies)", mib, floor_verify, 0);
  row("floor: restore", mib, floor_restore, 0);
  zelvo_row("zelvo backup", mib, rounds, &Round::floor_backup, &Round::backup);
  zelvo_row("zelvo verify", mib, rounds, &Round::floor_verify, &Round::verify);
  zelvo_row("zelvo restore", mib, rounds, &Round::floor_restore, &Round::restore);
  if (!arguments->has("--only-zelvo") && have("restic")) {
    ToolRuns restic = time_restic(dataset, run / "restic");
    row("restic backup (3 repos)", mib, restic.backup, floor_backup);
    row("restic restore", mib, restic.restore, floor_restore);
  }
  if (!arguments->has("--only-zelvo") && have("borg")) {
    ToolRuns borg = time_borg(dataset, run / "borg");
    row("borg backup (3 repos)", mib, borg.backup, floor_backup);
    row("borg restore", mib, borg.restore, floor_restore);
  }
  std::printf("\nfloor column: floor time / measured time (1.00 = at the floor); the system's rows give the\n"
              "median of each round's ratio to its own floor, restic and borg the ratio to the median floor\n");
  auto peak = [&](Run Round::*measured) {
    return median_of<long>(rounds, [&](const Round& r) { return (r.*measured).peak_rss_kib; });
  };
  std::printf("peak resident memory: backup %ld KiB, verify %ld KiB, restore %ld KiB\n",
              peak(&Round::backup), peak(&Round::verify), peak(&Round::restore));
  for (const OneFilePeaks& one : peaks)
    std::printf("peak resident memory, one %lld MiB file: backup %ld KiB, restore %ld KiB\n",
                static_cast<long long>(one.bytes / MiB), one.backup_kib, one.restore_kib);
  fs::remove_all(run);
  return 0;
}
