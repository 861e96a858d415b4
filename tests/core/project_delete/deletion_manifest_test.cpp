/*
 * Checks the record that makes a project deletion recoverable, from its JSON text up to the
 * recovery that acts on it. The first tests cover the text format, operation ids, staged names,
 * path comparison and the check a file must pass before it may be deleted. The Recovery fixture
 * then recreates an interrupted deletion by hand: it writes a manifest into the staging folder,
 * renames some of the listed files to their staged names and runs recovery. Whether the manifest's
 * project still has its row decides the direction: files go back if it does, and staged files are
 * removed if it does not.
 */
#include "core/project_deletion/deletion_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/error_text.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"

namespace qv::core::project_deletion {
namespace {
namespace fs = std::filesystem;
using test::path_present;
using test::text_of;
using test::write_file;

// A valid id of 26 characters. It names the manifest file and is part of each staged name, so
// expected names below are built from it.
constexpr char kOp[] = "01HZX3K4M5N6P7Q8R9S0T1V2W3";

TEST(DeletionManifest, WritesCompactJsonInKeyOrder) {
  Manifest m{"p1", kOp, {"/a/b.png", "/a/中文.webp"}};
  auto text = serialize_manifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string("{\"project\":\"p1\",\"operation\":\"") + kOp +
                       "\",\"files\":[\"/a/b.png\",\"/a/中文.webp\"]}");
  auto back = parse_manifest(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->files, m.files);
}

TEST(DeletionManifest, RefusesPathsThatAreNotUtf8) {
  // The byte 0xff cannot occur in UTF-8, so this path has no faithful JSON form and must be
  // refused rather than altered; a changed path could not be restored later.
  Manifest m{"p1", kOp, {std::string("/a/\xff.png")}};
  auto text = serialize_manifest(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text_of(text.error()), "json: path contains invalid UTF-8 characters");
}

TEST(DeletionManifest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string op = kOp;
  // Keys may come in any order, unknown keys are skipped, and the array form is positional:
  // project, operation, files. Columns count from 1. In the duplicate case the second "project"
  // spans columns 16 to 24, and the error points at its closing quote. In the trailing case the
  // object ends at column 67, a space follows, and the x stands at 69.
  const Case cases[] = {
      {" {\"files\":[\"/x\"],\"extra\":{\"a\":1},\"operation\":\"" + op + "\",\"project\":\"p\"} ",
       ""},
      {"[\"p\",\"" + op + "\",[\"/x\"]]", ""},
      {"{\"project\":\"p\",\"operation\":\"" + op + "\"}", "json: missing field `files`"},
      {"{\"project\":\"p\",\"project\":\"q\",\"operation\":\"" + op + "\",\"files\":[]}",
       "json: duplicate field `project` at line 1 column 24"},
      {"[\"p\",\"" + op + "\"]",
       "json: invalid length 2, expected struct Manifest with 3 elements"},
      {"{\"project\":\"p\",\"operation\":\"" + op + "\",\"files\":[]} x",
       "json: trailing characters at line 1 column 69"},
      {"{\"project\":\"p\",\"operation\":\"" + op + "\",\"files\":null}",
       "json: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << text_of(m.error());
      EXPECT_EQ(m->project, "p");
      EXPECT_EQ(m->files, std::vector<std::string>{"/x"});
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(text_of(m.error()), c.error) << c.text;
    }
  }
}

TEST(DeletionManifest, OperationIdsAreCrockfordBase32) {
  // Both letter cases pass and the length must be exactly 26. I, L, O and U are not in the
  // Crockford alphabet, so swapping just the last character for one of them makes the id invalid.
  const std::pair<std::string, bool> cases[] = {
      {kOp, true},
      {"01hzx3k4m5n6p7q8r9s0t1v2w3", true},
      {"01HZX3K4M5N6P7Q8R9S0T1V2W", false},    // 25 characters
      {"01HZX3K4M5N6P7Q8R9S0T1V2W3X", false},  // 27
      {"01HZX3K4M5N6P7Q8R9S0T1V2WI", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WL", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WO", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2WU", false},
      {"01HZX3K4M5N6P7Q8R9S0T1V2W-", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_operation_id(id), ok) << id;
}

TEST(DeletionManifest, StagedNameLiesBesideTheFile) {
  // The staged name keeps the file's folder, so staging is a rename within one directory. The
  // number is the file's position in the manifest, which keeps names of one operation apart.
  EXPECT_EQ(staged_deletion_path("/lib/images/a.png", kOp, 3),
            fs::path(std::string("/lib/images/.quorvelle-delete-") + kOp + "-3"));
  // A path that ends in a separator has /lib/images as its parent, so the staged name still lands
  // inside that folder and not one level up.
  EXPECT_EQ(staged_deletion_path("/lib/images/", kOp, 0),
            fs::path(std::string("/lib/images/.quorvelle-delete-") + kOp + "-0"));
}

TEST(DeletionManifest, CompareKeyUnifiesSeparatorsAndCase) {
  // The //?/ prefix is dropped, backslashes become slashes and letters become lower case.
  EXPECT_EQ(path_compare_key("//?/C:\\Lib\\Images\\A.PNG"), "c:/lib/images/a.png");
  // Lower case of İ is i followed by a combining dot, two code points, so lowering ASCII letters
  // or mapping one character to one would not make these keys equal.
  EXPECT_EQ(path_compare_key("/Lib/İ.png"), path_compare_key("/lib/i̇.png"));
}

TEST(DeletionManifest, CheckDeletableFileRefusesUnsafePaths) {
  test::TestLibrary lib;
  const fs::path img = lib.paths().images_dir;
  write_file(img / "ok.png", "x");
  fs::create_directories(img / "sub");
  test::ScratchDir outside;
  write_file(outside / "desk.png", "x");
  write_file(outside / "linked" / "f.png", "x");
  // The path through this link looks as if it were inside the images folder, but its target is
  // outside the library.
  fs::create_directory_symlink(outside / "linked", img / "junction");
  fs::create_symlink(outside / "desk.png", img / "link.png");

  struct Case {
    fs::path path;
    std::string error;
  };
  // A relative path and one with ".." are refused as written, even though the second would lead to
  // ok.png. The junction case gets the same answer as a plain outside file, which shows that the
  // location is judged after links are resolved. A missing file gives the plain system error.
  const Case cases[] = {
      {img / "ok.png", ""},
      {"images/ok.png", "文件路径不安全"},
      {img / "sub" / ".." / "ok.png", "文件路径不安全"},
      {outside / "desk.png", "文件不在应用创建的素材目录内"},
      {img / "sub", "不删除目录"},
      {img / "junction" / "f.png", "文件不在应用创建的素材目录内"},
      {img / "missing.png", "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = check_deletable_file(lib.paths(), nullptr, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << text_of(r.error());
      // Success returns the resolved path, not the one passed in.
      EXPECT_EQ(*r, fs::canonical(c.path));
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(text_of(r.error()), c.error) << c.path;
    }
  }

  // A link inside the library that resolves inside the library is still refused.
  write_file(img / "real" / "f.png", "x");
  // The target is inside the images folder, so the location check passes and only the check for
  // links can refuse it.
  fs::create_directory_symlink(img / "real", img / "alias");
  auto r = check_deletable_file(lib.paths(), nullptr, img / "alias" / "f.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "不删除链接文件或目录");
  // Here the file itself is the link, while above it was a parent folder.
  fs::create_symlink(img / "ok.png", img / "self-link.png");
  r = check_deletable_file(lib.paths(), nullptr, img / "self-link.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "不删除链接文件或目录");
}

TEST(DeletionManifest, ManifestWriteNeverReplacesAndLeavesNoTemporary) {
  test::ScratchDir dir;
  Manifest m{"p", kOp, {"/x"}};
  auto path = write_deletion_manifest(files::real_file_env(), dir.path(), m);
  ASSERT_TRUE(path.has_value()) << text_of(path.error());
  EXPECT_EQ(*path, dir / (std::string(kOp) + ".json"));
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{std::string(kOp) + ".json"});
  // The same operation gives the same file name, so the second write meets the first manifest and
  // fails with EEXIST. The listing afterwards proves that the failed write also cleaned up its
  // temporary file.
  auto again = write_deletion_manifest(files::real_file_env(), dir.path(), m);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(text_of(again.error()), "io: File exists (os error 17)");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{std::string(kOp) + ".json"});
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    staging = staging_folder(lib.paths());
    fs::create_directories(staging);
    for (int i = 0; i < 3; ++i) {
      files.push_back(lib.paths().images_dir / ("f" + std::to_string(i) + ".png"));
      write_file(files.back(), "file " + std::to_string(i));
    }
  }
  // Lists the files in fixture order. The order matters, because recovery finds a staged file by
  // its position in this list and stage() uses the same index.
  Manifest manifest(const std::string& project) {
    Manifest m{project, kOp, {}};
    for (const auto& f : files) m.files.push_back(f.string());
    return m;
  }
  void stage(std::size_t i) { fs::rename(files[i], staged_deletion_path(files[i], kOp, i)); }
  Result<void> recover() { return recover_interrupted_deletions(lib.db(), lib.paths(), nullptr); }

  test::TestLibrary lib;
  fs::path staging;
  std::vector<fs::path> files;
};

TEST_F(Recovery, NoStagingFolderChangesNothing) {
  fs::remove_all(staging);
  ASSERT_TRUE(recover().has_value());
  // Recovery must not create the folder just to find it empty.
  EXPECT_FALSE(path_present(staging));
}

TEST_F(Recovery, PresentProjectGetsItsFilesBack) {
  ASSERT_TRUE(write_deletion_manifest(files::real_file_env(), staging, manifest("p1")).has_value());
  // Two of three files are staged, as if the deletion had stopped half way. Recovery must restore
  // f0 and f1 and accept that f2 never moved.
  stage(0);
  stage(1);
  ASSERT_TRUE(recover().has_value());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test::read_file(files[i]), "file " + std::to_string(i));
  }
  EXPECT_TRUE(test::names_in(staging).empty());
  // Three names in total mean that no staged name is left beside the restored files.
  EXPECT_EQ(test::names_in(lib.paths().images_dir).size(), 3u);
}

