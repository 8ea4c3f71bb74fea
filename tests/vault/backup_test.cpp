#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/crypto.h"
#include "peer/peer_client.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

constexpr std::int64_t NS = 1000000000;

std::vector<std::string> stored(const PeerFixture& peers, std::size_t i, const char* kind) {
  return names_in(peers.store(i).root() / kind);
}

std::vector<std::string> file_paths(const Json& manifest) {
  std::vector<std::string> paths;
  for (const Json& file : manifest["files"]) paths.push_back(file["path"]);
  return paths;
}

// The peers of an object's ranking: sha256 of the id followed by the peer id, ascending.
std::vector<std::string> ranking(const PeerFixture& peers, const std::string& object_id) {
  std::vector<std::pair<Digest, std::string>> ranked;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ranked.emplace_back(sha256(object_id + peers.store(i).id()), peers.store(i).id());
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> ids;
  for (const auto& [digest, id] : ranked) ids.push_back(id);
  return ids;
}

TEST(Backup, ChunkBoundaries) {
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> chunks;
  };
  // An empty file has no chunk at all, a file of exactly 1 MiB has one with no empty chunk after
  // it, and one byte more adds a chunk of 1 byte.
  const std::vector<Case> cases = {{0, {}}, {MiB, {MiB}}, {MiB + 1, {MiB, 1}}};
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir folder;
    std::string content(static_cast<std::size_t>(c.size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 + i / 4096);
    write_text(folder / "data.bin", content);

    Json manifest = vault.backup({folder.path()});
    // Stops the test before files[0] is read from a list that could be empty.
    ASSERT_EQ(manifest["files"].size(), 1u);
    const Json& file = manifest["files"][0];
    EXPECT_EQ(file["bytes"], c.size);
    EXPECT_EQ(file["sha256"], sha256_hex(content));
    EXPECT_EQ(file["mtime_ns"], mtime_ns_of(folder / "data.bin"));
    EXPECT_EQ(manifest["total_bytes"], c.size);
    ASSERT_EQ(file["chunks"].size(), c.chunks.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Json& chunk = file["chunks"][i];
      EXPECT_EQ(chunk["bytes"], c.chunks[i]);
      EXPECT_EQ(chunk["peers"].size(), 3u);
      // Reading the chunk back and comparing it with its slice of the source checks order and
      // offsets together: for 1 MiB + 1, chunk 1 must be the byte at 1048576.
      Bytes plaintext = vault.fetch("objects", chunk["id"].get<std::string>(), CHUNK_CONTEXT);
      EXPECT_EQ(plaintext, content.substr(static_cast<std::size_t>(i * MiB),
                                          static_cast<std::size_t>(c.chunks[i])));
    }
  }
}

TEST(Backup, ManifestMembersAndStoredForm) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir folder;
  write_text(folder / "a.txt", "alpha");
  Json manifest = vault.backup({folder.path()});

  // The lists are compared in order, so a member that moves fails here just as a missing or added
  // one does.
  EXPECT_EQ(member_names(manifest),
            (std::vector<std::string>{"version", "id", "created", "retention_days",
                                      "copies_required", "files", "directories", "total_bytes"}));
  EXPECT_EQ(member_names(manifest["files"][0]),
            (std::vector<std::string>{"path", "bytes", "sha256", "mtime_ns", "chunks"}));
  EXPECT_EQ(member_names(manifest["files"][0]["chunks"][0]),
            (std::vector<std::string>{"id", "bytes", "peers"}));
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["retention_days"], 30);
  EXPECT_EQ(manifest["copies_required"], 3);
  EXPECT_TRUE(manifest["created"].get<std::string>().ends_with("+00:00"));

  std::string id = manifest["id"];
  // The manifest's context is built from its own id, so the id serves both to find the object and
  // to open it. The stored text must be the canonical form of the manifest that backup() returned.
  Bytes stored_manifest = vault.fetch("snapshots", id, manifest_context(id));
  EXPECT_EQ(stored_manifest, write_json(manifest, JsonForm::canonical));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(stored(peers, i, "snapshots"), std::vector<std::string>{id});
  }
}

