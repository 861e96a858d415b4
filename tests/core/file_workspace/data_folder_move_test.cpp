// Previewing, scheduling and cancelling a data-folder move: every refusal leaves the state file,
// the configuration and the disk as they were.
#include "core/file_workspace/data_folder_move.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/file_workspace/restore_record.h"

namespace qv::core::file_workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;

// Success becomes an empty string, so a test can compare with "" and have the reason printed when
// it fails. Result<void> needs no template argument, and this overload wins over the template
// below.
std::string refusal_of(const Result<void>& r) { return r ? "" : format_app_error(r.error()); }
template <class T>
std::string refusal_of(const Result<T>& r) {
  return r ? "" : format_app_error(r.error());
}

// A data folder with one project folder inside and one outside, and a library beside it.
struct Fixture {
  test::TestLibrary lib;
  // The results are compared path by path, so links in the scratch path are resolved once here.
  fs::path base = fs::canonical(lib.dir().path());
  fs::path source = base / "disk1" / "QuorvelleLibrary";
  fs::path outside = base / "elsewhere" / "proj";
  // Members are initialised in the order they are declared, and config() reads base, source and
  // outside. This member must therefore stay below them.
  FileWorkspaceState state{base / "app" / "file-workspace.json", base / "default-root", config()};

  // Runs while the fixture is being built and also creates the folders and files on disk. The
  // three files hold 4, 2 and 2 bytes, which gives the 3 files and 8 bytes expected of the
  // preview.
  FileWorkspaceConfig config() {
    FileWorkspaceConfig c;
    c.root = source;
    // The outside folder appears both as a place and as a project, so tests can check that neither
    // entry is rewritten by a move.
    c.places = {source / "参考", outside};
    c.projects = {{"p1", source / "项目" / "一-p1"}, {"p2", outside}};
    write_file(source / "项目" / "一-p1" / "a.png", "aaaa");
    write_file(source / "收集箱" / "b.png", "bb");
    write_file(source / ".quorvelle" / "b.json", "{}");
    fs::create_directories(source / "参考");
    fs::create_directories(outside);
    fs::create_directories(base / "disk2");
    return c;
  }
  // The move record lies in the same folder as the configuration file.
  fs::path state_file() const { return base / "app" / "file-workspace-migration.json"; }
};

TEST(ScanMoveSource, ListsEverythingSortedByComponentsAndRefusesLinks) {
  test::ScratchDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "a" / "x.png", "1");
  write_file(root / "B.png", "22");
  write_file(root / "a.b", "333");
  write_file(root / ".hidden", "");
  auto entries = scan_move_source(root);
  ASSERT_TRUE(entries) << refusal_of(entries);
  std::vector<std::string> paths;
  for (const auto& e : *entries) paths.push_back(e.path.string());
  // Sorting by components puts "a/x.png" right after its folder "a". Plain string order would put
  // "a.b" between them, because '.' sorts before '/'. Capital B comes before the small letters, so
  // case is not folded.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "B.png", "a", "a/x.png", "a.b"}));
  EXPECT_TRUE((*entries)[2].directory);
  // A folder is listed with size 0, whatever it contains.
  EXPECT_EQ((*entries)[2].size, 0u);
  EXPECT_EQ((*entries)[4].size, 3u);
  EXPECT_GT((*entries)[4].modified, 1'600'000'000'000'000'000ull) << "ns since 1970";

  // The link points back to its own parent, so following it would never end. The refusal names the
  // link itself.
  fs::create_directory_symlink(root / "a", root / "a" / "loop");
  EXPECT_EQ(refusal_of(scan_move_source(root)),
            "目录包含链接，无法完整迁移：" + (root / "a" / "loop").string());
  EXPECT_EQ(refusal_of(scan_move_source(root / "missing")), "原资料目录不可用，请先连接原磁盘");
}