TEST_F(Recovery, DeletedProjectLosesItsStagedFiles) {
  // No project "gone" was ever added, so recovery sees the state after a committed deletion and
  // has to finish it.
  ASSERT_TRUE(
      write_deletion_manifest(files::real_file_env(), staging, manifest("gone")).has_value());
  stage(0);
  stage(2);
  fs::remove(staged_deletion_path(files[2], kOp, 2));  // already removed before the crash
  ASSERT_TRUE(recover().has_value());
  // f1.png is listed in the manifest but was never staged, and recovery leaves it alone: only
  // staged names are removed.
  EXPECT_EQ(test::names_in(lib.paths().images_dir), std::vector<std::string>{"f1.png"});
  EXPECT_TRUE(test::names_in(staging).empty());
}

TEST_F(Recovery, ArrayFormManifestIsAccepted) {
  // The file name does not match the operation, so the staged path can only be found from the id
  // inside the document.
  test::write_file(staging / "any-name.json",
                   std::string("[\"p1\",\"") + kOp + "\",[\"" + files[0].string() + "\"]]");
  stage(0);
  ASSERT_TRUE(recover().has_value());
  EXPECT_TRUE(path_present(files[0]));
  EXPECT_TRUE(test::names_in(staging).empty());
}

TEST_F(Recovery, RefusalsKeepTheManifest) {
  auto m = manifest("p1");
  const auto manifest_name = std::string(kOp) + ".json";
  // Restoring onto a file that took the original's place.
  stage(0);
  write_file(files[0], "newcomer");
  ASSERT_TRUE(write_deletion_manifest(files::real_file_env(), staging, m).has_value());
  // Both the staged file and a new file at the original path exist. Recovery picks neither: it
  // overwrites nothing, keeps both files and leaves the manifest for another attempt.
  auto r = recover();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()),
            "恢复冲突，已保留暂存文件：" + staged_deletion_path(files[0], kOp, 0).string());
  EXPECT_EQ(test::read_file(files[0]), "newcomer");
  EXPECT_EQ(test::read_file(staged_deletion_path(files[0], kOp, 0)), "file 0");
  EXPECT_TRUE(path_present(staging / manifest_name));

  // Neither the staged file nor the file.
  fs::remove(staged_deletion_path(files[0], kOp, 0));
  fs::remove(files[0]);
  // The manifest survived the first refusal, so this run reads it again, now with no copy of f0
  // left to restore.
  r = recover();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "删除恢复文件缺失：" + files[0].string());

  // A malformed operation id.
  fs::remove(staging / manifest_name);
  // With f0 back in place, only the operation id can cause the next refusal.
  write_file(files[0], "file 0");
  m.operation = "01HZX3K4M5N6P7Q8R9S0T1V2WI";
  // Writing does not validate the id, so a bad one can reach the folder; recovery has to check it
  // before building staged paths from it.
  ASSERT_TRUE(write_deletion_manifest(files::real_file_env(), staging, m).has_value());
  r = recover();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "删除恢复记录无效");
}

