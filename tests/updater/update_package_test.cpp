/*
 * Runs install_package on real gzip-compressed tars in scratch folders and then reads the install
 * folder back from disk. One test installs a good package over an existing program and compares
 * contents, modes and the returned paths. The other feeds a table of bad packages, each into a
 * fresh folder, and expects an error text with the old program left as it was. Both also compare
 * the sorted listing of the install folder, so a temporary file left at its top level fails them
 * too.
 */
#include "shell/update_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/scratch_dir.h"
#include "updater/release_kit.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::tar_dir;
using test::tar_file;
using test::tar_hardlink;
using test::tar_symlink;
using test::TarEntry;
using test::write_file;

// The mask is 07777 and not 0777, so the set-user-id, set-group-id and sticky bits stay in the
// result and a 04755 file cannot pass for 0755.
mode_t perm_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir`, hidden ones included.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, and the callers compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdatePackageTest, ReplacesTheProgramFilesWhole) {
  ScratchDir dir;
  const fs::path install = dir / "app";
  write_file(install / "quorvelle_desktop", "old program");
  write_file(install / "keep.txt", "not in the package");
  // The running program keeps reading the file it started from.
  int running = ::open((install / "quorvelle_desktop").c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  // Two names are not in normal form: "share//icons/./a.png" has to come back as
  // "share/icons/a.png". The lib folder has an entry of its own while share/icons has none, so the
  // installer must also create missing parents.
  write_file(dir / "pkg.tar.gz", test::make_tar_gz({
                                     tar_file("./quorvelle_desktop", "new program", 04755),
                                     tar_dir("lib"),
                                     tar_file("lib/helper.so", "helper", 0644),
                                     tar_file("share//icons/./a.png", "png", 0600),
                                 }));
  auto files = install_package(dir / "pkg.tar.gz", install);
  ASSERT_TRUE(files.has_value()) << format_app_error(files.error());
  // Files only, in package order: the entry for lib itself is not reported.
  EXPECT_EQ(*files,
            (std::vector<fs::path>{"quorvelle_desktop", "lib/helper.so", "share/icons/a.png"}));
  EXPECT_EQ(read_file(install / "quorvelle_desktop"), "new program");
  EXPECT_EQ(read_file(install / "lib/helper.so"), "helper");
  EXPECT_EQ(read_file(install / "share/icons/a.png"), "png");
  EXPECT_EQ(read_file(install / "keep.txt"), "not in the package");
  EXPECT_EQ(perm_of(install / "quorvelle_desktop"), 0755u);  // no set-user-id from a package
  EXPECT_EQ(perm_of(install / "lib/helper.so"), 0644u);
  EXPECT_EQ(perm_of(install / "share/icons/a.png"), 0600u);
  EXPECT_EQ(listing(install),
            (std::vector<std::string>{"keep.txt", "lib", "quorvelle_desktop", "share"}));
  char old[32] = {0};
  // The open descriptor still reads the old file only if the installer puts a new file under the
  // name instead of writing into the old one. "new program" is 11 bytes long as well, so it takes
  // the text check below to tell them apart.
  EXPECT_EQ(::pread(running, old, sizeof(old), 0), 11);
  EXPECT_STREQ(old, "old program");
  ::close(running);
}

TEST(UpdatePackageTest, RefusesUnsafeOrBrokenPackagesWithoutTouchingTheProgram) {
  const std::string gone = "更新包含有不允许的条目：";
  struct Case {
    std::string what;
    std::string package;
    std::string error;  // the whole text, or its start when it ends with "："
  } cases[] = {
      {"absolute path",
       test::make_tar_gz({tar_file("quorvelle_desktop", "new"), tar_file("/tmp/evil", "x")}),
       gone + "/tmp/evil"},
      {"parent folder", test::make_tar_gz({tar_file("../evil", "x")}), gone + "../evil"},
      {"climbs later", test::make_tar_gz({tar_file("lib/../../evil", "x")}),
       gone + "lib/../../evil"},
      {"symbolic link", test::make_tar_gz({tar_symlink("quorvelle_desktop", "/bin/sh")}),
       gone + "quorvelle_desktop"},
      {"hard link", test::make_tar_gz({tar_file("a", "x"), tar_hardlink("quorvelle_desktop", "a")}),
       gone + "quorvelle_desktop"},
      {"name twice",
       test::make_tar_gz(
           {tar_file("quorvelle_desktop", "one"), tar_file("./quorvelle_desktop", "two")}),
       gone + "./quorvelle_desktop"},
      {"no files", test::make_tar_gz({tar_dir("lib")}), "更新包中没有文件"},
      {"not an archive", "this is not gzip", "更新包无法解压："},
      {"cut short",
       test::make_tar_gz({tar_file("quorvelle_desktop", test::noise(100000))}).substr(0, 2000),
       "更新包无法解压："},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path install = dir / "app";
    write_file(install / "quorvelle_desktop", "old program");
    write_file(dir / "pkg.tar.gz", c.package);
    auto r = install_package(dir / "pkg.tar.gz", install);
    ASSERT_FALSE(r.has_value()) << c.what;
    const std::string text = format_app_error(r.error());
    // Texts that end in the full-width colon go on with a detail the table does not fix, so only
    // their start is compared.
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(text.starts_with(c.error)) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.what;
    }
    // In the first case a valid quorvelle_desktop comes before the refused entry, so an installer
    // that replaced files while still reading the package would fail here.
    EXPECT_EQ(read_file(install / "quorvelle_desktop"), "old program") << c.what;
    EXPECT_EQ(listing(install), std::vector<std::string>{"quorvelle_desktop"}) << c.what;
    // Both climbing names, "../evil" and "lib/../../evil", lead from the app folder to this path.
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.what;
  }
}

}  // namespace
}  // namespace qv::shell