TEST(Backup, WalkOrderIsSortedEntriesThenSubfoldersDepthFirst) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir root;
  fs::path top = root / "Top";
  fs::create_directories(top / "sub1" / "deep");
  fs::create_directories(top / "sub2");
  fs::create_directories(top / "empty");
  for (const char* name : {"z.txt", "Y.txt", "10.txt", "9.txt", "\xC3\xA9.txt"}) {
    write_text(top / path_of_utf8(name), name);
  }
  write_text(top / "sub1" / "b.txt", "b");
  write_text(top / "sub1" / "deep" / "x.txt", "x");
  write_text(top / "sub2" / "a.txt", "a");

  Json manifest = vault.backup({top});

  // The subfolders are entered in the order the system lists them, not sorted.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(top)) {
    if (entry.is_directory()) listed.push_back(entry.path().filename().string());
  }
  std::map<std::string, std::vector<std::string>> files_below = {
      {"sub1", {"1-Top/sub1/b.txt", "1-Top/sub1/deep/x.txt"}},
      {"sub2", {"1-Top/sub2/a.txt"}},
      {"empty", {}}};
  std::map<std::string, std::vector<std::string>> folders_below = {
      {"sub1", {"1-Top/sub1/deep"}}, {"sub2", {}}, {"empty", {}}};
  std::vector<std::string> expected_files = {"1-Top/10.txt", "1-Top/9.txt", "1-Top/Y.txt",
                                             "1-Top/z.txt", "1-Top/\xC3\xA9.txt"};
  std::vector<std::string> expected_folders = {"1-Top", "1-Top/empty", "1-Top/sub1", "1-Top/sub2"};
  for (const std::string& sub : listed) {
    expected_files.insert(expected_files.end(), files_below[sub].begin(), files_below[sub].end());
    expected_folders.insert(expected_folders.end(), folders_below[sub].begin(),
                            folders_below[sub].end());
  }
  EXPECT_EQ(file_paths(manifest), expected_files);
  EXPECT_EQ(manifest["directories"].get<std::vector<std::string>>(), expected_folders);
}

TEST(Backup, LabelsNumberSameNamedFoldersAndKeepEmptyFolders) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir root;
  fs::create_directories(root / "one" / "Documents" / "Empty");
  fs::create_directories(root / "two" / "Documents");
  write_text(root / "one" / "Documents" / "a.txt", "a");
  write_text(root / "two" / "Documents" / "a.txt", "other a");

  // The number in a label is the folder's place in the selection, counted from 1, and keeps the
  // two a.txt files apart.
  Json manifest = vault.backup({root / "one" / "Documents", root / "two" / "Documents"});

  EXPECT_EQ(manifest["directories"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"1-Documents", "1-Documents/Empty", "2-Documents"}));
  EXPECT_EQ(file_paths(manifest),
            (std::vector<std::string>{"1-Documents/a.txt", "2-Documents/a.txt"}));
  // The contents "a" and "other a" add 1 and 7 bytes.
  EXPECT_EQ(manifest["total_bytes"], 8);
}

