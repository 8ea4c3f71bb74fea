// End-to-end benchmark at the scale of a home folder. A generator with a fixed seed makes a
// set of 100,000 files (about 2 GiB: mostly small, some medium, a few large; part text, part
// random) in a few thousand folders. Then, for the system's own binary against five peers on
// loopback and for restic and borg (three local repositories each, as the system keeps three
// copies), it times a first backup, a second with nothing changed, a third after 1% of the
// files changed, and a restore of the latest snapshot, each with its peak memory.
//
// Each tool gets the same set, generated anew, and its folder is removed before the next
// tool starts, so the disk holds one tool's data at a time. Generation is not timed.
//
// usage: zelvo_home_bench [--only-zelvo] [--files N] WORK_DIR
//   --only-zelvo  skips the other tools
//   --files N     a set of N files (default 100000), sizes and folders scaled to match
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

constexpr int DEFAULT_FILES = 100000;
constexpr std::uint64_t SET_SEED = 0x5eed'0000'0022;
constexpr std::uint64_t CHANGE_SEED = 0x5eed'0000'0023;
constexpr double PEAK_GOAL_MIB = 128;
constexpr double FIRST_BACKUP_GOAL_RATIO = 1.5;

// --- the command line --------------------------------------------------------------------------

struct HomeArguments {
  fs::path work;
  int files = DEFAULT_FILES;
  bool only_zelvo = false;
};

std::optional<HomeArguments> parse_home_arguments(int argc, char** argv) {
  HomeArguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--only-zelvo") {
      arguments.only_zelvo = true;
    } else if (argument == "--files" && i + 1 < argc) {
      arguments.files = std::atoi(argv[++i]);
      if (arguments.files < 1) return std::nullopt;
    } else if (arguments.work.empty() && !argument.starts_with("--")) {
      arguments.work = fs::absolute(argument);
    } else {
      return std::nullopt;
    }
  }
  if (arguments.work.empty()) return std::nullopt;
  return arguments;
}

// --- the generator -----------------------------------------------------------------------------

// SplitMix64: the same stream from a seed on every platform and standard library, which the
// standard distributions do not promise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Sizes spread evenly over orders of magnitude, as file sizes are.
  std::int64_t log_uniform(std::int64_t low, std::int64_t high) {
    double log_low = std::log(static_cast<double>(low));
    double log_high = std::log(static_cast<double>(high));
    return static_cast<std::int64_t>(std::exp(log_low + unit() * (log_high - log_low)));
  }

 private:
  std::uint64_t state_;
};

enum class Content { text, random, mixed };

struct PlannedFile {
  fs::path relative;
  std::int64_t size;
  Content content;
  std::uint64_t seed;
};

// The whole set, decided before anything is written: folders first (each after its parent).
struct HomeSet {
  std::vector<fs::path> folders;
  std::vector<PlannedFile> files;

  std::int64_t bytes() const {
    std::int64_t total = 0;
    for (const PlannedFile& file : files) total += file.size;
    return total;
  }
};

template <std::size_t N>
const char* pick(Random& random, const char* const (&names)[N]) {
  return names[random.below(N)];
}

constexpr const char* FOLDER_NAMES[] = {"Documents", "Pictures", "Music", "projects", "src",    "notes",
                                        "mail",      "archive",  "drafts", "photos",  "reports", "assets",
                                        "lib",       "config",   "2021",   "2022",    "2023",   "work",
                                        "school",    "recipes",  "travel", "misc"};
constexpr const char* TEXT_KINDS[] = {".txt", ".md", ".cpp", ".h", ".html", ".json", ".csv", ".py"};
constexpr const char* BINARY_KINDS[] = {".jpg", ".png", ".pdf", ".zip", ".bin", ".mp3", ".gz"};
constexpr const char* LARGE_KINDS[] = {".mp4", ".iso", ".tar", ".vmdk"};

