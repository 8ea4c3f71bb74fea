/*
 * Runs one demonstration in this process and looks at what it leaves behind: live peer status, the
 * stored chunks read back through the recovery kit, and the files on disk. The DemoRun tests share
 * that one open Demo and only read from it. The DemoFolder tests make their own objects and never
 * call run(), as they are about which paths the constructor accepts and what it creates there.
 */
#include "demo/demo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/examine.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// Returns a reference into the manifest, so the manifest has to outlive the result. A missing path
// throws, which fails the calling test.
const Json& file_entry(const Json& manifest, const std::string& path) {
  for (const Json& entry : manifest.at("files")) {
    if (entry.at("path") == path) return entry;
  }
  throw std::runtime_error("no file entry " + path);
}

}  // namespace

// One demonstration, run once and kept open so its peers can still be asked.
class DemoRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    demo_ = new Demo(*folder_ / "demo");
    // The message is kept so that SetUp can fail each test with the reason, before any of them
    // reads a report that was never made.
    try {
      demo_->run();
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }
  static void TearDownTestSuite() {
    // The demo goes before its folder, since its peers are still open inside it.
    delete demo_;
    delete folder_;
  }
  // Relies on run() having succeeded, which SetUp has asserted by the time a test body runs.
  static const Json& report() { return *demo_->report(); }

  static TempDir* folder_;
  static Demo* demo_;
  static inline std::string failure_;  // why run() failed, if it did
};

TempDir* DemoRun::folder_ = nullptr;
Demo* DemoRun::demo_ = nullptr;

TEST_F(DemoRun, StatusAddsLivePeerRowsWithTheOfflinePeerMarked) {
  const Json status = demo_->status();
  std::vector<std::string> expected_members = member_names(report());
  expected_members.push_back("peers");
  EXPECT_EQ(member_names(status), expected_members);

  const int offline_device = report().at("offline_device").get<int>();
  const Json& peers = status.at("peers");
  ASSERT_EQ(peers.size(), 5u);
  int online = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Json& row = peers[i];
    // Device 1 is not a storage peer, so row 0 is device 2 and row 4 is device 6.
    const int device = static_cast<int>(i) + 2;
    SCOPED_TRACE(device);
    EXPECT_EQ(member_names(row), (std::vector<std::string>{"name", "online", "used", "quota"}));
    EXPECT_EQ(row.at("name"), "Device " + std::to_string(device));
    EXPECT_EQ(row.at("quota"), 67108864);
    if (device == offline_device) {
      EXPECT_EQ(row.at("online"), false);
      // An offline peer cannot be asked, so its usage is null and not zero.
      EXPECT_TRUE(row.at("used").is_null());
    } else {
      EXPECT_EQ(row.at("online"), true);
      EXPECT_GT(row.at("used").get<std::int64_t>(), 0);
      ++online;
    }
  }
  // Also catches an offline_device outside 2 to 6: no row would then match it, and the count would
  // be five.
  EXPECT_EQ(online, 4);
}

TEST_F(DemoRun, SampleDataIsStoredAsThreeChunksReadableThroughTheKit) {
  // The offline peer is skipped; the others still hold the first snapshot.
  Vault recovered = Vault::load(demo_->root() / "recovery-kit.json");
  const std::string first_id = report().at("snapshots").at(0).at("id");
  const Json manifest = recovered.manifest(first_id);
  const Json& sample = file_entry(manifest, "1-Documents/Sample data.bin");
  EXPECT_EQ(sample.at("bytes"), 2097252);
  std::vector<std::int64_t> chunk_sizes;
  for (const Json& chunk : sample.at("chunks")) chunk_sizes.push_back(chunk.at("bytes"));
  // Chunks are cut at 1 MiB with the rest in the last one: 2 x 1048576 + 100 = 2097252.
  EXPECT_EQ(chunk_sizes, (std::vector<std::int64_t>{1048576, 1048576, 100}));
}

TEST_F(DemoRun, FolderHoldsPeersKitRestoredFilesAndReport) {
  const fs::path& root = demo_->root();
  // With the original folder gone, the restored files can only have come out of the peers'
  // storage.
  EXPECT_FALSE(fs::exists(root / "original-computer"));
  for (int device = 2; device <= 6; ++device) {
    EXPECT_TRUE(fs::is_directory(root / "peers" / ("device-" + std::to_string(device)))) << device;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "recovery-kit.json"));

  const fs::path restored = root / "restored-files" / "1-Documents";
  EXPECT_EQ(read_text(restored / "Welcome.txt"),
            "Zelvo Backup: these files belong to the owner, not the storage peers.\n");
  EXPECT_EQ(read_text(restored / "Private notes.txt"),
            "Only the recovery key should unlock this sample document.\n");
  EXPECT_EQ(fs::file_size(restored / "Sample data.bin"), 2097252u);
  EXPECT_TRUE(fs::is_directory(restored / "Empty folder"));

  const std::string report_text = read_text(root / "test-report.json");
  EXPECT_EQ(report_text, write_json(report(), JsonForm::indented));
  EXPECT_NE(report_text.back(), '\n');
}

TEST(DemoFolder, RefusesAnExistingPathAndLeavesItUntouched) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  struct Case {
    const char* name;
    void (*make)(const fs::path& path);
  };
  // The dangling link is the hard case: a check that follows links finds nothing there, yet the
  // name is taken.
  const Case cases[] = {
      {"empty folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"folder with a file",
       [](const fs::path& path) {
         fs::create_directory(path);
         write_text(path / "keep.txt", "mine");
       }},
      {"regular file", [](const fs::path& path) { write_text(path, "mine"); }},
      {"dangling link", [](const fs::path& path) { ::zelvo::testing::make_symlink("nowhere", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    c.make(folder / "demo");
    const std::string before = describe_tree(folder.path());
    EXPECT_THROW(Demo{folder / "demo"}, AlreadyExists);
    EXPECT_EQ(describe_tree(folder.path()), before);
  }
}

TEST(DemoFolder, MakesAnEmptyAbsoluteFolderWithMissingParents) {
  TempDir folder;
  struct Case {
    const char* name;
    fs::path given;
    fs::path expected;
  };
  // The cases share one TempDir, so each needs a target of its own. The first also creates "a",
  // which the last one passes through. A path that ends in a separator or a dot has no useful
  // filename until it is normalised.
  const Case cases[] = {
      {"missing parents", folder / "a" / "b" / "demo", folder / "a" / "b" / "demo"},
      {"relative", fs::relative(folder / "relative-demo"), folder / "relative-demo"},
      {"trailing separator", folder / "slash-demo" / "", folder / "slash-demo"},
      {"dot components", folder / "a" / ".." / "dotted-demo" / ".", folder / "dotted-demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.given.empty()) continue;  // no relative path leads to a drive other than the current folder's
#endif
    Demo demo(c.given);
    EXPECT_TRUE(demo.root().is_absolute());
    EXPECT_EQ(demo.root().filename(), c.expected.filename());
    // equivalent() asks the file system whether both paths lead to the same folder, so a different
    // spelling does no harm, but a folder that was not created does.
    EXPECT_TRUE(fs::equivalent(demo.root(), c.expected));
    EXPECT_TRUE(fs::is_empty(c.expected));
    EXPECT_FALSE(demo.report().has_value());
    // Status builds on the report, so before run() there is nothing to return and the call must
    // throw.
    EXPECT_THROW(demo.status(), StateError);
  }
}

}  // namespace zelvo::testing
