/*
 * Runs whole project deletions against a test library and checks what is left in the database and
 * on disk. Without a confirmation the project goes and its assets stay; with one that matches the
 * current plan, assets used by that project alone go too, files included. With a data folder
 * attached, shared files in the project's folder are first copied to another project's folder.
 * Files to be removed are listed in a manifest and staged under temporary names, so a refused step
 * can put them back. One fixture adds a hook that disturbs the disk just after the manifest is
 * written.
 */
#include "core/project_deletion/project_deletion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/error_text.h"
#include "common/test_library.h"
#include "core/file_workspace/moves.h"
#include "core/file_workspace/state.h"

namespace qv::core::project_deletion {
namespace {
namespace fs = std::filesystem;
using test::path_present;

using test::text_of;

// A data folder in which p1's folder holds "shot", used by p1, p2 and p3 (p3 created first),
// and "lonely", used by p1 alone.
struct SharedFolders {
  // Declared first because members are initialised in order and the paths below are built from it.
  test::ScratchDir data;
  fs::path p1_folder = data / "项目" / "one-p1";
  fs::path p3_folder = data / "项目" / "three-p3";
  fs::path shared_file = p1_folder / "shot.png";
  fs::path lonely_file = p1_folder / "lonely.png";
  fs::path source_record = p1_folder / ".quorvelle" / "shot.json";
  fs::path copy = p3_folder / "shot.png";
  fs::path copy_record = p3_folder / ".quorvelle" / "shot.json";

  // Needs the projects p1 and p2 that the fixture's SetUp has added, so it is built inside a test
  // body. It fills the fixture's own pointer, which confirmation() and remove() then pass on.
  SharedFolders(test::TestLibrary& lib,
                std::shared_ptr<file_workspace::FileWorkspaceState>& data_folder) {
    fs::create_directories(p1_folder);
    fs::create_directories(p3_folder);
    file_workspace::FileWorkspaceConfig config;
    config.root = data.path();
    // p2 has no folder entry here, while p3, the project that is to receive the shared file, does.
    config.projects = {{"p1", p1_folder}, {"p3", p3_folder}};
    data_folder = std::make_shared<file_workspace::FileWorkspaceState>(data / "file-workspace.json",
                                                                       data.path(), config);
    lib.add_project({.id = "p3", .created_at = 50});  // created before p2 (100)
    lib.add_asset_at("shot", shared_file);
    lib.add_asset_at("lonely", lonely_file);
    // The source's side record is just "{}", so the fields later found in the record beside the
    // copy cannot have come from it.
    test::write_file(source_record, "{}");
    for (const auto* p : {"p1", "p2", "p3"}) lib.add_member(p, "shot");
    lib.add_member("p1", "lonely");
  }
};

class Deletion : public ::testing::Test {
 protected:
  // p1 has two members: "mine", which it alone uses, and "ours", shared with p2. The counts
  // expected in the tests follow from this split.
  void SetUp() override {
    lib.add_project("p1");
    lib.add_project("p2");
    lib.add_asset("mine");
    lib.add_asset("ours");
    lib.add_member("p1", "mine");
    lib.add_member("p1", "ours");
    lib.add_member("p2", "ours");
  }
  // The database lock is released on return, before remove() goes to work on the same database. If
  // planning fails, the test is marked as failed and the empty string is returned, which remove()
  // refuses.
  std::string confirmation() {
    auto conn = lib.db().lock();
    auto plan = analyze_project_deletion(conn, lib.paths(), data_folder.get(), "p1");
    EXPECT_TRUE(plan.has_value());
    return plan ? plan->confirmation : "";
  }
  // No value means keep mode, while a value asks for the exclusive assets to be deleted and has to
  // match the current plan.
  Result<ProjectDeletionOutcome> remove(std::optional<std::string> confirm) {
    return transfer_and_delete_project(lib.db(), lib.paths(), data_folder.get(), "p1", confirm);
  }
  // Fits the library as SetUp leaves it: two members of p1 and exactly two images. SharedFolders
  // adds two more members to p1, so this check cannot be used together with it.
  void expect_untouched() {
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1'"), 2);
    EXPECT_TRUE(path_present(lib.store_path("mine")));
    EXPECT_TRUE(path_present(lib.thumb_path("mine")));
    EXPECT_EQ(test::names_in(lib.paths().images_dir),
              (std::vector<std::string>{"mine.png", "ours.png"}));
    EXPECT_TRUE(test::names_in(staging_folder(lib.paths())).empty());
  }
  test::TestLibrary lib;
  // Attached by SharedFolders; without it the library has no data folder.
  std::shared_ptr<file_workspace::FileWorkspaceState> data_folder;
};

TEST_F(Deletion, KeepModeRemovesOnlyTheProject) {
  auto out = remove(std::nullopt);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->removed_members, 2u);
  EXPECT_EQ(out->deleted_assets, 0u);
  // Nothing is deleted in keep mode, so "mine" counts as preserved as well, although no other
  // project uses it.
  EXPECT_EQ(out->preserved_shared, 2u);
  EXPECT_TRUE(out->cleanup_pending.empty());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_TRUE(path_present(lib.store_path("mine")));
  // The manifest was written and settled.
  EXPECT_TRUE(path_present(staging_folder(lib.paths())));
  EXPECT_TRUE(test::names_in(staging_folder(lib.paths())).empty());
}

TEST_F(Deletion, ConfirmedDeletionRemovesExclusiveAssetsAndFiles) {
  auto out = remove(confirmation());
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  // Both memberships end, but they split into one asset deleted and one preserved because p2 still
  // uses it.
  EXPECT_EQ(out->deleted_assets, 1u);
  EXPECT_EQ(out->removed_members, 2u);
  EXPECT_EQ(out->preserved_shared, 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id='mine'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id='ours'"), 1);
  EXPECT_EQ(test::names_in(lib.paths().images_dir), std::vector<std::string>{"ours.png"});
  EXPECT_EQ(test::names_in(lib.paths().thumbnails_dir), std::vector<std::string>{"ours.webp"});
  EXPECT_TRUE(test::names_in(staging_folder(lib.paths())).empty());
}

TEST_F(Deletion, StaleOrEmptyConfirmationIsRefused) {
  const std::string old = confirmation();
  // Moving the modification time by three seconds leaves the content as it was, yet makes the
  // earlier confirmation stale: file times are part of what was confirmed.
  fs::last_write_time(lib.store_path("mine"),
                      fs::last_write_time(lib.store_path("mine")) + std::chrono::seconds(3));
  // An empty confirmation is still a confirmation and must be refused; taking it for keep mode
  // would delete the project without the consent that was asked for.
  for (const std::string& c : {std::string(), old}) {
    auto out = remove(c);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(text_of(out.error()), "项目素材或文件已变化，请重新打开删除确认");
    expect_untouched();
  }
}

TEST_F(Deletion, UnfinishedWorkIsRefusedBeforeAnythingMoves) {
  lib.exec(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) VALUES "
      "('q1','gen','{}','running',1,'p1');");
  // Planning still succeeds while the task is running; the refusal comes from the deletion itself.
  auto out = remove(confirmation());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()),
            "项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除");
  lib.exec("DELETE FROM task_queue;");
  expect_untouched();
}

