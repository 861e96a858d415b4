// A library root move killed with SIGKILL mid-copy, after the database snapshot and after the
// new root was saved in the settings; then the start-up adoption on the same data directory.
// The old library must stay whole until a completed move was recorded, and only then go.
// The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/child_marker.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/migrate/library_move.h"
#include "lib/settings.h"
#include "platform/process.h"
#include "support/files.h"

namespace qv::core::migrate {
namespace {
namespace fs = std::filesystem;

constexpr char kDataEnv[] = "QV_MIGRATE_CRASH_DATA";
constexpr char kTargetEnv[] = "QV_MIGRATE_CRASH_TARGET";
constexpr char kPointEnv[] = "QV_MIGRATE_CRASH_POINT";
constexpr char kPausedMarker[] = "QV-MIGRATE-PAUSED";

void pause_forever(std::string_view point) {
  static bool paused = false;
  const char* wanted = std::getenv(kPointEnv);
  if (paused || wanted == nullptr || point != wanted) return;
  paused = true;
  const std::string line = std::string("\n") + kPausedMarker + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (;;) ::pause();  // until the parent kills us
}

// Child side: the command's work, migrate and then record the new root in the settings.
TEST(MigrateCrashChild, Run) {
  const char* data = std::getenv(kDataEnv);
  if (data == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  const fs::path data_dir(data);
  test::TestLibrary lib{data_dir};
  detail::migrate_pauses.set(&pause_forever);
  auto moved = migrate_library(lib.db(), lib.paths(), std::getenv(kTargetEnv), {});
  ASSERT_TRUE(moved.has_value()) << format_app_error(moved.error());
  auto settings = lib::load_settings(data_dir / "settings.json");
  ASSERT_TRUE(settings.has_value());
  auto saved = (*settings)->update([&](const lib::AppSettings& current) {
    lib::AppSettings next = current;
    next.library_root = *moved;
    return next;
  });
  ASSERT_TRUE(saved.has_value());
  pause_forever("settings-saved");
}

platform::ChildProcess start_child(const fs::path& data, const fs::path& target,
                                   const std::string& point) {
  platform::ProcessOptions o;
  o.program = platform::current_executable().value();
  o.args = {"--gtest_filter=MigrateCrashChild.Run"};
  o.env[kDataEnv] = data.string();
  o.env[kTargetEnv] = target.string();
  o.env[kPointEnv] = point;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

struct CrashCase {
  std::string point;
  bool recorded;  // the settings name the new root
};

class MigrateCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(MigrateCrash, KilledMoveLeavesOneWholeLibrary) {
  const CrashCase c = GetParam();
  test::ScratchDir scratch;
  const fs::path data_dir = scratch / "data";
  const fs::path target = scratch / "new";
  {
    test::TestLibrary lib{data_dir};
    for (int i = 0; i < 60; ++i) lib.add_asset("a" + std::to_string(i));
  }

  auto child = start_child(data_dir, target, c.point);
  std::string seen;
  ASSERT_TRUE(test::wait_for_marker(child, seen, kPausedMarker))
      << "child ended before " << c.point << ":\n"
      << seen;
  child.kill_and_wait();

  // The start-up on the same data directory: the configured root when it exists, then the
  // adoption step.
  auto settings = lib::load_settings(data_dir / "settings.json");
  ASSERT_TRUE(settings.has_value());
  const auto configured = lib::settings_snapshot(**settings).library_root;
  ASSERT_EQ(configured.has_value(), c.recorded);
  const fs::path root = configured ? fs::path(*configured) : data_dir;
  {
    test::TestLibrary lib{root};
    if (configured) {
      auto adopted = adopt_configured_library_root(lib.db(), data_dir, root);
      ASSERT_TRUE(adopted.has_value()) << format_app_error(adopted.error());
    }
    EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 60);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE store_path LIKE '" +
                        (root / "images").string() + "/%'"),
              60);
    // The library that is used can be written.
    lib.exec("INSERT INTO tags (id, name) VALUES ('t1', 'after restart')");
  }
  for (int i = 0; i < 60; ++i) {
    const auto name = "a" + std::to_string(i) + ".png";
    EXPECT_EQ(files::read_file_bytes(root / "images" / name).value_or(""),
              "image of a" + std::to_string(i));
  }
  // The old library goes only with a recorded, completed move.
  EXPECT_EQ(fs::exists(data_dir / "library.db"), !c.recorded);
  EXPECT_EQ(fs::exists(data_dir / "images"), !c.recorded);
  if (!c.recorded) EXPECT_FALSE(fs::exists(target / "library.db") && c.point == "copied-file");
}

INSTANTIATE_TEST_SUITE_P(PausePoints, MigrateCrash,
                         ::testing::Values(CrashCase{"copied-file", false},
                                           CrashCase{"snapshot-taken", false},
                                           CrashCase{"renamed", false},
                                           CrashCase{"settings-saved", true}),
                         [](const auto& info) {
                           std::string n = info.param.point;
                           for (auto& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

}  // namespace
}  // namespace qv::core::migrate