TEST_F(Recovery, TornManifestIsSetAsideAndTemporariesRemoved) {
  // A manifest cut off in the middle cannot be acted on. It is renamed rather than deleted, and
  // recovery still handles the valid manifest beside it.
  write_file(staging / "01ABC.json", "{\"project\":\"p1\",\"opera");
  write_file(staging / "02ABC.json.tmp", "{\"proj");
  write_file(staging / "03ABC.JSON", "not looked at");
  ASSERT_TRUE(write_deletion_manifest(files::real_file_env(), staging, manifest("p1")).has_value());
  stage(1);
  ASSERT_TRUE(recover().has_value());
  EXPECT_TRUE(path_present(files[1]));
  // The new suffix keeps the torn file from being read as a manifest next time. The .JSON file
  // stays because the extension is matched by exact case.
  EXPECT_EQ(test::names_in(staging),
            (std::vector<std::string>{"01ABC.json.unreadable", "03ABC.JSON"}));
  // A second start-up is quiet.
  ASSERT_TRUE(recover().has_value());
}

TEST_F(Recovery, StagingFolderThatIsALinkIsRefused) {
  fs::remove_all(staging);
  test::ScratchDir elsewhere;
  // The link leads to an existing, empty folder, so the refusal comes from the link itself and not
  // from anything found behind it.
  fs::create_directory_symlink(elsewhere.path(), staging);
  auto r = recover();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "删除恢复目录不安全");
}

}  // namespace
}  // namespace qv::core::project_deletion