TEST(Backup, RefusalsStoreNoManifest) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes none of these names (a device, a trailing dot or space, a colon, "
                  "bytes that are not UTF-8) nor two that differ in case alone";
#endif
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns the folder to select
    std::string expected;
  };
  auto folder_with = [](std::function<void(const fs::path&)> fill) {
    return [fill](const fs::path& root) {
      fs::path selected = root / "Selected";
      fs::create_directories(selected / "inner");
      write_text(selected / "fine.txt", "fine");
      fill(selected);
      return selected;
    };
  };
  auto file_named = [&](std::string name) {
    return folder_with(
        [name](const fs::path& selected) { write_text(selected / "inner" / name, "x"); });
  };
  const std::vector<Case> cases = {
      {"device name", file_named("aux.txt"), "InvalidInput: Unsupported Windows filename"},
      {"trailing dot", file_named("name."), "InvalidInput: Unsupported Windows filename"},
      {"trailing space", file_named("name "), "InvalidInput: Unsupported Windows filename"},
      {"colon", file_named("a:b.txt"), "InvalidInput: Unsupported Windows filename"},
      {"not UTF-8", file_named("bad\xFF.txt"), "InvalidInput: Unsupported Windows filename"},
      {"case only", folder_with([](const fs::path& s) {
         write_text(s / "inner" / "Report.txt", "1");
         write_text(s / "inner" / "report.TXT", "2");
       }),
       "InvalidInput: Paths collide on Windows"},
      {"full case folding", folder_with([](const fs::path& s) {
         write_text(s / "inner" /
                        "Stra\xC3\x9F"
                        "e.txt",
                    "1");
         write_text(s / "inner" / "STRASSE.txt", "2");
       }),
       "InvalidInput: Paths collide on Windows"},
  };
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::path selected = c.prepare(root.path());
    std::string failure = failure_of([&] { vault.backup({selected}); });
    EXPECT_TRUE(failure.starts_with(c.expected)) << failure;
    EXPECT_TRUE(stored(peers, 0, "snapshots").empty());
  }
}

// Each refusal names what was selected, made absolute without resolving the links in it.
TEST(Backup, SelectedFolderRefusalsSayWhatIsWrongWithThePath) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  struct Case {
    const char* name;
    const char* selected;  // below the test folder, which holds the entries made here
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", "missing", "Folder does not exist: "},
      {"missing below a linked folder", "linked/missing", "Folder does not exist: "},
      {"a file", "file.txt", "Not a folder: "},
      {"a file below a linked folder", "linked/inside.txt", "Not a folder: "},
      {"a link to a folder", "linked", "Select a real folder, not a link: "},
      {"a link to a file", "file-link", "Select a real folder, not a link: "},
      {"a dangling link", "dangling", "Select a real folder, not a link: "},
  };
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir root;
  fs::create_directories(root / "deep" / "real");
  write_text(root / "deep" / "real" / "inside.txt", "x");
  write_text(root / "file.txt", "x");
  ::zelvo::testing::make_directory_symlink(root / "deep" / "real", root / "linked");
  ::zelvo::testing::make_symlink(root / "file.txt", root / "file-link");
  ::zelvo::testing::make_symlink(root / "gone", root / "dangling");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path selected = root / c.selected;
    EXPECT_EQ(failure_of([&] { vault.backup({selected}); }),
              std::string("InvalidInput: ") + c.message + selected.string());
  }
  // Dots are steps of the path as written: resolved, this one would lie in deep/.
  EXPECT_EQ(failure_of([&] { vault.backup({root / "linked" / ".." / "missing"}); }),
            "InvalidInput: Folder does not exist: " + (root / "missing").string());
  EXPECT_TRUE(stored(peers, 0, "snapshots").empty());
  EXPECT_TRUE(stored(peers, 0, "objects").empty()) << "nothing is read before the refusal";
}

#ifndef _WIN32
// Makes a listening Unix socket at path; closed (the entry stays) when it goes.
class SocketFile {
 public:
  explicit SocketFile(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (fd_ < 0 || text.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket");
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("bind " + text);
    }
  }
  ~SocketFile() { ::close(fd_); }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  int fd_;
};
#endif

// Counts what the backup reports as done.
class LastCounts : public Progress {
 public:
  void start(std::int64_t files, std::int64_t bytes) override { total = {files, bytes}; }
  void advance(std::int64_t files, std::int64_t bytes) override { done = {files, bytes}; }
  void finish() override {}

  std::pair<std::int64_t, std::int64_t> total{-1, -1};
  std::pair<std::int64_t, std::int64_t> done{-1, -1};
};