// At 100,000 files: 3,333 folders; 30 large files of 16 to 48 MiB, 7,970 medium ones of 16 to
// 384 KiB, and 92,000 small ones of 200 bytes to 8 KiB, for about 2 GiB in all.
HomeSet plan_home_set(int file_count) {
  Random random(SET_SEED);
  HomeSet set;
  int folder_count = std::max(1, file_count / 30);
  set.folders.push_back({});
  for (int i = 1; i < folder_count; ++i) {
    // The first few hang off the top, like a home folder's own; the rest anywhere below.
    std::size_t parent = i < 12 ? 0 : random.below(static_cast<std::uint64_t>(i));
    set.folders.push_back(set.folders[parent] / (std::string(pick(random, FOLDER_NAMES)) + "-" + std::to_string(i)));
  }
  int large = std::max(1, file_count * 3 / 10000);
  int medium = std::min(file_count - large, file_count * 797 / 10000);
  for (int i = 0; i < file_count; ++i) {
    PlannedFile file;
    const fs::path& folder = set.folders[random.below(set.folders.size())];
    const char* kind;
    if (i < large) {
      file.size = random.log_uniform(16 * MiB, 48 * MiB);
      file.content = Content::mixed;
      kind = pick(random, LARGE_KINDS);
    } else {
      bool is_medium = i < large + medium;
      file.size = is_medium ? random.log_uniform(16 * 1024, 384 * 1024) : random.log_uniform(200, 8192);
      file.content = random.unit() < (is_medium ? 0.5 : 0.65) ? Content::text : Content::random;
      kind = file.content == Content::text ? pick(random, TEXT_KINDS) : pick(random, BINARY_KINDS);
    }
    file.relative = folder / ("file-" + std::to_string(i) + kind);
    file.seed = random.next();
    set.files.push_back(std::move(file));
  }
  return set;
}

// Words of a made-up language: text that compresses as prose does, yet differs file by file.
class Vocabulary {
 public:
  Vocabulary() {
    Random random(SET_SEED + 1);
    for (int i = 0; i < 4096; ++i) {
      std::string word(2 + random.below(8), 'a');
      for (char& c : word) c = static_cast<char>('a' + random.below(26));
      words_.push_back(std::move(word));
    }
  }

  void append_text(Random& random, Bytes& out, std::size_t count) const {
    std::size_t end = out.size() + count;
    while (out.size() < end) {
      out += words_[random.below(words_.size())];
      out += random.below(12) == 0 ? '\n' : ' ';
    }
    out.resize(end);
  }

 private:
  std::vector<std::string> words_;
};

void append_random(Random& random, Bytes& out, std::size_t count) {
  std::size_t start = out.size();
  out.resize(start + count);
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t value = random.next();
    std::memcpy(out.data() + start + i, &value, std::min<std::size_t>(8, count - i));
  }
}

void write_file(const fs::path& path, const PlannedFile& planned, const Vocabulary& vocabulary) {
  Random random(planned.seed);
  File file = create_exclusive(path, 0644);
  Bytes block;
  for (std::int64_t written = 0; written < planned.size; written += MiB) {
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(MiB, planned.size - written));
    block.clear();
    bool text = planned.content == Content::text || (planned.content == Content::mixed && random.below(2) == 0);
    if (text) {
      vocabulary.append_text(random, block, count);
    } else {
      append_random(random, block, count);
    }
    file.write_all(block);
  }
  file.close();
}

// Writes the set under `home` (which must not exist) and flushes it, so that no tool's first
// run pays for writing back the generator's data.
void generate(const HomeSet& set, const fs::path& home) {
  Vocabulary vocabulary;
  for (const fs::path& folder : set.folders) fs::create_directories(home / folder);
  for (const PlannedFile& file : set.files) write_file(home / file.relative, file, vocabulary);
  ::sync();
}

std::size_t one_percent_of(std::size_t files) { return std::max<std::size_t>(1, files / 100); }

// Changes 1% of the files (a fixed choice): a few bytes in place, the size kept, and the
// modification time touched.
void change_one_percent(const fs::path& home) {
  std::vector<fs::path> files = files_of(home);
  std::size_t count = one_percent_of(files.size());
  Random random(CHANGE_SEED);
  for (std::size_t i = 0; i < count; ++i) {
    std::swap(files[i], files[i + random.below(files.size() - i)]);
    int fd = ::open(files[i].c_str(), O_RDWR);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) throw_system_error("Cannot change", files[i]);
    auto length = static_cast<std::size_t>(std::min<off_t>(16, status.st_size));
    auto offset = static_cast<off_t>(random.below(static_cast<std::uint64_t>(status.st_size) - length + 1));
    Bytes bytes(length, '\0');
    if (::pread(fd, bytes.data(), length, offset) != static_cast<ssize_t>(length)) throw_system_error("Cannot read", files[i]);
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
    if (::pwrite(fd, bytes.data(), length, offset) != static_cast<ssize_t>(length)) throw_system_error("Cannot write", files[i]);
    if (::futimens(fd, nullptr) != 0) throw_system_error("Cannot touch", files[i]);
    ::close(fd);
  }
  ::sync();
}

