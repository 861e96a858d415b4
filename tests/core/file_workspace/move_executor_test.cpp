// The start-up executor on real folders and a real library: a completed move switches every
// stored path and the configuration in one commit; a refused one is recorded with its text and
// changes nothing but what it copied.
#include "core/file_workspace/move_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/faulty_file_env.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/legacy_move.h"
#include "core/file_workspace/move_copy.h"
#include "core/file_workspace/moves.h"
#include "core/file_workspace/restore_record.h"
#include "move_scene.h"
#include "support/files.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
namespace fw = core::file_workspace;

// Plays one program start: the state is read afresh from disk, then the executor runs. An empty
// result means only that the start may go on. A refused move gives it too, so callers must read
// the recorded status to learn the outcome.
std::string run(TestLibrary& lib, const fs::path& config_file) {
  auto state = load_state(config_file);
  auto r = fw::complete_pending_file_workspace_move(*state, lib.db());
  return r ? "" : format_app_error(r.error());
}

// Ending of the text recorded for a refused folder move. Tests match it apart from the beginning,
// because some texts carry a varying detail in between.
std::string folder_suffix(const MoveScene& s) {
  return "。原目录仍在使用；已复制的文件保留在 " + s.target.string() + "。";
}

TEST(DataFolderMove, CompletesWithEveryPathSwitchedAndTheSourceUntouched) {
  TestLibrary lib;
  const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
  // Read before the run, so that the comparison further down is with the content the move started
  // from.
  const std::string source_side = read_file(s.source / "项目" / "P-p1" / ".quorvelle" / "a.json");
  ASSERT_EQ(run(lib, s.config_file), "");

  const fw::MoveStatus done = read_status(s.config_file);
  EXPECT_EQ(done.state, "completed");
  EXPECT_FALSE(done.error);
  // The marker named after the move's id exists only while the move is under way; a completed
  // target must not keep it.
  EXPECT_FALSE(fs::exists(s.target / (".quorvelle-migration-" + done.id)));
  // Loaded again from the file, so the checks below see what was saved and not what the executor
  // held in memory.
  auto config = load_state(s.config_file);
  const auto now = fw::file_workspace_config_snapshot(*config);
  EXPECT_EQ(now.root, s.target);
  EXPECT_EQ(now.projects.at("p1"), s.target / "项目" / "P-p1");
  EXPECT_EQ(now.places, std::vector<fs::path>{s.sibling}) << "a sibling is not inside the source";

  const fs::path a_new = s.target / "项目" / "P-p1" / "a.png";
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='a'"), a_new.string());
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='c'"), (s.sibling / "c.png").string());
  EXPECT_EQ(lib.text("SELECT workspace_path FROM projects WHERE id='p1'"),
            (s.target / "项目" / "P-p1").string());
  // The old path of a.png occurs in this payload both as a value and as a member name. Only the
  // value is switched.
  auto payload = nlohmann::json::parse(lib.text("SELECT payload FROM analyses WHERE id='an1'"));
  EXPECT_EQ(payload["path"], a_new.string());
  EXPECT_TRUE(payload.contains((s.source / "项目" / "P-p1" / "a.png").string()))
      << "member names are never rewritten";
  // This element lies in the sibling folder, outside the source, so re-rooting must leave it
  // alone.
  EXPECT_EQ(payload["list"][1], (s.sibling / "c.png").string());
  EXPECT_THAT(lib.text("SELECT payload FROM analyses WHERE id='an2'"),
              ::testing::StartsWith("not json "))
      << "text that is not JSON stays";
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(lib.count(std::string("SELECT count(*) FROM external_asset_paths WHERE asset_id='") +
                        id + "'"),
              2)
        << id << ": old and new path";
  }
  // The row is keyed by the move's id and marks the database side as committed. A later start that
  // finds it does not begin the move again.
  EXPECT_EQ(lib.count("SELECT count(*) FROM file_workspace_moves WHERE id='" + done.id + "'"), 1);
  EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");

  // The source is as it was; the copy holds the same files, its side record re-rooted.
  EXPECT_EQ(read_file(s.source / "项目" / "P-p1" / ".quorvelle" / "a.json"), source_side);
  auto copied_side =
      nlohmann::json::parse(read_file(s.target / "项目" / "P-p1" / ".quorvelle" / "a.json"));
  // The copied record differs from its source in the path it stores, while members that hold no
  // path, such as the note, come through unchanged.
  EXPECT_EQ(copied_side["store_path"], a_new.string());
  EXPECT_EQ(copied_side["note"], "kept");
  EXPECT_EQ(files_under(s.source).size(), files_under(s.target).size());
  EXPECT_EQ(read_file(a_new), "image a");

  // The folder record follows the classified folder to its new key.
  const fs::path store = s.base / "app" / "local-classification" / "folder-records";
  // A record's folder is named by the SHA-256 of the classified folder's path. A new path
  // therefore means a new key, and without a copy under that key the labels would no longer be
  // found.
  const fs::path moved_record = store / fw::sha256_hex((s.target / "项目" / "P-p1").string());
  EXPECT_EQ(read_file(moved_record / ".quorvelle" / "classification.json"), R"({"labels":["x"]})");
  auto root = nlohmann::json::parse(read_file(moved_record / "source.json"));
  EXPECT_EQ(root["root"], (s.target / "项目" / "P-p1").string());
  EXPECT_EQ(root["other"], 1);
  // The classified folder's old record, its copy under the new key and the unrelated record make
  // three.
  EXPECT_EQ(names_in(store).size(), 3u) << "old records stay, the unrelated one gets no copy";

  // Nothing more happens at the next start.
  const std::string record = read_file(fw::move_state_path(s.config_file));
  // The second start is compared by the bytes of the move record, so even rewriting it with the
  // same state but another time would show.
  ASSERT_EQ(run(lib, s.config_file), "");
  EXPECT_EQ(read_file(fw::move_state_path(s.config_file)), record);
}