// Files and folders both count: 500,000 entries pass, the 500,001st is refused.
TEST(ScanMoveSource, FiveHundredThousandEntriesAtMost) {
  // On Linux this folder is held in memory, which keeps making half a million entries quick.
  test::ScratchDir dir(fs::path("/dev/shm"));
  const fs::path root = fs::canonical(dir.path());
  std::size_t made = 0;
  // One folder and its 999 files make 1,000 entries, so 500 rounds reach the limit exactly. The
  // check in the inner loop also stops the count from overshooting if the limit is not a multiple
  // of 1,000.
  for (int d = 0; made < kMaxMoveEntries; ++d) {
    const fs::path folder = root / std::to_string(d);
    fs::create_directory(folder);
    ++made;
    for (int f = 0; f < 999 && made < kMaxMoveEntries; ++f, ++made) {
      const int fd = ::creat((folder / std::to_string(f)).c_str(), 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  auto all = scan_move_source(root);
  ASSERT_TRUE(all) << refusal_of(all);
  EXPECT_EQ(all->size(), kMaxMoveEntries);
  // The extra entry is a folder, which shows that folders count towards the limit as files do.
  fs::create_directory(root / "one-more");
  EXPECT_EQ(refusal_of(scan_move_source(root)), "目录超过五十万项，请先拆分后迁移");
}

TEST(ValidateMoveTarget, PreviewCountsAndItsTokenIsTheHashOfTheDocumentedJson) {
  Fixture f;
  // The caller passes the parent folder, and the check appends QuorvelleLibrary to it.
  auto p = validate_move_target(f.state, (f.base / "disk2").string(), f.lib.root());
  ASSERT_TRUE(p) << refusal_of(p);
  EXPECT_EQ(p->source, f.source);
  EXPECT_EQ(p->target, f.base / "disk2" / "QuorvelleLibrary");
  EXPECT_EQ(p->files, 3u);
  EXPECT_EQ(p->bytes, 8u);
  EXPECT_EQ(p->projects, 1u) << "the project folder outside the data folder does not count";
  EXPECT_FALSE(p->create_only);

  // The same document written out by hand.
  auto entries = scan_move_source(f.source).value();
  // The ordered type keeps keys as inserted. The token is a hash of the text, so the order path,
  // size, modified, directory is part of the contract; plain json would sort the keys and give
  // another hash.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    list.push_back({{"path", e.path.string()},
                    {"size", e.size},
                    {"modified", e.modified},
                    {"directory", e.directory}});
  }
  // The nested braces have two meanings here: a list of plain strings becomes an array for places,
  // while a list of pairs starting with a string becomes an object for projects.
  nlohmann::ordered_json config = {
      {"root", f.source.string()},
      {"places", {(f.source / "参考").string(), f.outside.string()}},
      {"projects", {{"p1", (f.source / "项目" / "一-p1").string()}, {"p2", f.outside.string()}}}};
  // The hashed text is one array of source, target, configuration and file list, so a change in
  // any of these makes an earlier preview outdated.
  const std::string doc =
      nlohmann::ordered_json::array({f.source.string(), p->target.string(), config, list}).dump();
  EXPECT_EQ(p->token, sha256_hex(doc));
  ASSERT_EQ(p->token.size(), 64u);

  // Any touched file changes the token.
  write_file(f.source / "收集箱" / "b.png", "bbb");
  // The rewritten file grows from 2 to 3 bytes, so its list entry, and with it the token, must
  // differ.
  auto again = validate_move_target(f.state, (f.base / "disk2").string(), f.lib.root());
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, p->token);
}

