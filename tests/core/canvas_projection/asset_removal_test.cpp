/*
 * Runs the three removal modes on a scratch library and checks both the database rows and the
 * files on disk. Keep unlinks the asset from a project, move-out puts the file back where it came
 * from before the record goes, and delete drops the record together with the library's copy. Two
 * rules run through the cases: a file whose origin is also its store path stays on disk, and an
 * asset another project uses keeps its record on move-out.
 */
#include "core/projects/asset_removal.h"

#include <gtest/gtest.h>

#include "common/test_library.h"

namespace qv::core::projects {
namespace {
namespace fs = std::filesystem;

// Names match by exact case, so "Keep" is refused, and the message repeats the text that was
// given.
TEST(AssetRemoval, ModeNamesAreExact) {
  EXPECT_EQ(parse_asset_removal_mode("keep").value(), AssetRemovalMode::kKeep);
  EXPECT_EQ(parse_asset_removal_mode("move_out").value(), AssetRemovalMode::kMoveOut);
  EXPECT_EQ(parse_asset_removal_mode("delete").value(), AssetRemovalMode::kDelete);
  auto bad = parse_asset_removal_mode("Keep");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(format_app_error(bad.error()), "未知删除模式: Keep");
}

// True means there is no user file to move back to. That holds without an origin, for the
// "extension" source, and for an origin that is both in a temporary folder and named like the
// program's own temporary files. One of these last two alone is not enough, as the two rows marked
// false show.
TEST(AssetRemoval, UserOriginalRule) {
  const struct {
    std::optional<std::string> origin, source;
    bool none;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"/home/u/a.png", std::string("extension"), true},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\quorvelle-upload-1.png", std::nullopt, true},
      {"/tmp/quorvelle-cloud-x.png", std::nullopt, true},
      {"/private/var/folders/ab/cd/T/quorvelle-dreamina-1.png", std::nullopt, true},
      {"/var/folders/ab/cd/T/other.png", std::nullopt, false},
      {"/home/u/quorvelle-upload-1.png", std::nullopt, false},
      {"/home/u/a.png", std::string("imported"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_no_user_original(c.origin, c.source), c.none) << c.origin.value_or("none");
  }
}

// Keeps the user's folder apart from the library, so a test can tell a file given back to the user
// from the library's copy.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_project("p2");
  }
  // Puts the asset in p1 only, so move-out is free to drop its record unless a test adds a second
  // project. The stored file reads "image of" plus the id, which the tests use to recognise it.
  std::string add(const std::string& id, std::optional<std::string> origin) {
    lib.add_asset(id, origin);
    lib.add_member("p1", id);
    return lib.store_path(id).string();
  }
  Result<AssetRemovalOutcome> remove(const std::string& id, AssetRemovalMode mode,
                                     std::optional<std::string> project = "p1") {
    return delete_asset_with_mode_blocking(lib.paths(), nullptr, lib.db(), id, mode, project);
  }
  std::int64_t rows(const std::string& id) {
    return lib.count("SELECT COUNT(*) FROM assets WHERE id='" + id + "'");
  }
  test::ScratchDir user;
  test::TestLibrary lib;
};

TEST_F(Removal, KeepOnlyUnlinks) {
  add("a", std::nullopt);
  // With no project given there is no membership to remove, and the call still succeeds with zero
  // counts.
  auto out = remove("a", AssetRemovalMode::kKeep, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(serialize_asset_removal_outcome(*out).dump(),
            "{\"deleted_assets\":0,\"removed_members\":0,\"moved_files\":0,\"failed_moves\":[]}");
  out = remove("a", AssetRemovalMode::kKeep);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->removed_members, 1u);
  EXPECT_EQ(rows("a"), 1);
  EXPECT_TRUE(test::path_present(lib.store_path("a")));

  auto missing = remove("zz", AssetRemovalMode::kKeep);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_app_error(missing.error()), "not found: asset zz");
}

// Nothing exists at the origin yet, so the file can go back there. Its record, its library copy
// and its thumbnail must then be gone.
TEST_F(Removal, MoveOutPutsTheFileBack) {
  const fs::path origin = user / "back.png";
  add("a", origin.string());
  auto out = remove("a", AssetRemovalMode::kMoveOut);
  ASSERT_TRUE(out.has_value()) << format_app_error(out.error());
  EXPECT_EQ(out->moved_files, 1u);
  EXPECT_EQ(out->deleted_assets, 1u);
  EXPECT_EQ(test::read_file(origin), "image of a");
  EXPECT_FALSE(test::path_present(lib.store_path("a")));
  EXPECT_FALSE(test::path_present(lib.thumb_path("a")));
  EXPECT_EQ(rows("a"), 0);
}