// Each case schedules a move, changes one thing before the start, runs a single start and checks
// the recorded state. Refused cases must also leave the stored paths, the commit table and the
// configured root as they were.
TEST(DataFolderMove, OutcomesOfARepeatedOrRefusedStart) {
  struct Case {
    const char* name;
    std::function<void(TestLibrary&, const MoveScene&, const fw::MoveStatus&)> arrange;
    std::string state;
    std::string error;  // before the suffix
  };
  const std::vector<Case> cases = {
      {"finished states are left alone",
       [](TestLibrary&, const MoveScene& s, fw::MoveStatus st) {
         // The lambda takes the status by value so that it can change the state and write it back
         // under the same id.
         st.state = "cancelled";
         ASSERT_TRUE(
             fw::write_move_status(files::real_file_env(), fw::move_state_path(s.config_file), st));
       },
       "cancelled", ""},
      {"commit row present: only the switch",
       [](TestLibrary& lib, const MoveScene&, const fw::MoveStatus& st) {
         // Stands for a start that stopped after the database commit but before the configuration
         // was switched. No file is put in the target, and the start must still end "completed"
         // with the root on the target.
         lib.exec("INSERT INTO file_workspace_moves(id,committed_at) VALUES('" + st.id + "',1)");
       },
       "completed", ""},
      {"a file outside the plan beside the marker",
       [](TestLibrary&, const MoveScene& s, const fw::MoveStatus& st) {
         // With the marker the target counts as this move's own, so existing files are allowed as
         // long as the plan names them. stray.txt is not in the plan. The next case has the same
         // file without the marker and gets a different text.
         write_file(s.target / (".quorvelle-migration-" + st.id), st.id);
         write_file(s.target / "stray.txt", "x");
       },
       "failed", "目标目录出现计划之外的文件，已停止迁移"},
      {"a non-empty target without marker",
       [](TestLibrary&, const MoveScene& s, const fw::MoveStatus&) {
         write_file(s.target / "stray.txt", "x");
       },
       "failed", "目标已有文件，已停止迁移"},
      {"configuration changed since",
       [](TestLibrary&, const MoveScene& s, const fw::MoveStatus& st) {
         // The status keeps the configuration the plan was made from. One more place in the saved
         // file makes the two differ, and finishing the old plan would drop that place again.
         auto next = st.old_config;
         next.places.push_back(s.base / "new-place");
         ASSERT_TRUE(fw::save_file_workspace_config(files::real_file_env(), s.config_file, next));
       },
       "failed", "迁移计划创建后配置发生变化，请重新预览"},
      {"a new path already belongs to another asset",
       [](TestLibrary& lib, const MoveScene& s, const fw::MoveStatus&) {
         // The new path of asset b is claimed by asset c before the move. Switching would leave
         // one file recorded for two assets.
         lib.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('c','" +
                  (s.target / "收集箱" / "b.png").string() + "')");
       },
       "failed", "新路径已被其他素材引用，未切换位置"},
      {"another asset's stored path is a new path",
       [](TestLibrary& lib, const MoveScene& s, const fw::MoveStatus&) {
         // The same clash, this time through the stored path of the asset row and not through the
         // table of recorded paths, so both places have to be checked.
         lib.exec("UPDATE assets SET store_path='" + (s.target / "收集箱" / "b.png").string() +
                  "' WHERE id='c'");
       },
       "failed", "新路径已被其他素材引用，未切换位置"},
      {"a different file already at a planned place",
       [](TestLibrary&, const MoveScene& s, const fw::MoveStatus& st) {
         // The marker lets the start get past the check for a non-empty target and reach the
         // comparison of contents. A file under its final name with other bytes is refused, not
         // overwritten.
         write_file(s.target / (".quorvelle-migration-" + st.id), st.id);
         write_file(s.target / "收集箱" / "b.png", "half a cop");
       },
       "failed", "目标已有不同内容，原目录保持不变："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLibrary lib;
    const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
    const fw::MoveStatus before = read_status(s.config_file);
    c.arrange(lib, s, before);
    // Taken after the arrangement, because one case changes a stored path itself and that change
    // must not count as the executor's.
    const std::string paths_before =
        lib.text("SELECT group_concat(store_path,'|') FROM assets ORDER BY id");
    // Empty for the failed cases as well: a refusal that could be recorded does not stop the
    // program from starting.
    ASSERT_EQ(run(lib, s.config_file), "");
    const fw::MoveStatus after = read_status(s.config_file);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.id, before.id);
    if (c.state == "failed") {
      ASSERT_TRUE(after.error);
      EXPECT_THAT(*after.error, ::testing::StartsWith(c.error));
      EXPECT_THAT(*after.error, ::testing::EndsWith(folder_suffix(s)));
      EXPECT_EQ(lib.text("SELECT group_concat(store_path,'|') FROM assets ORDER BY id"),
                paths_before);
      // No row may be left, since the next start would take it as proof that the paths were
      // already switched.
      EXPECT_EQ(lib.count("SELECT count(*) FROM file_workspace_moves"), 0);
      EXPECT_EQ(fw::file_workspace_config_snapshot(*load_state(s.config_file)).root, s.source);
    }
    if (c.state == "completed") {
      EXPECT_EQ(fw::file_workspace_config_snapshot(*load_state(s.config_file)).root, s.target);
    }
  }
}