// The number of files and one digest over every relative path, size and content.
struct TreeDigest {
  std::size_t files = 0;
  std::string sha256;

  bool operator==(const TreeDigest&) const = default;
};

TreeDigest digest_of(const fs::path& root) {
  TreeDigest digest;
  Sha256 all;
  for (const fs::path& path : files_of(root)) {
    File in = open_for_reading(path);
    all.update(path.lexically_relative(root).generic_string() + '\0' + std::to_string(in.size()) + '\0');
    for (Bytes block = in.read_up_to(MiB); !block.empty(); block = in.read_up_to(MiB)) all.update(block);
    ++digest.files;
  }
  digest.sha256 = all.finish_hex();
  return digest;
}

// --- the runs ----------------------------------------------------------------------------------

// One measured step of a tool: its time and peak memory, and why it failed where it did.
struct Step {
  double seconds = 0;
  long peak_rss_kib = 0;
  std::string failure;  // empty when the step succeeded
  bool ran = false;

  bool ok() const { return ran && failure.empty(); }
  double peak_mib() const { return static_cast<double>(peak_rss_kib) / 1024; }

  static Step of(const Run& run) { return {run.seconds, run.peak_rss_kib, {}, true}; }
  static Step failed(const Run& run, std::string message) {
    return {run.seconds, run.peak_rss_kib, std::move(message), true};
  }
  static Step skipped(std::string why) { return {0, 0, std::move(why), false}; }
};

// A step that runs once per repository: the times add up, the peak is the largest.
Step across_repositories(const std::function<Run(int)>& run_one) {
  Step step;
  step.ran = true;
  for (int r = 0; r < COPIES; ++r) {
    Run run = run_one(r);
    step.seconds += run.seconds;
    step.peak_rss_kib = std::max(step.peak_rss_kib, run.peak_rss_kib);
  }
  return step;
}

struct ToolFigures {
  std::string name;
  Step first, second, third, restore;
  std::optional<bool> restored_same;  // checked for the system only
};

void announce(const std::string& tool, const char* step, const Step& result) {
  if (result.ok())
    std::fprintf(stderr, "home bench: %s %s: %.2f s, %.1f MiB\n", tool.c_str(), step, result.seconds, result.peak_mib());
  else
    std::fprintf(stderr, "home bench: %s %s: %s\n", tool.c_str(), step, result.failure.c_str());
}

// The system's own binary, as a user runs it, on a vault of five peers on loopback.
class ZelvoRuns {
 public:
  ZelvoRuns(const fs::path& folder, std::int64_t set_bytes)
      // A contribution for four full versions of the set: the allowance must not be what
      // stops a backup here, however it counts versions.
      : folder_(folder), contribution_(COPIES * 4 * std::max<std::int64_t>(set_bytes, GiB)),
        peers_(folder / "peers", contribution_), kit_(folder / "kit.json"),
        env_(zelvo_environment(folder / "cache")) {
    peers_.write_kit(kit_, contribution_);
  }

  // A backup's step; the snapshot it saved becomes the latest.
  Step backup(const fs::path& home, const std::string& name) {
    CommandPlaces places{folder_ / (name + ".json"), folder_ / (name + ".err"), {}};
    Run run = run_command({ZELVO_BINARY, "backup", "--kit", kit_.string(), home.string()}, places, env_);
    if (!run.ok()) return Step::failed(run, failure_message(run, places.stderr_file));
    latest_ = parse_json(read_file(places.stdout_file))["id"].get<std::string>();
    return Step::of(run);
  }

  // Only after a backup that succeeded.
  Step restore_latest(const fs::path& destination) {
    CommandPlaces places{folder_ / "restore.json", folder_ / "restore.err", {}};
    Run run = run_command({ZELVO_BINARY, "restore", "--kit", kit_.string(), latest_, destination.string()}, places, env_);
    if (!run.ok()) return Step::failed(run, failure_message(run, places.stderr_file));
    return Step::of(run);
  }

 private:
  fs::path folder_;
  std::int64_t contribution_;
  Peers peers_;
  fs::path kit_;
  Environment env_;
  std::string latest_;
};

