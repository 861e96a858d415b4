// A pack release killed with SIGKILL before, between and after its two renames (the user's
// damaged folder into a backup, the verified copy into its place), and while copying. The user's
// folder must always be whole somewhere: still in place, or in its backup beside the new copy;
// and the next release must give an intact pack. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/build_paths.h"
#include "common/child_marker.h"
#include "common/scratch_dir.h"
#include "core/onboarding/builtin_pack.h"
#include "core/onboarding/onboarding_pack.h"
#include "core/onboarding/pack.h"
#include "platform/process.h"
#include "support/file_env.h"
#include "support/files.h"

namespace qv::core::onboarding {
namespace {

namespace fs = std::filesystem;

constexpr char kDestEnv[] = "QV_RELEASE_CRASH_DEST";
constexpr char kPointEnv[] = "QV_RELEASE_CRASH_POINT";
constexpr char kPausedMarker[] = "QV-RELEASE-PAUSED";

const fs::path kShipped = fs::path(QV_SOURCE_DIR) / "resources" / kPackFolderName;

[[noreturn]] void pause_forever() {
  const std::string line = std::string("\n") + kPausedMarker + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (;;) ::pause();  // until the parent kills us
}

// The real files, stopping for good at the named point: "copied-<n>" after the n-th copied file,
// "before-rename-<n>" / "after-rename-<n>" around the n-th rename.
class PausingFileEnv final : public files::FileEnv {
 public:
  explicit PausingFileEnv(std::string point) : point_(std::move(point)) {}

  int create_exclusive(const char* path, mode_t mode) override {
    if (point_ == "copied-" + std::to_string(created_)) pause_forever();
    ++created_;
    return FileEnv::create_exclusive(path, mode);
  }
  int rename_no_replace(const char* from, const char* to) override {
    ++renames_;
    if (point_ == "before-rename-" + std::to_string(renames_)) pause_forever();
    const int r = FileEnv::rename_no_replace(from, to);
    if (point_ == "after-rename-" + std::to_string(renames_)) pause_forever();
    return r;
  }

 private:
  std::string point_;
  int created_ = 0;
  int renames_ = 0;
};

TEST(ReleaseCrashChild, Run) {
  const char* dest = std::getenv(kDestEnv);
  if (dest == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  PausingFileEnv env(std::getenv(kPointEnv));
  auto released = release_onboarding_pack(env, kShipped, dest, builtin_pack_manifest());
  ASSERT_TRUE(released.has_value()) << format_app_error(released.error());
  FAIL() << "the release ended without reaching its pause";
}

// The user's folders beside the pack: every entry of `parent` but the temporary copies.
std::vector<fs::path> user_folders(const fs::path& parent) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    if (!e.path().filename().string().starts_with(".onboarding-")) out.push_back(e.path());
  }
  std::ranges::sort(out);
  return out;
}

class ReleaseCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(ReleaseCrash, TheUsersFolderIsNeverLost) {
  ASSERT_FALSE(builtin_pack_manifest().empty());
  const std::string point = GetParam();
  test::ScratchDir scratch;
  const fs::path parent = scratch / "Documents" / "Quorvelle";
  const fs::path dest = parent / "初始引导";
  // A damaged copy holding a file of the user's own.
  fs::create_directories(dest);
  fs::copy(kShipped, dest, fs::copy_options::recursive);
  fs::remove(dest / "thumb-001.jpg");
  ASSERT_TRUE(files::atomic_write_file(files::real_file_env(), dest / "mine.txt", "user's own"));

  platform::ProcessOptions o;
  o.program = platform::current_executable().value();
  o.args = {"--gtest_filter=ReleaseCrashChild.Run"};
  o.env[kDestEnv] = dest.string();
  o.env[kPointEnv] = point;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  std::string seen;
  ASSERT_TRUE(test::wait_for_marker(*child, seen, kPausedMarker))
      << "child ended before " << point << ":\n"
      << seen;
  child->kill_and_wait();

  // Old, new or in its backup: exactly one folder holds the user's file, and a folder in the
  // pack's place is either that one or an intact pack.
  const auto holding = [&] {
    std::vector<fs::path> out;
    for (const auto& f : user_folders(parent)) {
      if (files::read_file_bytes(f / "mine.txt").value_or("") == "user's own") out.push_back(f);
    }
    return out;
  };
  ASSERT_EQ(holding().size(), 1u) << point;
  if (fs::exists(dest) && holding()[0] != dest) {
    EXPECT_TRUE(read_onboarding_pack(dest, builtin_pack_manifest())) << point;
  }

  // The next release mends whatever the kill left.
  auto again =
      release_onboarding_pack(files::real_file_env(), kShipped, dest, builtin_pack_manifest());
  ASSERT_TRUE(again.has_value()) << format_app_error(again.error());
  EXPECT_TRUE(read_onboarding_pack(dest, builtin_pack_manifest()));
  ASSERT_EQ(holding().size(), 1u) << point;
  EXPECT_TRUE(holding()[0].filename().string().starts_with("初始引导-备份-")) << holding()[0];
}

INSTANTIATE_TEST_SUITE_P(PausePoints, ReleaseCrash,
                         ::testing::Values("copied-5", "before-rename-1", "after-rename-1",
                                           "after-rename-2"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::ranges::replace(n, '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace qv::core::onboarding