TEST(ValidateMoveTarget, Refusals) {
  Fixture f;
  // A single hidden file is enough to make the target count as not empty.
  write_file(f.base / "full" / "QuorvelleLibrary" / ".keep", "");
  fs::create_directories(f.base / "empty" / "quorvellelibrary");
  fs::create_directories(f.base / "junk-target");
  fs::create_directories(f.base / "linked");
  // The link leads to an empty folder, yet it is refused like a full one: a link is not accepted
  // as the target.
  fs::create_directory_symlink(f.base / "junk-target", f.base / "linked" / "QuorvelleLibrary");
  write_file(f.base / "a-file", "x");
  const std::string same = "目标不能与原目录相同，也不能互为父子目录";
  const std::string not_empty = "目标 QuorvelleLibrary 必须为空；不会合并或覆盖已有文件";
  struct Case {
    fs::path parent;
    std::string error;
  };
  // The first three share one message for different reasons. The source itself already has the
  // target's name, its subfolder would put the target inside the source, and disk1 would lead back
  // to the source.
  const std::vector<Case> cases = {
      {f.source, same},
      {f.source / "项目", same},
      {f.base / "disk1", same},
      {f.base / "full", not_empty},
      {f.base / "linked", not_empty},
      {f.base / "a-file", "请选择目标文件夹"},
      {f.lib.root(), "资料文件夹不能包含或覆盖本机数据库与缓存目录"},
      {f.base / "nowhere", "io: "},
      // A folder named QuorvelleLibrary in any ASCII case is the target itself; empty is fine.
      {f.base / "empty" / "quorvellelibrary", ""},
  };
  for (const auto& c : cases) {
    auto p = validate_move_target(f.state, c.parent.string(), f.lib.root());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.parent << ": " << refusal_of(p);
      // The target is the chosen folder with its lowercase spelling, and no second
      // QuorvelleLibrary is appended.
      EXPECT_EQ(p->target, c.parent);
    } else {
      // The rest of this message is the system's own error text, so only its start is compared.
      if (c.error == "io: ") {
        EXPECT_THAT(refusal_of(p), ::testing::StartsWith(c.error)) << c.parent;
      } else {
        EXPECT_EQ(refusal_of(p), c.error) << c.parent;
      }
    }
  }
  // A library root inside the data folder is refused whatever the target.
  FileWorkspaceState inside(f.base / "app" / "file-workspace.json", f.base / "default-root",
                            FileWorkspaceConfig{f.lib.root().parent_path(), {}, {}});
  // The target lies in a separate scratch folder, so the refusal can only come from the source
  // holding the library.
  test::ScratchDir away;
  EXPECT_EQ(refusal_of(validate_move_target(inside, away.path().string(), f.lib.root())),
            "资料文件夹不能包含或覆盖本机数据库与缓存目录");
}

TEST(ValidateMoveTarget, MissingDefaultRootIsACreateOnlyMove) {
  Fixture f;
  // The configuration names no root, so the default applies. Only its parent folder is created
  // below, which leaves the default root itself missing.
  FileWorkspaceState fresh(f.base / "app" / "file-workspace.json",
                           f.base / "pictures" / "QuorvelleLibrary", FileWorkspaceConfig{});
  fs::create_directories(f.base / "pictures");
  auto p = validate_move_target(fresh, (f.base / "disk2").string(), f.lib.root());
  ASSERT_TRUE(p) << refusal_of(p);
  EXPECT_TRUE(p->create_only);
  EXPECT_EQ(p->source, f.base / "pictures" / "QuorvelleLibrary");
  EXPECT_EQ(p->files, 0u);
  EXPECT_EQ(p->bytes, 0u);
  // A configured root that is gone is not the default.
  FileWorkspaceState gone(f.base / "app" / "file-workspace.json", f.base / "default-root",
                          FileWorkspaceConfig{f.base / "unplugged", {}, {}});
  // A configured root that is missing may hold data on a disconnected disk. Treating it as a
  // create-only move would start an empty folder and leave that data behind.
  EXPECT_EQ(refusal_of(validate_move_target(gone, (f.base / "disk2").string(), f.lib.root())),
            "QuorvelleLibrary 当前不可用，请先连接原磁盘");
}