// The restore holds the backed-up folder as its only entry.
std::optional<fs::path> only_folder_in(const fs::path& destination) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(destination)) entries.push_back(entry.path());
  if (entries.size() != 1 || !fs::is_directory(entries.front())) return std::nullopt;
  return entries.front();
}

ToolFigures run_zelvo(const HomeSet& set, const fs::path& folder) {
  const std::string name = "zelvo";
  fs::path home = folder / "home";
  generate(set, home);
  ToolFigures figures{name, {}, {}, {}, {}, {}};
  ZelvoRuns zelvo(folder, set.bytes());
  announce(name, "first backup", figures.first = zelvo.backup(home, "first"));
  announce(name, "second backup", figures.second = zelvo.backup(home, "second"));
  change_one_percent(home);
  announce(name, "third backup", figures.third = zelvo.backup(home, "third"));
  // Only the third backup's snapshot holds the source as it is now.
  figures.restored_same = false;
  if (!figures.third.ok()) {
    figures.restore = Step::skipped("the third backup saved no snapshot");
    return figures;
  }
  fs::path destination = folder / "restored";
  announce(name, "restore", figures.restore = zelvo.restore_latest(destination));
  if (figures.restore.ok()) {
    std::optional<fs::path> restored = only_folder_in(destination);
    figures.restored_same = restored && digest_of(*restored) == digest_of(home);
  }
  return figures;
}

ToolFigures run_restic(const HomeSet& set, const fs::path& folder) {
  const std::string name = "restic (3 repos)";
  fs::path home = folder / "home";
  generate(set, home);
  Restic restic(folder / "restic");
  for (int r = 0; r < COPIES; ++r) restic.init(r);
  auto backup = [&](int r) { return restic.backup(r, home); };
  ToolFigures figures{name, {}, {}, {}, {}, {}};
  announce(name, "first backup", figures.first = across_repositories(backup));
  announce(name, "second backup", figures.second = across_repositories(backup));
  change_one_percent(home);
  announce(name, "third backup", figures.third = across_repositories(backup));
  announce(name, "restore", figures.restore = Step::of(restic.restore_latest(0, folder / "restored")));
  return figures;
}

ToolFigures run_borg(const HomeSet& set, const fs::path& folder) {
  const std::string name = "borg (3 repos)";
  fs::path home = folder / "home";
  generate(set, home);
  Borg borg(folder / "borg");
  for (int r = 0; r < COPIES; ++r) borg.init(r);
  auto create = [&](const char* archive) {
    return across_repositories([&](int r) { return borg.create(r, archive, home); });
  };
  ToolFigures figures{name, {}, {}, {}, {}, {}};
  announce(name, "first backup", figures.first = create("first"));
  announce(name, "second backup", figures.second = create("second"));
  change_one_percent(home);
  announce(name, "third backup", figures.third = create("third"));
  announce(name, "restore", figures.restore = Step::of(borg.extract(0, "third", folder / "restored")));
  return figures;
}

// Runs one tool in its own folder, then removes the folder and lets the disk settle.
ToolFigures in_own_folder(const fs::path& folder, const std::function<ToolFigures(const fs::path&)>& run) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  ToolFigures figures = run(folder);
  fs::remove_all(folder);
  ::sync();
  return figures;
}

// --- the table ---------------------------------------------------------------------------------

// A goal beside one of the system's figures: what it asks and whether it is met (nullopt where
// the figure it compares with was not measured).
struct Goal {
  std::string text;
  std::optional<bool> met;
};

const char* verdict(const std::optional<bool>& met) {
  if (!met) return "-";
  return *met ? "met" : "NOT met";
}

Goal at_most(const char* what, double ratio, const Step& ours, const ToolFigures* restic, const Step ToolFigures::*theirs) {
  if (!restic || !((*restic).*theirs).ok()) return {std::string(what) + ": not measured", std::nullopt};
  double limit = ratio * ((*restic).*theirs).seconds;
  char text[96];
  std::snprintf(text, sizeof text, "%s: %.2f s", what, limit);
  return {text, ours.ok() && ours.seconds <= limit};
}

