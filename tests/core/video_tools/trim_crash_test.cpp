// An overwrite trim killed with SIGKILL at each of its steps, then the next start's recovery: the
// original bytes are always in the source or its backup, and after the recovery the asset is
// either wholly the original (file, row, thumbnail) or wholly the trimmed clip, with no backup,
// temporary thumbnail or work folder left. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/child_marker.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "common/video_clips.h"
#include "core/video_tools/trim.h"
#include "media/thumbnail.h"
#include "platform/process.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;
namespace vt = core::video_tools;

constexpr char kRootEnv[] = "QV_TRIM_CRASH_ROOT";
constexpr char kSourceEnv[] = "QV_TRIM_CRASH_SOURCE";
constexpr char kPointEnv[] = "QV_TRIM_CRASH_POINT";
constexpr char kPausedMarker[] = "QV-TRIM-PAUSED";

void pause_forever(std::string_view point) {
  const char* wanted = std::getenv(kPointEnv);
  if (wanted == nullptr || point != wanted) return;
  const std::string line = std::string("\n") + kPausedMarker + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (;;) ::pause();  // until the parent kills us
}

// Child side: one overwrite trim of the parent's library, stopped at the chosen point.
TEST(TrimCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  TestLibrary lib{fs::path(root)};
  vt::detail::trim_pauses.set(&pause_forever);
  vt::TrimContext ctx{&lib.paths(), nullptr, &lib.db()};
  auto r = vt::trim_video_file(ctx, {std::getenv(kSourceEnv), 0.5, 1.5, true, std::nullopt});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
}

std::vector<fs::path> backups_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find(".trim-backup.") != std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

struct CrashCase {
  std::string point;
  bool committed;
};

class TrimCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TrimCrash, OriginalBytesSurviveAndTheNextStartSettlesTheTrim) {
  const CrashCase c = GetParam();
  // Holds the scratch folder for the whole test.
  auto setup = std::make_unique<TestLibrary>();
  const fs::path root = setup->root();
  const fs::path source = setup->paths().images_dir / "v1.mp4";
  make_clip(source, {.seconds = 3});
  const std::string original = read_file(source);
  const auto original_size = static_cast<std::int64_t>(original.size());
  const fs::path thumb = media::thumbnail_path_for_id(setup->paths().thumbnails_dir, "v1");
  fs::create_directories(thumb.parent_path());
  write_file(thumb, "old thumbnail");
  setup->add_asset_row(
      {.id = "v1", .name = "片段", .store_path = source.string(), .thumb_path = thumb.string()});
  setup->exec("UPDATE assets SET size=" + std::to_string(original_size) + " WHERE id='v1'");

  platform::ProcessOptions o;
  o.program = platform::current_executable().value();
  o.args = {"--gtest_filter=TrimCrashChild.Run"};
  o.env[kRootEnv] = root.string();
  o.env[kSourceEnv] = source.string();
  o.env[kPointEnv] = c.point;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  std::string seen;
  ASSERT_TRUE(wait_for_marker(*child, seen, kPausedMarker))
      << "child ended before " << c.point << ":\n"
      << seen;
  child->kill_and_wait();

  // Killed: the original bytes are in the source or in a backup beside it, until the committed
  // trim lets the backup go.
  bool kept = read_file(source) == original;
  for (const auto& b : backups_in(source.parent_path())) kept = kept || read_file(b) == original;
  if (c.point != "backup-removed")
    EXPECT_TRUE(kept) << "the original bytes are gone at " << c.point;

  // The next start: the library opened again (SQLite rolls back what was not committed), then
  // the recovery.
  TestLibrary again{root};
  vt::recover_interrupted_trims(again.paths(), again.db());

  EXPECT_TRUE(backups_in(source.parent_path()).empty());
  EXPECT_EQ(names_in(thumb.parent_path()), std::vector<std::string>{thumb.filename().string()});
  const fs::path work = root / ".video-trim";
  EXPECT_TRUE(!fs::exists(work) || names_in(work).empty());
  const std::int64_t row_size = again.count("SELECT size FROM assets WHERE id='v1'");
  if (c.committed) {
    const auto probed = nlohmann::json::parse(ffprobe_json(source));
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.0, 0.25);
    EXPECT_EQ(row_size, static_cast<std::int64_t>(fs::file_size(source)));
    EXPECT_NE(read_file(thumb), "old thumbnail");
  } else {
    EXPECT_EQ(read_file(source), original);
    EXPECT_EQ(row_size, original_size);
    EXPECT_EQ(read_file(thumb), "old thumbnail");
  }
}

INSTANTIATE_TEST_SUITE_P(
    PausePoints, TrimCrash,
    ::testing::Values(CrashCase{"recorded", false}, CrashCase{"thumbnail-made", false},
                      CrashCase{"backup-flushed", false}, CrashCase{"clip-moved", false},
                      CrashCase{"committed", true}, CrashCase{"backup-removed", true}),
    [](const auto& info) {
      std::string name = info.param.point;
      for (auto& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace qv::test
