/*
 * Checks how the data directory is derived from environment variables, and which managed folder,
 * if there is one, a given file belongs to. The first test swaps variables and compares the
 * resulting paths. The second builds a real tree in a scratch directory, since its expected values
 * are canonical paths of existing folders.
 */
#include "lib/app_paths.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::lib {
namespace {

namespace fs = std::filesystem;
using core::file_workspace::FileWorkspaceConfig;
using core::file_workspace::FileWorkspaceState;

// Parents come first because std::ofstream does not create directories and would fail here without
// an error.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(AppPaths, DataDirFollowsTheEnvironment) {
  test::ScopedEnv app("QUORVELLE_APP_DATA_DIR", "/tmp/qv-explicit");
  EXPECT_EQ(app_data_dir(), fs::path("/tmp/qv-explicit"));
  EXPECT_EQ(cli_profiles_dir().value(), fs::path("/tmp/qv-explicit/cli-profiles"));
  EXPECT_EQ(codex_home_dir().value(), fs::path("/tmp/qv-explicit/cli-profiles/codex"));
  EXPECT_EQ(cli_launcher_path().value(),
            fs::path("/tmp/qv-explicit/cli-runtime/26.10.2301/cli-launcher"));
  {
    // With the explicit variable gone, XDG_DATA_HOME decides, then HOME; both get the
    // application's folder appended, whereas the explicit directory is used as it stands.
    test::ScopedEnv unset("QUORVELLE_APP_DATA_DIR", nullptr);
    test::ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(app_data_dir(), fs::path("/tmp/xdg/com.quorvelle.desktop"));
    test::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    test::ScopedEnv home("HOME", "/tmp/home");
    EXPECT_EQ(app_data_dir(), fs::path("/tmp/home/.local/share/com.quorvelle.desktop"));
  }
}

TEST(AppPaths, ManagedFolders) {
  test::ScratchDir tmp;
  auto paths = core::library::create_library_paths(tmp.path() / "lib").value();
  const fs::path data = tmp.path() / "data";
  FileWorkspaceConfig config;
  config.root = data;
  // p1 lies outside the data root, so f.png depends on this entry to be found.
  config.projects["p1"] = tmp.path() / "elsewhere" / "proj";
  paths.file_workspace =
      std::make_shared<FileWorkspaceState>(tmp.path() / "fw.json", data, std::move(config));

  touch(paths.images_dir / "2026" / "01" / "a.png");
  // The text "lib/images2" begins with "lib/images", so comparing paths as plain strings could
  // wrongly match here.
  touch(tmp.path() / "lib" / "images2" / "b.png");
  touch(paths.thumbnails_dir / "01" / "t.jpg");
  touch(data / "收集箱" / "sub" / "c.png");
  touch(data / "全局素材" / "d.png");
  touch(data / "其他" / "e.png");
  touch(tmp.path() / "elsewhere" / "proj" / "f.png");
  fs::create_directory_symlink(paths.thumbnails_dir, tmp.path() / "link-to-thumbs");

  // fs::canonical throws on a missing path, so the files must be created before this.
  const fs::path images = fs::canonical(paths.images_dir);
  const fs::path thumbs = fs::canonical(paths.thumbnails_dir);
  struct Case {
    fs::path path;
    // The managed folder itself, not the file's direct parent: sub/c.png yields 收集箱.
    std::optional<fs::path> managed;
  };
  const Case cases[] = {
      {paths.images_dir / "2026" / "01" / "a.png", images},
      {tmp.path() / "lib" / "images2" / "b.png", std::nullopt},
      {tmp.path() / "link-to-thumbs" / "01" / "t.jpg", thumbs},
      {data / "收集箱" / "sub" / "c.png", fs::canonical(data / "收集箱")},
      {data / "全局素材" / "d.png", fs::canonical(data / "全局素材")},
      {data / "其他" / "e.png", std::nullopt},
      {tmp.path() / "elsewhere" / "proj" / "f.png", fs::canonical(tmp.path() / "elsewhere/proj")},
      {paths.images_dir / "missing.png", std::nullopt},
      {paths.db_path, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_library_managed_path(paths, c.path), c.managed) << c.path;
  }
}

}  // namespace
}  // namespace qv::lib
