// A deletion killed with SIGKILL at each pause point, then a fresh process doing the start-up
// recovery: the project must be wholly present with every file back, or wholly gone, and no file
// outside the deletion's plan may be lost. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/child_marker.h"
#include "common/test_library.h"
#include "core/project_deletion/project_deletion.h"
#include "platform/process.h"

namespace qv::core::project_deletion {
namespace {
namespace fs = std::filesystem;

// Parent and child agree on these names. Without the root variable the child test skips itself,
// which is what happens in an ordinary run of the whole program.
constexpr char kRootEnv[] = "QV_DELETE_CRASH_ROOT";
constexpr char kPointEnv[] = "QV_DELETE_CRASH_POINT";
constexpr char kModeEnv[] = "QV_DELETE_CRASH_MODE";
constexpr char kPausedMarker[] = "QV-DELETION-PAUSED";

// Installed as the deletion's pause hook and called with the name of each point. Other points
// return at once; at the wanted one it reports and never returns, so the deletion stays frozen
// there until the kill.
void pause_forever(std::string_view point) {
  static bool paused = false;
  const char* wanted = std::getenv(kPointEnv);
  if (paused || wanted == nullptr || point != wanted) return;
  paused = true;
  // The leading newline puts the marker on a line of its own, whatever the test runner printed
  // before. It goes straight to the descriptor, because buffered output would be lost when the
  // process is killed.
  const std::string line = std::string("\n") + kPausedMarker + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (;;) ::pause();  // until the parent kills us
}

// Child side: only does something when started by the tests below.
TEST(DeletionCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  test::TestLibrary lib{fs::path(root)};
  const std::string mode = std::getenv(kModeEnv) ? std::getenv(kModeEnv) : "";
  // The startup mode only runs the recovery and returns before the pause hook is set, so it cannot
  // stop halfway.
  if (mode == "startup") {
    auto r = recover_interrupted_deletions(lib.db(), lib.paths(), nullptr);
    ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
    return;
  }
  detail::deletion_pauses.set(&pause_forever);
  std::string confirm;
  {
    // The plan is needed for its confirmation text, which the deletion asks for. The connection is
    // given back at the end of this block, before the deletion receives the database.
    auto conn = lib.db().lock();
    auto plan = analyze_project_deletion(conn, lib.paths(), nullptr, "p1");
    ASSERT_TRUE(plan.has_value());
    confirm = plan->confirmation;
  }
  // Returns only if the wanted point was never reached; the child then ends without the marker and
  // the parent's wait fails.
  auto out = transfer_and_delete_project(lib.db(), lib.paths(), nullptr, "p1", confirm);
  ASSERT_TRUE(out.has_value()) << format_app_error(out.error());
}

// Runs this same program with a filter for the child test alone. Its output is piped so the parent
// can look for the marker, while errors go to the parent's own stream.
platform::ChildProcess start_child(const fs::path& root, const std::string& mode,
                                   const std::string& point) {
  platform::ProcessOptions o;
  o.program = platform::current_executable().value();
  o.args = {"--gtest_filter=DeletionCrashChild.Run"};
  o.env[kRootEnv] = root.string();
  o.env[kModeEnv] = mode;
  o.env[kPointEnv] = point;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Reads the child's output until the pause marker shows (true) or the output ends (false).
std::string shell_value(const fs::path& db, const std::string& sql) {
  // Queries the file with the sqlite3 command-line tool, which must be installed, so the check
  // does not open the library through its own code. The line end is cut off, and "1" can be
  // compared directly.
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

// Searches the whole library tree by name prefix, since staged files may lie in any folder of it.
std::vector<std::string> staged_leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(kStagedNamePrefix)) out.push_back(e.path().string());
  }
  return out;
}

struct CrashCase {
  std::string point;
  // Whether the kill comes after the database commit. It decides the outcome expected: false means
  // everything is back, true means the project is gone.
  bool committed;
};

class DeletionCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(DeletionCrash, KilledDeletionIsSettledAtTheNextStart) {
  const CrashCase c = GetParam();
  test::ScratchDir scratch;
  const fs::path root = scratch / "lib";
  const fs::path user_file = scratch / "Desktop" / "mine-original.png";
  test::write_file(user_file, "the user's own picture");
  {
    // The library is closed at the end of this block, before the child process opens the same
    // folder.
    test::TestLibrary lib{root};
    lib.add_project("p1");
    lib.add_project("p2");
    // These three belong to p1 alone and go with it. The asset shared with p2 must stay in both
    // outcomes.
    for (const auto* id : {"a", "b", "c"}) {
      lib.add_asset(id);
      lib.add_member("p1", id);
    }
    lib.add_asset("shared");
    lib.add_member("p1", "shared");
    lib.add_member("p2", "shared");
    // This asset's file lies outside the library and is its own origin, so neither the file nor
    // the row may go, even when p1 does.
    lib.add_asset_at("own-origin", user_file);
    lib.exec("UPDATE assets SET origin_path=store_path WHERE id='own-origin';");
    lib.add_member("p1", "own-origin");
  }

  auto child = start_child(root, "delete", c.point);
  std::string seen;
  ASSERT_TRUE(test::wait_for_marker(child, seen, kPausedMarker))
      << "child ended before " << c.point << ":\n"
      << seen;
  child.kill_and_wait();
  // At manifest-written no file has been moved yet, so there is nothing staged to look for.
  if (c.point != "manifest-written") {
    EXPECT_FALSE(staged_leftovers(root).empty()) << "the crash should leave staged files";
  }

  auto restart = start_child(root, "startup", "");
  auto status = restart.wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success());

  const fs::path db = root / "library.db";
  const std::string want_project = c.committed ? "0" : "1";
  EXPECT_EQ(shell_value(db, "SELECT COUNT(*) FROM projects WHERE id='p1'"), want_project);
  EXPECT_EQ(shell_value(db, "SELECT COUNT(*) FROM assets WHERE id IN ('a','b','c')"),
            c.committed ? "0" : "3");
  EXPECT_EQ(shell_value(db, "SELECT COUNT(*) FROM assets WHERE id IN ('shared','own-origin')"),
            "2");
  EXPECT_EQ(shell_value(db, "PRAGMA integrity_check"), "ok");
  for (const auto* id : {"a", "b", "c"}) {
    // Picture and thumbnail must agree with the database: both there if the deletion was undone,
    // both gone if it was committed.
    EXPECT_EQ(fs::exists(root / "images" / (std::string(id) + ".png")), !c.committed) << id;
    EXPECT_EQ(fs::exists(root / "thumbnails" / (std::string(id) + ".webp")), !c.committed) << id;
  }
  EXPECT_EQ(test::read_file(root / "images" / "shared.png"), "image of shared");
  EXPECT_EQ(test::read_file(user_file), "the user's own picture");
  // Whichever way it was settled, recovery must leave no staged file and an empty staging folder.
  EXPECT_TRUE(staged_leftovers(root).empty());
  EXPECT_TRUE(test::names_in(root / kStagingFolderName).empty());
}

INSTANTIATE_TEST_SUITE_P(PausePoints, DeletionCrash,
                         ::testing::Values(CrashCase{"manifest-written", false},
                                           CrashCase{"file-staged", false},
                                           CrashCase{"before-commit", false},
                                           CrashCase{"after-commit", true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so file-staged becomes file_staged.
                           std::string n = info.param.point;
                           for (auto& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

}  // namespace
}  // namespace qv::core::project_deletion