void print_row(const std::string& tool, const char* step, const Step& result, const Goal* goal) {
  std::printf("| %-18s | %-22s |", tool.c_str(), step);
  if (!result.ran) {
    std::printf(" skipped: %s\n", result.failure.c_str());
    return;
  }
  if (!result.failure.empty()) {
    std::printf(" failed: %s (after %.2f s, peak %.1f MiB)", result.failure.c_str(), result.seconds,
                result.peak_mib());
    if (goal) std::printf("; %s: %s", goal->text.c_str(), verdict(goal->met));
    std::printf("\n");
    return;
  }
  std::printf(" %9.2f | %8.1f |", result.seconds, result.peak_mib());
  if (goal) std::printf(" %-38s | %-7s |", goal->text.c_str(), verdict(goal->met));
  std::printf("\n");
}

void print_ours(const ToolFigures& ours, const ToolFigures* restic) {
  Goal first = at_most("at most 1.5 x restic's", FIRST_BACKUP_GOAL_RATIO, ours.first, restic, &ToolFigures::first);
  Goal second = at_most("at most restic's", 1.0, ours.second, restic, &ToolFigures::second);
  Goal third = at_most("at most restic's", 1.0, ours.third, restic, &ToolFigures::third);
  Goal same{"same files and contents as the source", ours.restored_same};
  print_row(ours.name, "first backup", ours.first, &first);
  print_row(ours.name, "second, unchanged", ours.second, &second);
  print_row(ours.name, "third, 1% changed", ours.third, &third);
  print_row(ours.name, "restore", ours.restore, &same);
  long peak_kib = 0;
  for (const Step* step : {&ours.first, &ours.second, &ours.third, &ours.restore})
    if (step->ran) peak_kib = std::max(peak_kib, step->peak_rss_kib);
  double peak_mib = static_cast<double>(peak_kib) / 1024;
  Goal memory{"under 128 MiB in every run", peak_mib < PEAK_GOAL_MIB};
  std::printf("| %-18s | %-22s | %9s | %8.1f | %-38s | %-7s |\n", ours.name.c_str(), "peak memory, all runs", "-",
              peak_mib, memory.text.c_str(), verdict(memory.met));
}

void print_other(const ToolFigures& tool) {
  print_row(tool.name, "first backup", tool.first, nullptr);
  print_row(tool.name, "second, unchanged", tool.second, nullptr);
  print_row(tool.name, "third, 1% changed", tool.third, nullptr);
  print_row(tool.name, "restore", tool.restore, nullptr);
}

// The system's figures come first, with their goals; then each other tool's.
void print_table(const HomeSet& set, const std::vector<ToolFigures>& tools) {
  std::printf("\nHome-folder set: %zu files in %zu folders, %.0f MiB; the third backup follows a change to %zu files\n\n",
              set.files.size(), set.folders.size(), static_cast<double>(set.bytes()) / MiB,
              one_percent_of(set.files.size()));
  std::printf("| %-18s | %-22s | %9s | %8s | %-38s | %-7s |\n", "tool", "run", "seconds", "peak MiB", "goal for zelvo",
              "");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(24, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str(), std::string(40, '-').c_str(),
              std::string(9, '-').c_str());
  const ToolFigures* restic = nullptr;
  for (const ToolFigures& tool : tools)
    if (tool.name.starts_with("restic")) restic = &tool;
  print_ours(tools.front(), restic);
  for (std::size_t i = 1; i < tools.size(); ++i) print_other(tools[i]);
  std::printf("\nrestic and borg: the sum over three repositories, as the system keeps three copies; their\n"
              "peak is the largest of the three runs. Restores read one repository.\n");
}

}  // namespace

int main(int argc, char** argv) {
  serve_as_measuring_helper(argc, argv);
  // The peers here stand in for agents, which run the system's own binary.
  keep_freed_buffers_for_reuse();
  std::optional<HomeArguments> arguments = parse_home_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: zelvo_home_bench [--only-zelvo] [--files N] WORK_DIR\n");
    return 2;
  }
  fs::path run = arguments->work / "home-bench";
  HomeSet set = plan_home_set(arguments->files);

  std::vector<ToolFigures> tools;
  tools.push_back(in_own_folder(run / "zelvo", [&](const fs::path& f) { return run_zelvo(set, f); }));
  if (!arguments->only_zelvo && have("restic"))
    tools.push_back(in_own_folder(run / "restic", [&](const fs::path& f) { return run_restic(set, f); }));
  if (!arguments->only_zelvo && have("borg"))
    tools.push_back(in_own_folder(run / "borg", [&](const fs::path& f) { return run_borg(set, f); }));
  fs::remove_all(run);
  print_table(set, tools);
  return 0;
}