// Only the four listed failures stop the start; an unwritable "failed" record is one of them.
TEST(DataFolderMove, AFailureThatCannotBeRecordedStopsTheStart) {
  TestLibrary lib;
  const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
  // Makes the move itself a refusal, so that the executor has a "failed" status to write.
  write_file(s.target / "stray.txt", "x");
  FaultyFileEnv env;
  // The status file is replaced by a rename within this folder. With EIO there, the "failed"
  // record cannot take its place and the earlier "pending" one stays readable.
  env.fail_renames_into(s.config_file.parent_path(), EIO);
  auto config = load_state(s.config_file);
  // Built by hand from the loaded configuration in order to pass in the failing file environment.
  fw::FileWorkspaceState state(s.config_file, s.base / "default-root",
                               fw::file_workspace_config_snapshot(*config), env);
  auto r = fw::complete_pending_file_workspace_move(state, lib.db());
  ASSERT_FALSE(r);
  EXPECT_EQ(read_status(s.config_file).state, "pending");

  write_file(fw::move_state_path(s.config_file), "{broken");
  // Uses the state loaded above, not the one with failing renames, so the error can only come from
  // the broken JSON.
  auto unreadable = fw::complete_pending_file_workspace_move(*config, lib.db());
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(format_app_error(unreadable.error()), ::testing::StartsWith("json: "));
}