// Runs `action` once the manifest is on disk, with the manifest as written.
class HookedDeletion : public Deletion {
 protected:
  // The hook is a plain function without a context argument, so the running test is stored in a
  // static pointer before the hook is installed.
  void SetUp() override {
    Deletion::SetUp();
    current = this;
    detail::deletion_pauses.set(&HookedDeletion::trampoline);
  }
  void TearDown() override {
    // The hook goes first and the pointer after it, so the hook is not left installed for tests
    // that do not expect it.
    detail::deletion_pauses.set(nullptr);
    current = nullptr;
  }
  // Other pause points are ignored, and so is this one while no action is set, which lets a test
  // switch the disturbance off between two runs.
  static void trampoline(std::string_view point) {
    if (point != "manifest-written" || current == nullptr || !current->action) return;
    const fs::path staging = staging_folder(current->lib.paths());
    for (const auto& name : test::names_in(staging)) {
      // The action gets the manifest as read back from disk, because the operation id it needs for
      // staged names is made inside the deletion. Entries that do not parse are passed over.
      auto m = parse_manifest(test::read_file(staging / name));
      if (m) current->action(*m);
    }
  }
  static inline HookedDeletion* current = nullptr;
  std::function<void(const Manifest&)> action;
};

TEST_F(HookedDeletion, StagedNameConflictPutsEveryFileBack) {
  fs::path squatter;
  action = [&](const Manifest& m) {
    // A failed assertion leaves the lambda alone, not the test; the deletion would then go on with
    // nothing in its way.
    ASSERT_EQ(m.files.size(), 2u);
    // The staged name is worked out from the file, the operation id and the file's index in the
    // manifest. Index 1 therefore has to go with files[1], or the planted file would sit at a name
    // the deletion does not use.
    squatter = staged_deletion_path(m.files[1], m.operation, 1);
    test::write_file(squatter, "not ours");
  };
  auto out = remove(confirmation());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "删除暂存路径冲突");
  // The file in the way belongs to someone else, so it has to survive both the refusal and the
  // restoring of the others.
  EXPECT_EQ(test::read_file(squatter), "not ours");
  fs::remove(squatter);
  expect_untouched();
}

