/*
 * Checks the lookup that tells which managed folder, if any, contains a path. One test builds a
 * library, a data folder, a project outside it and a symlink in a scratch directory, then asks
 * about each path with and without the data folder's state.
 */
#include "core/assets/library_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/scratch_dir.h"
#include "core/file_workspace/state.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;
using file_workspace::FileWorkspaceConfig;
using file_workspace::FileWorkspaceState;

// Parent folders are made first because ofstream does not create them.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(LibraryPaths, ManagedFolders) {
  test::ScratchDir tmp;
  auto paths = create_library_paths(tmp.path() / "lib").value();
  const fs::path data = tmp.path() / "data";
  FileWorkspaceConfig config;
  config.root = data;
  // The project lies outside the data root, so only this entry can make its files managed.
  config.projects["p1"] = tmp.path() / "elsewhere" / "proj";
  FileWorkspaceState data_folder(tmp.path() / "fw.json", data, std::move(config));

  touch(paths.images_dir / "2026" / "01" / "a.png");
  // images2 begins with the same letters as images, so comparing paths as plain strings would
  // wrongly accept it.
  touch(tmp.path() / "lib" / "images2" / "b.png");
  touch(paths.thumbnails_dir / "01" / "t.jpg");
  touch(data / "收集箱" / "sub" / "c.png");
  touch(data / "全局素材" / "d.png");
  // Being under the data root is not enough: this folder must come back as unmanaged.
  touch(data / "其他" / "e.png");
  touch(tmp.path() / "elsewhere" / "proj" / "f.png");
  fs::create_directory_symlink(paths.thumbnails_dir, tmp.path() / "link-to-thumbs");

  // The answers are canonical paths, so the expected ones are resolved too. canonical needs an
  // existing path, hence the files are created first.
  const fs::path images = fs::canonical(paths.images_dir);
  const fs::path thumbs = fs::canonical(paths.thumbnails_dir);
  struct Case {
    fs::path path;
    std::optional<fs::path> managed;
    // Without a data folder only the library's own folders count.
    std::optional<fs::path> managed_without_data_folder;
  };
  const Case cases[] = {
      {paths.images_dir / "2026" / "01" / "a.png", images, images},
      {tmp.path() / "lib" / "images2" / "b.png", std::nullopt, std::nullopt},
      {tmp.path() / "link-to-thumbs" / "01" / "t.jpg", thumbs, thumbs},
      {data / "收集箱" / "sub" / "c.png", fs::canonical(data / "收集箱"), std::nullopt},
      {data / "全局素材" / "d.png", fs::canonical(data / "全局素材"), std::nullopt},
      {data / "其他" / "e.png", std::nullopt, std::nullopt},
      {tmp.path() / "elsewhere" / "proj" / "f.png", fs::canonical(tmp.path() / "elsewhere/proj"),
       std::nullopt},
      {paths.images_dir / "missing.png", std::nullopt, std::nullopt},
      {paths.db_path, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_library_managed_path(paths, &data_folder, c.path), c.managed) << c.path;
    EXPECT_EQ(is_library_managed_path(paths, nullptr, c.path), c.managed_without_data_folder)
        << c.path;
  }
}

}  // namespace
}  // namespace qv::core::assets