// A start that stopped after re-rooting the copied side records and before the commit: the
// next one must accept its own rewritten records instead of failing on them forever.
TEST(DataFolderMove, RetryAcceptsItsOwnRewrittenSideRecords) {
  TestLibrary lib;
  const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
  fw::MoveStatus st = read_status(s.config_file);
  // The steps below repeat by hand what a start does before its commit, in the same order: marker,
  // copies, then re-rooted side records. The plan comes from a scan of the source, as both later
  // steps need the same entries.
  const auto planned = fw::scan_move_source(s.source).value();
  fs::create_directories(s.target);
  write_file(s.target / (".quorvelle-migration-" + st.id), st.id);
  ASSERT_TRUE(fw::copy_move_entries(files::real_file_env(), s.source, s.target, planned));
  ASSERT_TRUE(fw::rewrite_side_records(files::real_file_env(), s.source, s.target, planned));
  // The state an interrupted start leaves on disk. No commit row is added, so the next start has
  // to go through the copy again and compare what it finds.
  st.state = "copying";
  ASSERT_TRUE(
      fw::write_move_status(files::real_file_env(), fw::move_state_path(s.config_file), st));

  // The side record in the target now differs from its source byte for byte. It passes only if it
  // is compared with the re-rooted form of the source.
  ASSERT_EQ(run(lib, s.config_file), "");
  const fw::MoveStatus done = read_status(s.config_file);
  EXPECT_EQ(done.state, "completed") << done.error.value_or("");

  // A side record that is not the re-rooted source is still refused.
  TestLibrary lib2;
  const MoveScene s2 = schedule_folder_move(lib2, fs::canonical(lib2.dir().path()));
  fw::MoveStatus st2 = read_status(s2.config_file);
  // The marker is needed again; without it the target would be refused for not being empty, before
  // any side record is compared.
  write_file(s2.target / (".quorvelle-migration-" + st2.id), st2.id);
  write_file(s2.target / "项目" / "P-p1" / ".quorvelle" / "a.json", R"({"file":"other.png"})");
  ASSERT_EQ(run(lib2, s2.config_file), "");
  EXPECT_THAT(read_status(s2.config_file).error.value_or(""),
              ::testing::StartsWith("目标已有不同内容，原目录保持不变："));
}