TEST_F(Removal, MoveOutKeepsAnOriginThatStillExists) {
  // The origin holds the library's bytes: the library copy is redundant and goes.
  const fs::path same = user / "same.png";
  test::write_file(same, "image of a");
  add("a", same.string());
  // The asset counts as deleted but no file as moved, since the origin already has the content.
  auto out = remove("a", AssetRemovalMode::kMoveOut);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->moved_files, 0u);
  EXPECT_EQ(out->deleted_assets, 1u);
  EXPECT_EQ(test::read_file(same), "image of a");
  EXPECT_FALSE(test::path_present(lib.store_path("a")));

  // Another file now sits at the origin: neither is given up.
  const fs::path other = user / "still.png";
  test::write_file(other, "user bytes");
  add("b", other.string());
  // The conflict is not an error of the call: it succeeds and lists the id under failed_moves, so
  // callers have to look there as well.
  out = remove("b", AssetRemovalMode::kMoveOut);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->deleted_assets, 0u);
  EXPECT_EQ(out->failed_moves, std::vector<std::string>{"b"});
  EXPECT_EQ(test::read_file(other), "user bytes");
  EXPECT_EQ(test::read_file(lib.store_path("b")), "image of b");
  EXPECT_EQ(rows("b"), 1);
}

// Origin and store path are the same file here, so there is nothing to move. The record and
// thumbnail go, but removing the file would destroy the original.
TEST_F(Removal, MoveOutOfAFileKeptInPlace) {
  add("a", std::nullopt);
  lib.exec("UPDATE assets SET origin_path=store_path WHERE id='a';");
  auto out = remove("a", AssetRemovalMode::kMoveOut);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(rows("a"), 0);
  EXPECT_TRUE(test::path_present(lib.store_path("a")));
  EXPECT_FALSE(test::path_present(lib.thumb_path("a")));
}

// The origin is free, so only the membership in p2 holds the file back. The asset leaves p1 and is
// still listed as a failed move because its file stayed.
TEST_F(Removal, MoveOutOfASharedAssetOnlyLeavesTheProject) {
  add("a", (user / "gone.png").string());
  lib.add_member("p2", "a");
  auto out = remove("a", AssetRemovalMode::kMoveOut);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->removed_members, 1u);
  EXPECT_EQ(out->failed_moves, std::vector<std::string>{"a"});
  EXPECT_EQ(rows("a"), 1);
}

// These assets have no place to go back to that the library may write, so the whole call fails
// with an error instead of reporting a failed move.
TEST_F(Removal, MoveOutRefusals) {
  add("ext", (user / "e.png").string());
  lib.exec("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('ext','f');");
  auto out = remove("ext", AssetRemovalMode::kMoveOut);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(format_app_error(out.error()), "外部原图不由栖羽管理，请移除引用");
  add("tmp", "/tmp/quorvelle-upload-9.png");
  out = remove("tmp", AssetRemovalMode::kMoveOut);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(format_app_error(out.error()), "该素材没有可恢复的原始文件位置，请使用物理删除");
}

TEST_F(Removal, DeleteNeverTakesTheUsersOwnFile) {
  add("a", std::nullopt);
  lib.exec("UPDATE assets SET origin_path=store_path WHERE id='a';");
  // Deletes without naming a project although the asset is a member of p1, and the record must go
  // all the same.
  auto out = remove("a", AssetRemovalMode::kDelete, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->deleted_assets, 1u);
  EXPECT_EQ(rows("a"), 0);
  EXPECT_TRUE(test::path_present(lib.store_path("a")));

  // The counterpart with no origin: the stored file belongs to the library, so it and its
  // thumbnail are removed.
  add("b", std::nullopt);
  out = remove("b", AssetRemovalMode::kDelete);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(test::path_present(lib.store_path("b")));
  EXPECT_FALSE(test::path_present(lib.thumb_path("b")));
}

}  // namespace
}  // namespace qv::core::projects
