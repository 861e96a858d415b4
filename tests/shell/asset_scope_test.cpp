/*
 * Tests which paths a scope of granted folders and files lets through, and how a Range header
 * becomes a status, an offset and a length. The first test builds a small tree with links in it,
 * grants parts of it, then asks check() about files and covers() about folders. The second works
 * on numbers alone and needs no file.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::write_file;

TEST(AssetScopeTest, FoldersAndFilesAfterCanonicalising) {
  ScratchDir dir;
  write_file(dir / "lib/images/2026/a.jpg", "a");
  write_file(dir / "lib/top.png", "t");
  write_file(dir / "flat/one.png", "1");
  write_file(dir / "flat/sub/two.png", "2");
  write_file(dir / "outside/secret.txt", "s");
  write_file(dir / "outside/single.mp4", "v");
  write_file(dir / "lib-other/x.png", "x");
  // One link leads out of a granted folder and the other into one; the target decides, not the
  // place of the link.
  fs::create_symlink(dir / "outside", dir / "lib/escape");
  fs::create_symlink(dir / "lib/images/2026/a.jpg", dir / "outside/link-in.jpg");

  AssetScope scope;
  scope.allow_directory(dir / "lib", true);
  scope.allow_directory(dir / "flat", false);
  scope.allow_file(dir / "outside/single.mp4");
  // Granted before it exists; a file created in it further down must still pass.
  scope.allow_directory(dir / "not-there-yet", true);

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {dir / "lib/images/2026/a.jpg", true},
      {dir / "lib/top.png", true},
      {dir / "lib/../lib/top.png", true},
      {dir / "lib/../outside/secret.txt", false},
      {dir / "lib/escape/secret.txt", false},  // a link out of the folder
      {dir / "outside/link-in.jpg", true},     // a link into it resolves inside
      {dir / "outside/single.mp4", true},
      {dir / "outside/secret.txt", false},
      {dir / "lib-other/x.png", false},  // a name that only starts the same
      {dir / "flat/one.png", true},
      {dir / "flat/sub/two.png", false},  // not recursive
      {dir / "lib/images", false},        // folders are not files
      {dir / "lib/missing.png", false},
      {"lib/top.png", false},  // relative paths never
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.check(c.path).has_value(), c.allowed) << c.path;
  }
  write_file(dir / "not-there-yet/new.png", "n");
  EXPECT_TRUE(scope.check(dir / "not-there-yet/new.png").has_value());
  // Unlike check(), covers() accepts folders and paths that do not exist yet, but a link leading
  // out is still refused.
  EXPECT_TRUE(scope.covers(dir / "lib/images"));
  EXPECT_TRUE(scope.covers(dir / "lib/new-folder/x"));
  EXPECT_FALSE(scope.covers(dir / "lib/escape"));
  EXPECT_FALSE(scope.covers(dir / "outside"));
  EXPECT_FALSE(scope.covers(dir.path()));
}

TEST(AssetScopeTest, RangePlans) {
  // The chunk limits open-ended ranges only: bytes=0- gets 100 of the 1000 bytes, while
  // bytes=10-5000 is cut at the file's end and gets 990.
  constexpr std::uint64_t kChunk = 100;
  // Several ranges, a reversed range or another unit give the whole file with 200; a start at the
  // file's end or a suffix of zero bytes gives 416.
  struct Case {
    std::optional<std::string_view> header;
    int status;
    std::uint64_t offset, length;
    const char* content_range;
  } cases[] = {
      {std::nullopt, 200, 0, 1000, ""},
      {"bytes=0-", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=950-", 206, 950, 50, "bytes 950-999/1000"},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=10-5000", 206, 10, 990, "bytes 10-999/1000"},
      {"bytes=-30", 206, 970, 30, "bytes 970-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"bytes=20-10", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"bytes=x-", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    auto plan = plan_file_range(1000, c.header, kChunk);
    std::string h(c.header.value_or("(none)"));
    EXPECT_EQ(plan.status, c.status) << h;
    // A 416 has no bytes to send, so its offset and length are not compared.
    if (c.status != 416) {
      EXPECT_EQ(plan.offset, c.offset) << h;
      EXPECT_EQ(plan.length, c.length) << h;
    }
    EXPECT_EQ(plan.content_range, c.content_range) << h;
  }
  // An empty file has no byte 0, so even bytes=0- cannot be met.
  EXPECT_EQ(plan_file_range(0, "bytes=0-", kChunk).status, 416);
}

}  // namespace
}  // namespace qv::shell