// Links, junctions and special files are left out and listed: the snapshot is the one the
// folder would give without them, and a restore simply lacks them.
TEST(Backup, LinksAndSpecialFilesAreSkippedAndListedOutsideTheManifest) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir root;
  fs::path outside = root / "Outside";
  fs::create_directories(outside);
  write_text(outside / "secret.txt", "not selected");
  fs::path selected = root / "Selected";
  fs::create_directories(selected / "sub");
  write_text(selected / "A.txt", "alpha");
  write_text(selected / "sub" / "b.txt", "beta");
  // Entered, the link would collide with A.txt and the device name would be refused.
  ::zelvo::testing::make_symlink(selected / "A.txt", selected / "a.TXT");
  ::zelvo::testing::make_symlink(root / "nowhere", selected / "aux.txt");
  ::zelvo::testing::make_directory_symlink(outside, selected / "linked-dir");
#ifndef _WIN32  // Windows folders hold no named pipes or sockets
  ASSERT_EQ(mkfifo((selected / "pipe").c_str(), 0600), 0);
  SocketFile socket(selected / "sock");
  ASSERT_EQ(mkfifo((selected / "sub" / "pipe").c_str(), 0600), 0);
#endif

  LastCounts progress;
  Json result = vault.backup({selected}, &progress);

  fs::path shown = fs::canonical(selected);
  auto entry = [&](const char* below, const char* reason) {
    return Json{{"path", (shown / below).string()}, {"reason", reason}};
  };
  const char* link = "Links and Windows junctions are not supported";
  const char* special = "Only regular files are supported";
  Json skipped = Json::array({entry("a.TXT", link), entry("aux.txt", link), entry("linked-dir", link)});
#ifndef _WIN32
  for (const char* below : {"pipe", "sock", "sub/pipe"}) skipped.push_back(entry(below, special));
#endif
  EXPECT_EQ(result["skipped"], skipped);
  EXPECT_FALSE(result.contains("skipped_count"));
  EXPECT_EQ(file_paths(result),
            (std::vector<std::string>{"1-Selected/A.txt", "1-Selected/sub/b.txt"}));
  EXPECT_EQ(result["directories"], Json::array({"1-Selected", "1-Selected/sub"}));
  EXPECT_EQ(result["total_bytes"], 9);
  EXPECT_EQ(progress.total, std::make_pair(std::int64_t{2}, std::int64_t{9}));
  EXPECT_EQ(progress.done, std::make_pair(std::int64_t{2}, std::int64_t{9}));

  // The stored manifest is the result without the list, and knows nothing of it.
  std::string id = result["id"];
  Json stored_manifest = vault.manifest(id);
  Json without_list = result;
  without_list.erase("skipped");
  EXPECT_EQ(write_json(stored_manifest, JsonForm::canonical),
            write_json(without_list, JsonForm::canonical));

  TempDir target;
  vault.restore(id, target / "out");
  EXPECT_EQ(describe_tree(target / "out"),
            "1-Selected/\n1-Selected/A.txt = alpha\n1-Selected/sub/\n1-Selected/sub/b.txt = beta\n");
}

TEST(Backup, TheSkippedListStopsAtAThousandAndThenCounts) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  struct Case {
    int links;
    std::size_t listed;
    std::optional<int> count;
  };
  const std::vector<Case> cases = {{1000, 1000, std::nullopt}, {1001, 1000, 1001}};
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    TempDir root;
    write_text(root / "kept.txt", "kept");
    for (int i = 0; i < c.links; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "link-%04d", i);
      ::zelvo::testing::make_symlink(root / "kept.txt", root / name);
    }
    Json result = vault.backup({root.path()});
    ASSERT_EQ(result["skipped"].size(), c.listed);
    // Walk order: the first thousand names, sorted.
    EXPECT_EQ(result["skipped"].back()["path"], (fs::canonical(root.path()) / "link-0999").string());
    EXPECT_EQ(result.contains("skipped_count"), c.count.has_value());
    if (c.count) {
      EXPECT_EQ(result["skipped_count"], *c.count);
    }
    EXPECT_EQ(file_paths(result).size(), 1u);
  }
}