// A copy stopped half-way leaves its own temporaries in the target (a file copy's beside the
// planned file, a side-record rewrite's in a ".quorvelle" folder): the next start removes them
// and finishes; anything else the plan does not name still stops the move.
TEST(DataFolderMove, LeftoversOfAStoppedCopy) {
  constexpr char kUuid[] = "0f8e4b1c-2d3a-4e5f-8a9b-0c1d2e3f4a5b";
  // A copy's temporary is a dot, the planned file's name, a dot, a lower-case UUID and ".tmp";
  // here it belongs to b.png.
  const std::string own = std::string(".b.png.") + kUuid + ".tmp";
  struct Case {
    std::string name;
    std::vector<fs::path> leftovers;  // relative to the target, written beside the marker
    bool completes;
  };
  // The first three cases fit the pattern and are cleaned up. The other four each break one part
  // of it: the file is not in the plan, the id is absent, the id is in capitals, or the nameless
  // form used for side records lies outside a ".quorvelle" folder.
  const std::vector<Case> cases = {
      {"a file copy's temporary, half written", {fs::path("收集箱") / own}, true},
      {"temporaries of several copies",
       {fs::path("收集箱") / own,
        fs::path("项目") / "P-p1" / (std::string(".a.png.") + kUuid + ".tmp"),
        fs::path("收集箱") /
            (std::string(".n7.png.") + "1f8e4b1c-2d3a-4e5f-8a9b-0c1d2e3f4a5b.tmp")},
       true},
      {"a side-record rewrite's temporary",
       {fs::path("项目") / "P-p1" / ".quorvelle" / (std::string(".") + kUuid + ".tmp")},
       true},
      {"a temporary of a file the plan does not have",
       {fs::path("收集箱") / (std::string(".zz.png.") + kUuid + ".tmp")},
       false},
      {"a temporary-like name without an id", {fs::path("收集箱") / ".b.png.tmp"}, false},
      {"an id in capitals",
       {fs::path("收集箱") / (".b.png.0F8E4B1C-2D3A-4E5F-8A9B-0C1D2E3F4A5B.tmp")},
       false},
      {"an unnamed temporary outside a side-record folder",
       {fs::path("收集箱") / (std::string(".") + kUuid + ".tmp")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLibrary lib;
    const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
    const fw::MoveStatus before = read_status(s.config_file);
    write_file(s.target / (".quorvelle-migration-" + before.id), before.id);
    write_file(s.target / "收集箱" / "b.png", "image b");  // a whole copy of an earlier attempt
    // The content is shorter than the real image, as in a copy cut off while writing. Being
    // recognised must depend on the name alone.
    for (const auto& rel : c.leftovers) write_file(s.target / rel, "image");
    ASSERT_EQ(run(lib, s.config_file), "");
    const fw::MoveStatus after = read_status(s.config_file);
    if (c.completes) {
      EXPECT_EQ(after.state, "completed") << after.error.value_or("");
      for (const auto& rel : c.leftovers) EXPECT_FALSE(fs::exists(s.target / rel)) << rel;
      EXPECT_EQ(read_file(s.target / "收集箱" / "b.png"), "image b");
      EXPECT_EQ(fw::file_workspace_config_snapshot(*load_state(s.config_file)).root, s.target);
    } else {
      EXPECT_EQ(after.state, "failed");
      EXPECT_THAT(after.error.value_or(""),
                  ::testing::StartsWith("目标目录出现计划之外的文件，已停止迁移"));
      // Files that are not recognised are not deleted, since they may belong to the user.
      for (const auto& rel : c.leftovers) EXPECT_TRUE(fs::exists(s.target / rel)) << rel;
    }
  }
}

// Passes every call to the real file system and counts the renames that replace a name below
// `folder_`.
class ReplaceCounter : public files::FileEnv {
 public:
  explicit ReplaceCounter(fs::path folder) : folder_(std::move(folder)) {}
  // Counts by the new name alone and before the call, so a rename that fails or that replaces
  // nothing is counted too. The added slash keeps neighbours out: for the folder "/x/new" the name
  // "/x/new/a.png" counts and "/x/newer/a.png" does not.
  int rename(const char* from, const char* to) override {
    if (std::string_view(to).starts_with(folder_.string() + "/")) ++replaced;
    return files::FileEnv::rename(from, to);
  }
  // Atomic, so that the count stays right even when renames come from several threads.
  std::atomic<int> replaced = 0;

 private:
  fs::path folder_;
};

// Replacing a file costs ext4 a flush of the new data before the rename, thousands of times in a
// real move: each copy, the re-rooted side record too, takes its name once, as it will stay.
TEST(DataFolderMove, EveryCopyTakesItsNameOnce) {
  TestLibrary lib;
  const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
  // Counts only below the target. The status and configuration files lie elsewhere and may be
  // replaced as often as needed.
  ReplaceCounter env(s.target);
  auto config = load_state(s.config_file);
  fw::FileWorkspaceState state(s.config_file, s.base / "default-root",
                               fw::file_workspace_config_snapshot(*config), env);
  ASSERT_TRUE(fw::complete_pending_file_workspace_move(state, lib.db()));
  EXPECT_EQ(read_status(s.config_file).state, "completed");
  // Shows that the side record really was re-rooted; otherwise a count of zero could also mean
  // that the rewrite was left out.
  auto side =
      nlohmann::json::parse(read_file(s.target / "项目" / "P-p1" / ".quorvelle" / "a.json"));
  EXPECT_EQ(side["store_path"], (s.target / "项目" / "P-p1" / "a.png").string());
  EXPECT_EQ(env.replaced, 0);
}

// The start window shows the copy as it goes: every planned entry once, in order, ending at the
// total.
TEST(DataFolderMove, ReportsTheCopyAsItGoes) {
  TestLibrary lib;
  const MoveScene s = schedule_folder_move(lib, fs::canonical(lib.dir().path()));
  // Counted before the run by the same scan that plans the copy, so the expected total does not
  // come from the reports under test.
  const std::uint64_t planned = fw::scan_move_source(s.source).value().size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto state = load_state(s.config_file);
  ASSERT_TRUE(fw::complete_pending_file_workspace_move(
      *state, lib.db(),
      [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); }));
  // One report more than there are entries, because the first comes before anything is copied.
  // Three entries would give (0,3), (1,3), (2,3) and (3,3).
  ASSERT_EQ(seen.size(), planned + 1);
  for (std::uint64_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], std::make_pair(i, planned));
  }
}