TEST_F(HookedDeletion, FileReplacedByALinkIsRefusedAndTheRestComesBack) {
  const fs::path kept = lib.paths().thumbnails_dir / "elsewhere.webp";
  action = [&](const Manifest& m) {
    // files[1] is the thumbnail. After the swap its path still opens the same bytes through the
    // link, so the change shows up just when the link itself is looked at.
    fs::rename(m.files[1], kept);
    fs::create_symlink(kept, m.files[1]);
  };
  auto out = remove(confirmation());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "不删除链接文件或目录");
  // The link is left where it was, neither followed nor removed.
  EXPECT_TRUE(fs::is_symlink(lib.thumb_path("mine")));
  // The test takes back its own swap first, since the check below is for the starting state.
  fs::remove(lib.thumb_path("mine"));
  fs::rename(kept, lib.thumb_path("mine"));
  expect_untouched();
}

TEST_F(HookedDeletion, TransferStoppedAfterItsCopyRunsAgain) {
  SharedFolders f(lib, data_folder);
  fs::path squatter;
  action = [&](const Manifest& m) {
    // Even in keep mode there is something to stage, namely the originals of the transferred
    // files, so files[0] exists and its staged name can be blocked.
    squatter = staged_deletion_path(m.files[0], m.operation, 0);
    test::write_file(squatter, "not ours");
  };
  auto first = remove(std::nullopt);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(text_of(first.error()), "删除暂存路径冲突");
  // The copy and its side record stay; the library still points at the original.
  const std::string record = test::read_file(f.copy_record);
  EXPECT_TRUE(path_present(f.copy));
  // The stored path changes later than the copy is made. A stop between the two leaves the library
  // pointing at a file that is still there, and the copy is merely extra.
  EXPECT_EQ(
      lib.count("SELECT COUNT(*) FROM assets WHERE store_path='" + f.shared_file.string() + "'"),
      1);

  fs::remove(squatter);
  // Without this the second run would call the action as well and be blocked in the same way.
  action = nullptr;
  auto again = remove(std::nullopt);
  ASSERT_TRUE(again.has_value()) << text_of(again.error());
  EXPECT_EQ(again->moved_assets, 1u);
  // The record is unchanged byte for byte: the rerun accepted the copy and the record left by the
  // first attempt instead of refusing them as a conflict.
  EXPECT_EQ(test::read_file(f.copy_record), record);
  EXPECT_FALSE(path_present(f.shared_file));
}

TEST_F(Deletion, RefusedDeleteRestoresStagedFiles) {
  // The trigger makes SQLite abort the asset delete, so the failure comes from the database and
  // not from the disk; both rows and files have to be back afterwards.
  lib.exec(
      "CREATE TRIGGER test_refuse BEFORE DELETE ON assets BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END;");
  auto out = remove(confirmation());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "db: refused by test");
  expect_untouched();
}

TEST_F(Deletion, JoinedRestoreFailureNamesBothErrors) {
  const AppError first = AppError::db(DbError{5, "database is locked"});
  const Result<void> restore = fail(other_error("删除恢复文件缺失：/x"));
  EXPECT_EQ(text_of(join_restore_failure(first, restore)),
            "db: database is locked；文件恢复未完成：删除恢复文件缺失：/x");
  // The last argument drops the "db: " in front of the first error and leaves the rest of the text
  // alone.
  EXPECT_EQ(text_of(join_restore_failure(first, restore, true)),
            "database is locked；文件恢复未完成：删除恢复文件缺失：/x");
  // When the restore succeeded the first error passes through unchanged, so a caller can hand over
  // the restore result without looking at it.
  EXPECT_EQ(join_restore_failure(first, Result<void>{}), first);
}