#ifdef _WIN32
// Sets the file's times and tells whether it kept them exactly: Windows counts 100 ns steps
// from 1601.
bool holds_exact_time(const fs::path& file, const timespec& time) {
  constexpr std::int64_t STEPS_PER_SECOND = 10000000, SECONDS_FROM_1601_TO_1970 = 11644473600;
  if (time.tv_nsec % 100 != 0 || time.tv_sec < -SECONDS_FROM_1601_TO_1970) return false;
  const std::int64_t steps = (time.tv_sec + SECONDS_FROM_1601_TO_1970) * STEPS_PER_SECOND + time.tv_nsec / 100;
  const FILETIME wanted{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  FILETIME kept{};
  const bool set = handle != INVALID_HANDLE_VALUE && SetFileTime(handle, nullptr, &wanted, &wanted) &&
                   GetFileTime(handle, nullptr, nullptr, &kept);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!set) throw std::runtime_error("cannot set the time of " + file.string());
  return kept.dwLowDateTime == wanted.dwLowDateTime && kept.dwHighDateTime == wanted.dwHighDateTime;
}
#else
// Sets the file's times and tells whether the file system kept them exactly.
bool holds_exact_time(const fs::path& file, const timespec& time) {
  const timespec times[2] = {time, time};
  struct stat kept {};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || stat(file.c_str(), &kept) != 0) {
    throw std::runtime_error("cannot set the time of " + file.string());
  }
  return kept.st_mtim.tv_sec == time.tv_sec && kept.st_mtim.tv_nsec == time.tv_nsec;
}
#endif

// Nanoseconds since 1970 fit 64 bits from 1677-09-21 to 2262-04-11; a file outside that
// would be recorded with a wrapped time and restored with another date.
TEST(Backup, FileTimesOutsideTheRecordableRangeAreRefused) {
  constexpr std::int64_t LARGEST = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t SMALLEST = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    timespec time;
    bool recordable;
  };
  const std::vector<Case> cases = {
      {"last nanosecond that fits", {LARGEST / NS, LARGEST % NS}, true},
      {"one nanosecond later", {LARGEST / NS, LARGEST % NS + 1}, false},
      {"year 2300", {10413792000, 0}, false},
      {"first nanosecond that fits", {SMALLEST / NS - 1, NS + SMALLEST % NS}, true},
      {"one nanosecond earlier", {SMALLEST / NS - 1, NS + SMALLEST % NS - 1}, false},
      {"year 1600", {-11676096000, 0}, false},
      // The same ends in the 100 ns steps that Windows keeps.
      {"last step that fits", {LARGEST / NS, LARGEST % NS / 100 * 100}, true},
      {"one step later", {LARGEST / NS, LARGEST % NS / 100 * 100 + 100}, false},
      {"first step that fits", {SMALLEST / NS - 1, (NS + SMALLEST % NS + 99) / 100 * 100}, true},
      {"one step earlier", {SMALLEST / NS - 1, (NS + SMALLEST % NS + 99) / 100 * 100 - 100}, false},
  };
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  int checked = 0;
  std::vector<std::int64_t> expected;  // the recordable times that were held
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::path file = fs::canonical(root.path()) / "dated.txt";
    write_text(file, "dated");
    if (!holds_exact_time(file, c.time)) {
      std::cout << "The file system here cannot hold the time of " << c.name << "\n";
      continue;
    }
    checked += 1;
    std::string failure = failure_of([&] { vault.backup({root.path()}); });
    if (c.recordable) {
      EXPECT_EQ(failure, "no error");
      // Seconds before the epoch are counted from the next one, so that nothing overflows.
      const std::int64_t seconds = c.time.tv_sec;
      expected.push_back(seconds < 0 ? (seconds + 1) * NS + (c.time.tv_nsec - NS) : seconds * NS + c.time.tv_nsec);
    } else {
      EXPECT_EQ(failure, "InvalidInput: File time lies outside 1678 to 2262 and cannot be "
                         "recorded: " + file.string());
    }
  }
  // Every file system this runs on holds times beyond 2262 (ext4, tmpfs, btrfs, xfs, and
  // NTFS in 100 ns steps; Wine keeps none before 1970).
  EXPECT_GE(checked, 3);
  // Only the recordable cases stored a manifest, with the exact time.
  std::vector<std::int64_t> recorded;
  for (const Json& manifest : vault.snapshots()) recorded.push_back(manifest["files"][0]["mtime_ns"]);
  std::sort(recorded.begin(), recorded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
}