TEST(DataFolderMove, CreateOnlyMakesTheFolderAndCopiesNothing) {
  TestLibrary lib;
  const fs::path base = fs::canonical(lib.dir().path());
  const fs::path config_file = base / "app" / "file-workspace.json";
  fs::create_directories(base / "d2");
  write_file(config_file, R"({"root":null,"places":[]})");
  // No root is configured, so the default one applies. Only its parent folder "pics" gets created,
  // which leaves no source folder to copy from and makes the move create-only.
  auto state = std::make_shared<fw::FileWorkspaceState>(
      config_file, base / "pics" / "QuorvelleLibrary", fw::FileWorkspaceConfig{});
  fs::create_directories(base / "pics");
  auto p = fw::validate_move_target(*state, (base / "d2").string(), lib.root());
  ASSERT_TRUE(p && p->create_only);
  // Scheduling needs the token that validation returned for this same target.
  ASSERT_TRUE(fw::schedule_file_workspace_move(*state, lib.root(), lib.db(), (base / "d2").string(),
                                               p->token));
  auto r = fw::complete_pending_file_workspace_move(*state, lib.db());
  ASSERT_TRUE(r) << format_app_error(r.error());
  EXPECT_EQ(read_status(config_file).state, "completed");
  EXPECT_TRUE(fs::is_directory(base / "d2" / "QuorvelleLibrary"));
  // An empty listing also shows that the marker was removed.
  EXPECT_EQ(names_in(base / "d2" / "QuorvelleLibrary"), std::vector<std::string>{});
  // Asks the state object that ran the move, so the configuration in memory must have been
  // switched too, not only the file.
  EXPECT_EQ(fw::file_workspace_config_snapshot(*state).root, base / "d2" / "QuorvelleLibrary");
  // A move without files still commits its row, which lets a repeated start recognise it.
  EXPECT_EQ(lib.count("SELECT count(*) FROM file_workspace_moves"), 1);
}