TEST(ScheduleFileWorkspaceMove, RecordsThePendingMoveWithTheMovedConfiguration) {
  Fixture f;
  const std::string parent = (f.base / "disk2").string();
  const fs::path target = f.base / "disk2" / "QuorvelleLibrary";
  auto p = validate_move_target(f.state, parent, f.lib.root());
  ASSERT_TRUE(p);

  // A token that does not match the current preview is refused, and no move record is written.
  EXPECT_EQ(refusal_of(schedule_file_workspace_move(f.state, f.lib.root(), f.lib.db(), parent,
                                                    std::string(64, '0'))),
            "目录或配置已变化，请重新选择并预览");
  EXPECT_FALSE(fs::exists(f.state_file()));

  f.lib.add_project("p1");
  // The token is valid this time, so the refusal comes from the unfinished task alone. Marking it
  // done below lets the same call succeed.
  f.lib.exec(
      "INSERT INTO task_queue(id,kind,project_id,payload,status,created_at) "
      "VALUES('t1','image','p1','{}','queued',1)");
  EXPECT_EQ(
      refusal_of(schedule_file_workspace_move(f.state, f.lib.root(), f.lib.db(), parent, p->token)),
      "暂不能迁移资料目录：生成或后台任务 1 项尚未结束，请先完成或取消后重试");
  f.lib.exec("UPDATE task_queue SET status='done'");

  ASSERT_EQ(
      refusal_of(schedule_file_workspace_move(f.state, f.lib.root(), f.lib.db(), parent, p->token)),
      "");
  EXPECT_EQ(test::names_in(f.base / "disk2"), std::vector<std::string>{})
      << "the target is not made and the probe is gone";
  auto s = read_move_status(f.state.config_file()).value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "pending");
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->source, f.source);
  EXPECT_EQ(s->target, target);
  EXPECT_FALSE(s->history);
  EXPECT_EQ(s->old_config.root, f.source);
  EXPECT_EQ(s->next_config.root, target);
  // Paths under the source are rebased, so source/参考 becomes target/参考, while the outside folder
  // keeps its path. The old configuration is stored next to the new one.
  EXPECT_EQ(s->next_config.places, (std::vector<fs::path>{target / "参考", f.outside}));
  EXPECT_EQ(s->next_config.projects.at("p1"), target / "项目" / "一-p1");
  EXPECT_EQ(s->next_config.projects.at("p2"), f.outside);

  // A second schedule is refused, whatever its parent; after a failure it is allowed again.
  fs::create_directories(f.base / "disk3");
  // This preview is valid for disk3, so only the pending plan can cause the refusal that follows.
  auto p3 = validate_move_target(f.state, (f.base / "disk3").string(), f.lib.root()).value();
  EXPECT_EQ(refusal_of(schedule_file_workspace_move(f.state, f.lib.root(), f.lib.db(),
                                                    (f.base / "disk3").string(), p3.token)),
            "已有待迁移计划，请先取消或重启完成");
  // Rewriting the stored record with state "failed" stands in for a move that ran and failed.
  MoveStatus failed = *s;
  failed.state = "failed";
  ASSERT_TRUE(write_move_status(files::real_file_env(), f.state_file(), failed));
  ASSERT_EQ(refusal_of(schedule_file_workspace_move(f.state, f.lib.root(), f.lib.db(),
                                                    (f.base / "disk3").string(), p3.token)),
            "");
  auto replaced = read_move_status(f.state.config_file()).value();
  EXPECT_EQ(replaced->state, "pending");
  // A new id shows that the failed record was replaced by a new plan and not simply set back to
  // pending.
  EXPECT_NE(replaced->id, s->id);
}

TEST(CancelFileWorkspaceMove, OnlyAPendingMoveIsCancelled) {
  Fixture f;
  // Cancelling with no record at all counts as success.
  EXPECT_EQ(refusal_of(cancel_file_workspace_move(f.state)), "");
  EXPECT_FALSE(fs::exists(f.state_file())) << "no record, nothing written";
  MoveStatus s;
  s.id = "m1";
  s.source = f.source;
  s.target = f.base / "disk2" / "QuorvelleLibrary";
  s.error = "kept";
  // The refusal also covers a move that is already cancelled, so cancelling twice is an error and
  // not a silent success.
  for (const char* state : {"failed", "copying", "completed", "cancelled"}) {
    s.state = state;
    ASSERT_TRUE(write_move_status(files::real_file_env(), f.state_file(), s));
    EXPECT_EQ(refusal_of(cancel_file_workspace_move(f.state)), "只有尚未执行的迁移可以取消")
        << state;
  }
  s.state = "pending";
  ASSERT_TRUE(write_move_status(files::real_file_env(), f.state_file(), s));
  ASSERT_EQ(refusal_of(cancel_file_workspace_move(f.state)), "");
  auto back = read_move_status(f.state.config_file()).value();
  // Only the state changes. The id, error and target written above must survive the rewrite.
  EXPECT_EQ(back->state, "cancelled");
  EXPECT_EQ(back->id, "m1");
  EXPECT_EQ(back->error, "kept");
  EXPECT_EQ(back->target, s.target);
}

}  // namespace
}  // namespace qv::core::file_workspace