TEST(Backup, ConfigurationRefusals) {
  PeerFixture peers(3);
  TempDir folder;
  std::vector<ClientPtr> two = {Client::from_descriptor(peers.descriptor(0)),
                                Client::from_descriptor(peers.descriptor(1))};
  // Creating a vault with two peers succeeds; the lack of a third is reported when a backup
  // starts.
  Vault too_few = Vault::create(two, GiB);
  Vault enough = vault_on(peers);
  EXPECT_EQ(failure_of([&] { too_few.backup({folder.path()}); }),
            "PeerError: At least three storage peers are required");
  EXPECT_EQ(failure_of([&] { enough.backup({}); }), "InvalidInput: Select at least one folder");
}

// With two of five refusing, exactly three can accept, so each object must reach all of them. With
// none refusing, the two lowest-ranked peers must not hold it.
TEST(Backup, PlacesEachObjectOnTheFirstThreeRankedPeersThatAccept) {
  // A peer whose allocation is full answers its status but refuses every upload.
  for (const std::set<std::size_t>& refusing :
       {std::set<std::size_t>{}, std::set<std::size_t>{0, 1}}) {
    SCOPED_TRACE(refusing.size());
    PeerFixture peers(5);
    std::set<std::string> refusing_ids;
    for (std::size_t i : refusing) {
      peers.store(i).set_quota(0);
      refusing_ids.insert(peers.store(i).id());
    }
    Vault vault = vault_on(peers);
    TempDir folder;
    // Three full chunks and one of 10 bytes, which with the manifest makes five objects to place.
    write_text(folder / "big.bin", std::string(3 * MiB + 10, 'p'));
    Json manifest = vault.backup({folder.path()});

    // The manifest takes index 0, which is why chunk n - 1 is looked up for object n below.
    std::vector<std::pair<std::string, std::string>> objects = {{"snapshots", manifest["id"]}};
    for (const Json& chunk : manifest["files"][0]["chunks"])
      objects.emplace_back("objects", chunk["id"]);
    for (std::size_t n = 0; n < objects.size(); ++n) {
      const auto& [kind, id] = objects[n];
      std::vector<std::string> accepting;
      // Refusing peers are passed over and the next in the ranking takes their place, until three
      // are found.
      for (const std::string& peer : ranking(peers, id)) {
        if (!refusing_ids.contains(peer) && accepting.size() < 3) accepting.push_back(peer);
      }
      if (kind == "objects") {
        EXPECT_EQ(manifest["files"][0]["chunks"][n - 1]["peers"].get<std::vector<std::string>>(),
                  accepting);
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        bool expected =
            std::find(accepting.begin(), accepting.end(), peers.store(i).id()) != accepting.end();
        EXPECT_EQ(fs::exists(peers.store(i).path(kind, id)), expected) << kind << " " << id;
      }
    }
  }
}

TEST(Backup, OnePeerOfFiveOfflineRefusesBeforeReading) {
  PeerFixture peers(5);
  Vault vault = vault_on(peers);
  TempDir folder;
  write_text(folder / "a.txt", "alpha");
  // Four peers remain, enough for three copies, yet the backup is refused because the storage used
  // on the missing one cannot be counted.
  peers.take_offline(3);
  EXPECT_EQ(failure_of([&] { vault.backup({folder.path()}); }),
            "PeerError: All configured peers must be online to account for storage");
  for (std::size_t i : {0, 1, 2, 4}) EXPECT_TRUE(stored(peers, i, "objects").empty());
}