TEST(HistoryMove, PreviewScheduleAndExecution) {
  TestLibrary lib;
  const fs::path base = fs::canonical(lib.dir().path());
  const MoveScene s = schedule_history_move(lib, base);
  const fw::MoveStatus pending = read_status(s.config_file);
  ASSERT_EQ(pending.state, "pending");
  ASSERT_TRUE(pending.history);
  // Refers into `pending`, which must stay alive and unchanged while the plan is read.
  const fw::Plan& plan = *pending.history;
  ASSERT_EQ(plan.items.size(), 3u);
  const fs::path p1 = s.target / "项目" / "第一-p1";
  // Items come in the order a, g, s. An asset of a project goes into that project's folder and one
  // without a project into the folder for global assets.
  EXPECT_EQ(plan.items[0].target, p1 / "a.png");
  EXPECT_EQ(plan.items[1].target, s.target / "全局素材" / "g.png");
  EXPECT_EQ(plan.items[2].target, p1 / "s.png") << "stored once, in the older project's folder";
  EXPECT_EQ(plan.items[2].projects, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(plan.folders.size(), 2u);
  // Counts a.png and the shared s.png. The shared file is not counted again for p2, whose folder
  // therefore has none.
  EXPECT_EQ(plan.folders[0].files, 2u);
  EXPECT_EQ(plan.folders[1].id, "p2");
  EXPECT_EQ(plan.folders[1].files, 0u);
  ASSERT_EQ(plan.missing.size(), 1u);
  EXPECT_EQ(plan.missing[0].id, "m");
  EXPECT_EQ(pending.next_config.projects.at("p2"), s.target / "项目" / "Second-p2");
  EXPECT_FALSE(pending.create_only);

  ASSERT_EQ(run(lib, s.config_file), "");
  const fw::MoveStatus done = read_status(s.config_file);
  EXPECT_EQ(done.state, "completed") << done.error.value_or("");
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='s'"), (p1 / "s.png").string());
  // The file of m is missing, so nothing was copied for it and its row must keep the old path.
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='m'"), lib.store_path("m").string());
  EXPECT_EQ(lib.text("SELECT workspace_path FROM projects WHERE id='p2'"),
            (s.target / "项目" / "Second-p2").string());
  // Created although no file goes into it, because the switched configuration and the project row
  // both name it.
  EXPECT_TRUE(fs::is_directory(s.target / "项目" / "Second-p2"));
  EXPECT_TRUE(fs::exists(p1 / ".quorvelle" / "s.json"));
  EXPECT_TRUE(fs::exists(lib.store_path("a"))) << "the old file stays";
  EXPECT_EQ(lib.count("SELECT count(*) FROM external_asset_paths WHERE asset_id='a'"), 2);
  EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");
}

TEST(HistoryMove, SchedulingRefusals) {
  TestLibrary lib;
  const fs::path base = fs::canonical(lib.dir().path());
  const fs::path config_file = base / "app" / "file-workspace.json";
  fs::create_directories(base / "QuorvelleLibrary");
  write_file(config_file, nlohmann::json{{"root", (base / "QuorvelleLibrary").string()},
                                         {"places", nlohmann::json::array()}}
                              .dump());
  auto state = load_state(config_file);
  const fs::path images = lib.paths().images_dir;
  // Gives an empty string when the move was scheduled and the refusal's text otherwise. The
  // library is read anew on each call, so changes made between calls count.
  auto schedule = [&](const std::string& token, bool skip) {
    auto r = fw::schedule_legacy_library_move(*state, images, lib.db(), token, skip);
    return r ? std::string() : format_app_error(r.error());
  };
  // With no assets this refusal comes before the made-up token is looked at.
  EXPECT_EQ(schedule("x", false), "没有需要迁移的历史素材");
  lib.add_project("p1");
  lib.add_asset("a");
  lib.add_asset("m");
  lib.add_member("p1", "a");
  // Only the file goes and the row stays, which is what makes m a missing asset and not an absent
  // one.
  fs::remove(lib.store_path("m"));
  auto preview = fw::preview_legacy_library_move(*state, images, lib.db());
  ASSERT_TRUE(preview) << format_app_error(preview.error());
  EXPECT_EQ(preview->files, 1u);
  EXPECT_EQ(preview->missing.size(), 1u);
  // The token is valid here; what stops the move is that skipping the missing file was not
  // confirmed.
  EXPECT_EQ(schedule(preview->token, false), "存在缺失文件，请在预览中确认跳过后再迁移");
  // A project's name is part of its planned folder name, so renaming it changes the plan and with
  // it the token. Confirming the skip does not help then.
  lib.exec("UPDATE projects SET name='renamed' WHERE id='p1'");
  EXPECT_EQ(schedule(preview->token, true), "素材、项目归属或文件已变化，请重新预览");
  EXPECT_FALSE(fs::exists(fw::move_state_path(config_file)));

  // The token is SHA-256 of "[" config "," plan "]", compact.
  auto again = fw::preview_legacy_library_move(*state, images, lib.db()).value();
  // Locked only after the preview, which is given the database itself, while the planning function
  // works on a connection that is already locked.
  auto conn = lib.db().lock();
  auto planned = fw::plan_legacy_library_move(*state, conn, images).value();
  const std::string text =
      "[" + fw::write_config_compact(fw::file_workspace_config_snapshot(*state)).value() + "," +
      fw::write_move_plan(planned.plan).value() + "]";
  EXPECT_EQ(again.token, fw::sha256_hex(text));
  // Pins the order of the members. The token hashes these exact bytes, so another order would give
  // another token for the same plan.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("items":[{"id":"a","source":)"));

  // A data folder inside the images folder overlaps.
  fw::FileWorkspaceState nested(config_file, base / "x",
                                fw::FileWorkspaceConfig{images / "QL", {}, {}});
  // The folder must exist inside the images folder, so that the refusal is about the overlap and
  // not about a missing root.
  fs::create_directories(images / "QL");
  auto overlap = fw::plan_legacy_library_move(nested, conn, images);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(format_app_error(overlap.error()), "历史素材与资料目录不能重叠");
}

}  // namespace
}  // namespace qv::test