TEST_F(Deletion, InterruptedEarlierDeletionIsSettledFirst) {
  // A manifest of another deletion whose project is gone: the next deletion finishes it.
  lib.add_asset("old");
  const fs::path staging = staging_folder(lib.paths());
  fs::create_directories(staging);
  Manifest m{"gone", "01HZX3K4M5N6P7Q8R9S0T1V2W3", {lib.store_path("old").string()}};
  ASSERT_TRUE(write_deletion_manifest(files::real_file_env(), staging, m).has_value());
  // The manifest is on disk before the file moves, so a stop between the two steps still leaves a
  // note of what was about to be staged. The 0 is the file's place in the manifest's list.
  fs::rename(lib.store_path("old"), staged_deletion_path(lib.store_path("old"), m.operation, 0));
  // This deletes p1, yet it settles what was recorded for "gone": leftovers are finished whatever
  // project they belonged to.
  ASSERT_TRUE(remove(std::nullopt).has_value());
  EXPECT_FALSE(path_present(staged_deletion_path(lib.store_path("old"), m.operation, 0)));
  EXPECT_TRUE(test::names_in(staging).empty());
}

TEST_F(Deletion, SharedFileInTheProjectFolderMovesToTheEarliestOtherProject) {
  SharedFolders f(lib, data_folder);
  // The tag exists in the database alone, so finding it in the record beside the copy shows that
  // the record is built from the library's rows.
  lib.exec(
      "INSERT INTO tags (id,name,source) VALUES ('t1','门','manual');"
      "INSERT INTO asset_tags (asset_id,tag_id,origin) VALUES ('shot','t1','manual');");

  auto out = remove(std::nullopt);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->moved_assets, 1u);
  EXPECT_EQ(test::read_file(f.copy), "image of shot");
  EXPECT_FALSE(path_present(f.shared_file));
  EXPECT_FALSE(path_present(f.source_record));
  EXPECT_TRUE(path_present(f.lonely_file));  // only the deleted project used it; mode keep
  {
    auto conn = lib.db().lock();
    EXPECT_EQ(
        conn.query_value<std::string>("SELECT store_path FROM assets WHERE id='shot'").value_or(""),
        f.copy.string());
    EXPECT_EQ(conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM external_asset_paths WHERE asset_id='shot'")
                  .value_or(0),
              2);
  }
  // The side record travels with the copy, named after the asset and naming the new file.
  const auto record = nlohmann::json::parse(test::read_file(f.copy_record));
  EXPECT_EQ(record["asset"]["id"], "shot");
  EXPECT_EQ(record["file"], "shot.png");
  // The hash is taken afresh from the copy, which ties the record to the bytes that actually
  // arrived.
  EXPECT_EQ(record["sha256"], file_workspace::fingerprint_file(f.copy).value());
  EXPECT_EQ(record["tags"][0]["name"], "门");
}

TEST_F(Deletion, DifferentSideRecordAtTheTargetStopsTheDeletion) {
  SharedFolders f(lib, data_folder);
  // The target record is valid JSON with a plausible version but holds a note of the user's, and
  // overwriting it would lose that note.
  test::write_file(f.copy_record, "{\"version\":2,\"note\":\"the user's\"}");

  auto out = remove(std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "目标随图资料已有不同内容，不会覆盖：" + f.copy_record.string());
  EXPECT_EQ(test::read_file(f.copy_record), "{\"version\":2,\"note\":\"the user's\"}");
  // The conflict stops the deletion before anything is removed: the project, the original, its
  // side record and the stored path are all as before.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 1);
  EXPECT_EQ(test::read_file(f.shared_file), "image of shot");
  EXPECT_EQ(test::read_file(f.source_record), "{}");
  EXPECT_TRUE(path_present(f.lonely_file));
  EXPECT_EQ(
      lib.count("SELECT COUNT(*) FROM assets WHERE store_path='" + f.shared_file.string() + "'"),
      1);
}

TEST_F(Deletion, NoWorkspaceFolderMeansNoTransferAndNoBusyCheck) {
  // The running task belongs to p2, not to the project being deleted. With no data folder there is
  // nothing to transfer, so work in another project does not hold up the deletion.
  lib.exec(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) VALUES "
      "('q1','gen','{}','running',1,'p2');");
  auto out = remove(std::nullopt);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->moved_assets, 0u);
}

}  // namespace
}  // namespace qv::core::project_deletion