TEST(Backup, AllowanceCountsEarlierSnapshots) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers, 3 * MiB);  // allowance 1 MiB
  const std::string exceeded = "PeerError: Backup allowance exceeded; older versions also count";
  TempDir half, byte, two_files;
  write_text(half / "half.bin", std::string(MiB / 2, 'h'));
  write_text(byte / "one.bin", "1");
  write_text(two_files / "a.bin", std::string(MiB / 4, 'a'));
  // The two files add 262144 and 262145 bytes to the 524288 already used: 786432 fits, but the
  // total of 1048577 is one byte over the 1048576 allowed.
  write_text(two_files / "b.bin", std::string(MiB / 4 + 1, 'b'));

  vault.backup({half.path()});
  // The second file of this backup would pass the allowance after the first was stored.
  EXPECT_EQ(failure_of([&] { vault.backup({two_files.path()}); }), exceeded);
  EXPECT_EQ(stored(peers, 0, "snapshots").size(), 1u);
  // The unchanged folder counts a second time in full, while the file stored by the failed backup
  // does not count: 524288 + 524288 is exactly 1 MiB.
  vault.backup({half.path()});  // reaches the allowance exactly
  EXPECT_EQ(failure_of([&] { vault.backup({byte.path()}); }), exceeded);
  EXPECT_EQ(stored(peers, 0, "snapshots").size(), 2u);
}

// A new profile contributes nothing until its allocation is set, so its allowance is 0.
TEST(Backup, AZeroAllowanceAsksForAContribution) {
  struct Case {
    std::int64_t contribution;
    std::string content;
    std::string expected;
  };
  const std::string unset = "PeerError: Set a storage contribution before the first backup";
  const std::vector<Case> cases = {
      {0, "x", unset},
      {2, "x", unset},  // a third of it rounds down to nothing
      {3, "xy", "PeerError: Backup allowance exceeded; older versions also count"},
      {3, "x", "no error"},
      {0, "", "no error"},  // empty files take no allowance
  };
  PeerFixture peers(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contribution);
    SCOPED_TRACE(c.content);
    Vault vault = vault_on(peers, c.contribution);
    TempDir folder;
    write_text(folder / "empty.txt", "");
    write_text(folder / "file.txt", c.content);
    EXPECT_EQ(failure_of([&] { vault.backup({folder.path()}); }), c.expected);
  }
}

TEST(Backup, TwoBackupsShareNoChunk) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir folder;
  write_text(folder / "a.bin", std::string(MiB + 5, 'a'));
  write_text(folder / "b.txt", "same text");
  Json first = vault.backup({folder.path()});
  Json second = vault.backup({folder.path()});
  EXPECT_NE(first["id"], second["id"]);
  std::set<std::string> first_ids;
  for (const Json& file : first["files"]) {
    for (const Json& chunk : file["chunks"]) first_ids.insert(chunk["id"]);
  }
  // The file of 1 MiB + 5 bytes makes two chunks and the short text one, and no id repeats within
  // the backup.
  EXPECT_EQ(first_ids.size(), 3u);
  for (const Json& file : second["files"]) {
    // The content is the same both times, so ids derived from content alone would collide here.
    for (const Json& chunk : file["chunks"]) EXPECT_FALSE(first_ids.contains(chunk["id"]));
  }
}

// A snapshot whose manifest would not fit one object is stored in parts, and reads back whole.
TEST(Backup, ASnapshotOfSixtyThousandFilesIsStoredInPartsAndRestoresWhole) {
  constexpr int FILES = 60000;
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir folder;
  for (int d = 0; d < 100; ++d) fs::create_directories(folder / "Docs" / ("folder-" + std::to_string(d)));
  for (int i = 0; i < FILES; ++i) {
    const fs::path file = folder / "Docs" / ("folder-" + std::to_string(i % 100)) / ("letter-" + std::to_string(i) + ".txt");
    write_text(file, i % 1000 == 0 ? std::to_string(i) : "");
  }
  const Json root = vault.backup({folder / "Docs"});
  EXPECT_EQ(root["version"], 2);
  EXPECT_EQ(root["file_count"], FILES);
  EXPECT_GE(root["parts"].size(), 2u);
  EXPECT_EQ(vault.snapshots().size(), 1u);

  const fs::path restored = folder / "restored";
  const Json result = vault.restore(root["id"].get<std::string>(), restored);
  EXPECT_EQ(result["files"], FILES);
  EXPECT_EQ(read_text(restored / "1-Docs" / "folder-0" / "letter-59000.txt"), "59000");
  EXPECT_EQ(read_text(restored / "1-Docs" / "folder-99" / "letter-59999.txt"), "");
  const Json report = vault.verify(root["id"].get<std::string>());
  EXPECT_EQ(report["minimum_copies"], 3);
  EXPECT_EQ(report["objects_checked"], 1 + root["parts"].size() + FILES / 1000);
}

