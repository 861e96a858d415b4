/*
 * Checks unpack_archive on small archives that the tests write themselves, from entries with a
 * path, a mode, content or a link target. It covers what a good archive leaves on disk, which
 * entries are refused as leading outside the target folder, and how a stop request and a damaged
 * file are reported. Failures are told apart by the error's kind, with its text checked beside it.
 */
#include "platform/archive_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/scratch_dir.h"
#include "fakes/llama_server/archive.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;

// lstat looks at a link itself instead of its target. The mask 07777 keeps the set-id and sticky
// bits, so a set-user-id bit that slipped through would show as 04755 and not pass for 0755.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ArchiveUnpack, BothFormatsKeepTreeAndModes) {
  for (auto format : {ArchiveFormat::kZip, ArchiveFormat::kTarGz}) {
    SCOPED_TRACE(format == ArchiveFormat::kZip ? "zip" : "tar.gz");
    test::ScratchDir dir;
    fs::create_directories(dir / "out");
    test::write_archive(dir / "a", format,
                        {{.path = "bin/", .mode = 0755, .directory = true},
                         {.path = "bin/llama-server", .content = "#!/bin/sh\n", .mode = 04755},
                         {.path = "bin/libggml.so", .content = std::string(70'000, 'g')},
                         {.path = "bin/current", .symlink = "libggml.so"}});
    // An older file of the same name is replaced.
    fs::create_directories(dir / "out/bin");
    test::write_file(dir / "out/bin/libggml.so", "old");
    auto r = unpack_archive(dir / "a", dir / "out");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // Executable stays executable; set-id bits never come from a download.
    EXPECT_EQ(mode_of(dir / "out/bin/llama-server"), 0755u);
    EXPECT_EQ(mode_of(dir / "out/bin/libggml.so"), 0644u);
    EXPECT_EQ(test::read_file(dir / "out/bin/libggml.so"), std::string(70'000, 'g'));
    EXPECT_EQ(fs::read_symlink(dir / "out/bin/current"), "libggml.so");
  }
}

// Each bad entry follows a harmless one, so the refusal has to come from the entry itself and not
// from an archive that is bad from the start.
TEST(ArchiveUnpack, EntriesLeavingTheFolderAreRefusedBeforeWriting) {
  struct Case {
    std::string what;
    ArchiveEntry bad;
  };
  const std::vector<Case> cases = {
      {"dot-dot", {.path = "../x", .content = "escaped"}},
      {"inner dot-dot", {.path = "bin/../../x", .content = "escaped"}},
      {"absolute", {.path = "/tmp/qv-unpack-absolute-x", .content = "escaped"}},
      {"link out", {.path = "bin/out", .symlink = "../../x"}},
      {"absolute link", {.path = "out", .symlink = "/etc"}},
  };
  for (auto format : {ArchiveFormat::kZip, ArchiveFormat::kTarGz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      test::ScratchDir dir;
      // The target lies two levels down so that an escape would still land inside the scratch
      // folder: both ../x and bin/../../x lead from a/b/out to a/b/x.
      fs::create_directories(dir / "a/b/out");
      test::write_archive(dir / "pkg", format, {{.path = "ok.txt", .content = "fine"}, c.bad});
      auto r = unpack_archive(dir / "pkg", dir / "a/b/out");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, UnpackFailure::kOutward);
      // The text names the offending entry, and for a link that is the link's own path, not its
      // target.
      EXPECT_EQ(r.error().text, c.bad.path);
      EXPECT_FALSE(fs::exists(dir / "a/b/x"));
      EXPECT_FALSE(fs::exists(dir / "a/x"));
      // symlink_status does not follow the link. A plain exists() would follow it to the missing x
      // and answer false even if the link had been created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a/b/out/bin/out")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a/b/out/out")));
      EXPECT_FALSE(fs::exists("/tmp/qv-unpack-absolute-x"));
    }
  }
}

TEST(ArchiveUnpack, StopAndDamage) {
  test::ScratchDir dir;
  fs::create_directories(dir / "out");
  test::write_archive(dir / "pkg", ArchiveFormat::kZip,
                      {{.path = "one", .content = "1"}, {.path = "two", .content = "2"}});
  int asked = 0;
  // The callback answers false the first time and true from the second time on, so the stop
  // arrives after the unpacking has begun to ask, and the second entry must not appear.
  auto r = unpack_archive(dir / "pkg", dir / "out", [&] { return ++asked > 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UnpackFailure::kStopped);
  EXPECT_FALSE(fs::exists(dir / "out/two"));

  test::write_file(dir / "junk", "not an archive at all");
  r = unpack_archive(dir / "junk", dir / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UnpackFailure::kArchive);
  EXPECT_FALSE(r.error().text.empty());
}

}  // namespace
}  // namespace qv::platform
