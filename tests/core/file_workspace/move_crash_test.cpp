// A start that carries out a move, killed with SIGKILL at each pause point (among them while
// copies and rewritten side records are still half-written temporaries), then a fresh start on
// the same folders: the move must end "completed" with no temporary left, no source file may
// change, both paths of a moved file must be recorded and the database must be sound. The test
// program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/child_marker.h"
#include "core/file_workspace/move_executor.h"
#include "move_scene.h"
#include "platform/process.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;
namespace fw = core::file_workspace;

constexpr char kRootEnv[] = "QV_MOVE_CRASH_ROOT";
constexpr char kBaseEnv[] = "QV_MOVE_CRASH_BASE";
constexpr char kPointEnv[] = "QV_MOVE_CRASH_POINT";
constexpr char kPausedMarker[] = "QV-MOVE-PAUSED";

void pause_forever(std::string_view point) {
  static bool paused = false;
  const char* wanted = std::getenv(kPointEnv);
  if (paused || wanted == nullptr || point != wanted) return;
  paused = true;
  const std::string line = std::string("\n") + kPausedMarker + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (;;) ::pause();  // until the parent kills us
}

// Child side: one start of the program's executor on the library and folders of the parent.
TEST(MoveCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  TestLibrary lib{fs::path(root)};
  fw::detail::move_pauses.set(&pause_forever);
  auto state = load_state(fs::path(std::getenv(kBaseEnv)) / "app" / "file-workspace.json");
  auto r = fw::complete_pending_file_workspace_move(*state, lib.db());
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

platform::ChildProcess start_child(const fs::path& root, const fs::path& base,
                                   const std::string& point) {
  platform::ProcessOptions o;
  o.program = platform::current_executable().value();
  o.args = {"--gtest_filter=MoveCrashChild.Run"};
  o.env[kRootEnv] = root.string();
  o.env[kBaseEnv] = base.string();
  o.env[kPointEnv] = point;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Reads the child's output until the pause marker shows (true) or the output ends (false).
std::string sqlite_value(const fs::path& db, const std::string& sql) {
  platform::ProcessOptions o;
  o.program = "sqlite3";
  o.args = {db.string(), sql};
  o.stdout_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value() && r->status.success());
  std::string out = r ? r->out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::map<fs::path, std::string> contents(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& f : files_under(dir)) out[f] = read_file(f);
  return out;
}

struct CrashCase {
  std::string point;
  bool history;
};

class MoveCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(MoveCrash, KilledStartIsFinishedByTheNextOne) {
  const CrashCase c = GetParam();
  ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path root = base / "lib";
  MoveScene scene;
  {
    TestLibrary lib{root};
    scene = c.history ? schedule_history_move(lib, base) : schedule_folder_move(lib, base);
  }
  const auto source_before = contents(scene.source);
  const std::string id = read_status(scene.config_file).id;

  auto child = start_child(root, base, c.point);
  std::string seen;
  ASSERT_TRUE(test::wait_for_marker(child, seen, kPausedMarker))
      << "child ended before " << c.point << ":\n"
      << seen;
  child.kill_and_wait();

  auto again = start_child(root, base, "");
  auto status = again.wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value() && status->has_value());
  ASSERT_TRUE((*status)->success()) << "the next start failed";

  const fw::MoveStatus done = read_status(scene.config_file);
  EXPECT_EQ(done.state, "completed") << done.error.value_or("");
  EXPECT_EQ(contents(scene.source), source_before) << "no source file changed or lost";
  const fs::path db = root / "library.db";
  EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite_value(db, "SELECT count(*) FROM file_workspace_moves WHERE id='" + id + "'"),
            "1");
  if (c.history) {
    EXPECT_EQ(sqlite_value(db, "SELECT store_path FROM assets WHERE id='a'"),
              (scene.target / "项目" / "第一-p1" / "a.png").string());
  } else {
    EXPECT_EQ(sqlite_value(db, "SELECT store_path FROM assets WHERE id='b'"),
              (scene.target / "收集箱" / "b.png").string());
    EXPECT_EQ(sqlite_value(db, "SELECT store_path FROM assets WHERE id='c'"),
              (scene.sibling / "c.png").string());
    EXPECT_FALSE(fs::exists(scene.target / (".quorvelle-migration-" + id)));
    for (const auto& f : files_under(scene.target)) {
      EXPECT_FALSE(f.extension() == ".tmp") << "a temporary stayed: " << f;
    }
  }
  EXPECT_EQ(sqlite_value(db, "SELECT count(*) FROM external_asset_paths WHERE asset_id='a'"), "2");
}

INSTANTIATE_TEST_SUITE_P(
    PausePoints, MoveCrash,
    ::testing::Values(CrashCase{"marker-written", false}, CrashCase{"entry-staged", false},
                      CrashCase{"copies-flushed", false}, CrashCase{"entry-copied", false},
                      CrashCase{"side-record-staged", false},
                      CrashCase{"side-records-rewritten", false}, CrashCase{"committed", false},
                      CrashCase{"item-transferred", true}, CrashCase{"committed", true}),
    [](const auto& info) {
      std::string name = (info.param.history ? "history_" : "folder_") + info.param.point;
      for (auto& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace qv::test