// Every chunk of one backup passes through the same buffer: a short block after a long one,
// or a long one after a short one, must carry exactly its own bytes.
TEST(Backup, EachChunkHoldsOnlyItsOwnBytes) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir folder;
  // The digit prefixes fix the reading order: chunks of 1 MiB, 1 MiB, 512 KiB, 1000 bytes, none, 1
  // MiB, 3 bytes and 1 byte. Random content makes leftover bytes from an earlier block show up.
  std::map<std::string, Bytes> contents = {
      {"1-long.bin", random_bytes(static_cast<std::size_t>(2 * MiB + MiB / 2))},
      {"2-short.bin", random_bytes(1000)},
      {"3-empty.bin", ""},
      {"4-just-over.bin", random_bytes(static_cast<std::size_t>(MiB + 3))},
      {"5-tiny.bin", "t"},
  };
  for (const auto& [name, content] : contents) write_text(folder / name, content);
  Json manifest = vault.backup({folder.path()});
  ASSERT_EQ(manifest["files"].size(), contents.size());
  for (const Json& file : manifest["files"]) {
    std::string path = file["path"];
    SCOPED_TRACE(path);
    // Drops the label before the first slash from the manifest path to get back the key; at()
    // throws for a name that was never written.
    const Bytes& content = contents.at(path.substr(path.find('/') + 1));
    EXPECT_EQ(file["sha256"], sha256_hex(content));
    Bytes restored;
    for (const Json& chunk : file["chunks"]) {
      Bytes plaintext = vault.fetch("objects", chunk["id"].get<std::string>(), CHUNK_CONTEXT);
      EXPECT_EQ(chunk["bytes"], plaintext.size());
      restored += plaintext;
    }
    // Compared as a bool so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(restored == content);
  }
}

// Appends to the file being read once its first chunk is stored.
class GrowFileOnFirstChunk : public Progress {
 public:
  explicit GrowFileOnFirstChunk(fs::path file) : file_(std::move(file)) {}
  void start(std::int64_t, std::int64_t total_bytes) override { total_bytes_ = total_bytes; }
  // Ignores reports made before any bytes are done, then appends once; without the flag the file
  // would grow again with each later report.
  void advance(std::int64_t, std::int64_t bytes_done) override {
    if (grown_ || bytes_done == 0) return;
    // The temporary stream is closed at the end of this statement, so the extra bytes are in the
    // file before the backup reads on.
    std::ofstream(file_, std::ios::app) << "more";
    grown_ = true;
  }
  void finish() override { finished_ = true; }

  // -1 cannot be a real total, so it shows that start() was never called.
  std::int64_t total_bytes_ = -1;
  bool grown_ = false;
  bool finished_ = false;

 private:
  fs::path file_;
};

TEST(Backup, FileChangedWhileReadIsRefused) {
  PeerFixture peers(3);
  Vault vault = vault_on(peers);
  TempDir folder;
  // Two chunks long, so the file grows while its second half is still unread.
  write_text(folder / "log.txt", std::string(2 * MiB, 'l'));
  GrowFileOnFirstChunk progress(folder / "log.txt");
  EXPECT_EQ(failure_of([&] { vault.backup({folder.path()}, &progress); }),
            "StateError: File changed during backup; retry when it is closed");
  // The total was taken before the file grew, and finish() is called although the backup fails.
  EXPECT_EQ(progress.total_bytes_, 2 * MiB);
  EXPECT_TRUE(progress.grown_);
  EXPECT_TRUE(progress.finished_);
  EXPECT_TRUE(stored(peers, 0, "snapshots").empty());
}

}  // namespace
}  // namespace zelvo::testing
