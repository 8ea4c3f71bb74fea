/*
 * Drives package staging with bytes held in memory, so no network is involved. A release record
 * made from the package gives the digest and length to expect, and a recording stream hands the
 * bytes out while noting how much was asked for and which files were in the folder at that moment.
 * The tests then compare the folder listing and the bytes served with what a finished or refused
 * package should leave. The last test feeds the stager block by block and looks at its requests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/errors.h"
#include "support/examine.h"
#include "support/test_support.h"
#include "updates/updates.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::names_in;
using testing::read_text;
using testing::write_text;

Json release_for(BytesView package) {
  return Json{{"sha256", sha256_hex(package)}, {"bytes", static_cast<std::int64_t>(package.size())}};
}

// A stream over fixed bytes that notes every request and what the folder held meanwhile.
struct RecordingStream {
  Bytes content;
  fs::path folder;
  std::size_t served = 0;
  std::size_t largest_request = 0;
  std::vector<std::string> seen_while_streaming{};
  unsigned temporary_mode = 0;

  // The returned function keeps a pointer to this object, so the object has to stay in place while
  // the stream is in use.
  ByteStream stream() {
    return [this](std::size_t max) {
      largest_request = std::max(largest_request, max);
      seen_while_streaming = names_in(folder);
#ifndef _WIN32
      for (const auto& name : seen_while_streaming) {
        if (name.starts_with(".download-")) temporary_mode = testing::mode_of(folder / name);
      }
#endif
      // At most what is left is handed out, so served cannot pass the content size and the
      // subtraction cannot wrap. Once the content is used up the block is empty.
      const std::size_t length = std::min(max, content.size() - served);
      Bytes block = content.substr(served, length);
      served += length;
      return block;
    };
  }
};

Bytes pattern(std::size_t size) {
  Bytes data(size, '\0');
  // Without the i / 7 term the bytes would repeat every 256. With it, byte 0 is 0 and byte 1048576
  // is 36, so swapped or repeated blocks change the content.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

TEST(StageStream, CopiesInBoundedBlocksThroughAnOwnerOnlyTemporary) {
  TempDir dir;
  const fs::path root = dir / "profile" / "updates";
  const Bytes package = pattern(2 * 1048576 + 12345);
  RecordingStream source{package, root};
  const fs::path staged = stage_stream(source.stream(), release_for(package), root);

  EXPECT_EQ(staged, root / (sha256_hex(package) + ".package"));
  EXPECT_EQ(read_text(staged), package);
  EXPECT_EQ(names_in(root), std::vector<std::string>{staged.filename().string()});
  EXPECT_EQ(source.largest_request, 1048576u);
  EXPECT_EQ(source.served, package.size());
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(source.temporary_mode, 0600u);
#endif
  ASSERT_EQ(source.seen_while_streaming.size(), 1u);
  EXPECT_TRUE(source.seen_while_streaming[0].starts_with(".download-"));
}

TEST(StageStream, ReplacesAnAlteredPackageOfTheSameName) {
  TempDir dir;
  const Bytes package = pattern(5000);
  const fs::path target = dir / (sha256_hex(package) + ".package");
  write_text(target, "tampered");
  RecordingStream source{package, dir.path()};
  EXPECT_EQ(stage_stream(source.stream(), release_for(package), dir.path()), target);
  EXPECT_EQ(read_text(target), package);
}

TEST(StageStream, RefusesAWrongLengthOrDigestAndLeavesNoFile) {
  const Bytes package = pattern(3 * 1048576);
  const struct {
    const char* name;
    Bytes served;
    const char* message;
    std::size_t most_read;  // the stream may be longer; no more than this is read from it
  } cases[] = {
      {"one byte over", package + "x", "Package exceeds signed size", package.size() + 1},
      {"far over", package + pattern(2 * 1048576), "Package exceeds signed size", package.size() + 1},
      {"one byte short", package.substr(0, package.size() - 1), "Downloaded package failed verification",
       package.size() - 1},
      {"empty", "", "Downloaded package failed verification", 0},
      {"same length, other content", pattern(3 * 1048576 - 1) + "y", "Downloaded package failed verification",
       package.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingStream source{c.served, dir.path()};
    try {
      stage_stream(source.stream(), release_for(package), dir.path());
      ADD_FAILURE() << "staged";
    } catch (const InvalidInput& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    // A package of 3145728 bytes followed by more is read up to byte 3145729: that one extra byte
    // proves the overrun, and the rest of a 2 MiB surplus stays unread.
    EXPECT_EQ(source.served, c.most_read);
  }
}

TEST(StageStream, RefusesAReleaseWithoutAValidDigestOrSize) {
  TempDir dir;
  RecordingStream source{"abc", dir.path()};
  const Json good = release_for("abc");
  Json bad_digest = good;
  bad_digest["sha256"] = "abc";
  Json bad_size = good;
  bad_size["bytes"] = 0;
  for (const Json& release : {bad_digest, bad_size}) {
    EXPECT_THROW(stage_stream(source.stream(), release, dir.path()), InvalidInput);
  }
  // Both refusals come before the first request, so the shared stream has served nothing.
  EXPECT_EQ(source.served, 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(PackageStager, AskingForOneByteMoreThanIsLeftShowsAnOverrun) {
  TempDir dir;
  const Bytes package = pattern(1048576 + 10);
  PackageStager stager(release_for(package), dir.path());
  EXPECT_EQ(stager.wanted(), 1048576u);
  stager.feed(BytesView(package).substr(0, 1048576));
  // Ten bytes are left and one more is asked for: a block of 11 would reveal a package that is too
  // long. The first request was also what was left plus one, capped at 1048576.
  EXPECT_EQ(stager.wanted(), 11u);
  stager.feed(BytesView(package).substr(1048576));
  EXPECT_EQ(stager.wanted(), 1u);
  EXPECT_EQ(read_text(stager.finish()), package);
}

}  // namespace
}  // namespace zelvo
