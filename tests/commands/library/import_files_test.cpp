#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/build_paths.h"
#include "common/scratch_dir.h"
#include "import_fixture.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Empty pieces are kept: `a\n` gives `a` and an empty string, and text without a newline comes
// back as one element. A stray blank line in an error text therefore shows up in the line count.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // On the last line `nl` is `npos`, so the count is huge and `substr` clamps it to the end of
    // the text. `start` can equal the size after a final newline, which `substr` still accepts.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// One arriving source is enough for success, and the others are then left out of the reply without
// an error. When none arrives, the error carries one line per source in the order given.
TEST_F(ImportCommandsTest, ImportFilesFailsOnlyWhenNoSourceArrivedAndThenNamesEachOne) {
  const fs::path good = dir_ / "in" / "good.png";
  const fs::path missing = dir_ / "in" / "missing.png";
  const fs::path broken = dir_ / "in" / "broken.jpg";
  write_file(good, test::photo_bytes(64, 48, 1));
  write_file(broken, "not a picture at all");

  EXPECT_EQ(ok("import_files", {{"sources", json::array()}}), json::array());
  EXPECT_EQ(events("library://assets-changed").size(), 1u) << "an empty import still reloads";

  // The missing file comes first, so the import must go on past a failure to reach the good one.
  const json some = ok("import_files", {{"sources", {missing.string(), good.string()}}});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0]["name"], "good");
  EXPECT_EQ(some[0]["origin_path"], good.string());
  EXPECT_EQ(some[0]["width"], 64);
  EXPECT_TRUE(fs::exists(some[0]["store_path"].get<std::string>()));

  const std::string text =
      rejected("import_files", {{"sources", {missing.string(), broken.string()}}});
  const std::string prefix = "未导入任何素材：";
  ASSERT_THAT(text, StartsWith(prefix));
  const auto lines = split_lines(text.substr(prefix.size()));
  // Must stop the test on a mismatch, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], missing.string() + ": io: No such file or directory (os error 2)");
  EXPECT_THAT(lines[1], StartsWith(broken.string() + ": media: "));
  // Still just `good.png` from the earlier call; the failed import added no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(ImportCommandsTest, ProjectImportsLandInTheProjectFolderAndReuseStoredDuplicates) {
  attach_data_folder();
  add_project("p1", "Poster");
  const fs::path first = dir_ / "in" / "first.png";
  const fs::path again = dir_ / "elsewhere" / "same-bytes.png";
  const fs::path folder = dir_ / "folder";
  write_file(first, test::photo_bytes(80, 60, 2));
  // The same size and seed as `first.png`, so the bytes are identical while name and folder
  // differ.
  write_file(again, test::photo_bytes(80, 60, 2));
  write_file(folder / "third.png", test::photo_bytes(40, 40, 3));

  const json stored = ok("import_files", {{"sources", {first.string()}}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0]["store_path"].get<std::string>(),
              StartsWith((dir_ / "data" / "收集箱").string()))
      << "without a project, files go to the inbox";

  // The file is not stored a second time, but the project must still gain the existing asset,
  // which the member count at the end confirms.
  const json reused = ok("import_files", {{"sources", {again.string()}}, {"projectId", "p1"}});
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0]["id"], stored[0]["id"]) << "identical bytes give the stored asset";
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);

  EXPECT_EQ(ok("import_folder", {{"path", folder.string()}, {"projectId", "p1"}}), 1);
  // The lambda ends the connection's scope before `project_members` locks the database for itself.
  const std::string third_store = [&] {
    auto conn = db_->lock();
    return *conn.query_value<std::string>("SELECT store_path FROM assets WHERE name='third'");
  }();
  EXPECT_THAT(third_store, StartsWith((dir_ / "data").string()));
  EXPECT_THAT(third_store, ::testing::Not(StartsWith((dir_ / "data" / "收集箱").string())))
      << "a project's files go to its own folder";
  // The reused picture and `third`, one from each project import.
  EXPECT_EQ(project_members("p1").size(), 2u);
}

// With a data folder attached, the project is looked up before a file is written, a row added or
// an event sent.
TEST_F(ImportCommandsTest, AMissingProjectStopsEveryImportBeforeAnythingIsStored) {
  attach_data_folder();
  const fs::path file = dir_ / "in" / "a.png";
  write_file(file, test::photo_bytes(32, 32, 4));
  const json png = test::data_url("image/png", test::photo_bytes(32, 32, 5));

  // The third call names a single file, for which `import_folder` otherwise returns zero. Here it
  // must fail as well, so the project check comes before the look at the path.
  const std::vector<std::pair<std::string, json>> calls = {
      {"import_files", {{"sources", {file.string()}}, {"projectId", "gone"}}},
      {"import_folder", {{"path", (dir_ / "in").string()}, {"projectId", "gone"}}},
      {"import_folder", {{"path", file.string()}, {"projectId", "gone"}}},
      {"import_image_bytes", {{"dataUrl", png}, {"source", "clipboard"}, {"projectId", "gone"}}},
      {"save_annotated_image",
       {{"dataUrl", png}, {"fileName", "a.png"}, {"annotationJson", "{}"}, {"projectId", "gone"}}},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(rejected(name, args), "目标项目已不存在") << name << " " << args.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  // Rows alone would not reveal a picture copied into the data folder before the refusal.
  EXPECT_TRUE(test::files_under(dir_ / "data").empty());
  EXPECT_TRUE(events("library://assets-changed").empty());
}

TEST_F(ImportCommandsTest, AFailedProjectLinkKeepsTheAssetsAndSaysSo) {
  // Without a data folder the project is not looked up first; the link then finds it missing.
  const fs::path folder = dir_ / "in";
  write_file(folder / "a.png", test::photo_bytes(32, 32, 6));
  const json png = test::data_url("image/png", test::photo_bytes(32, 32, 7));
  const std::string expected = "素材已写入素材库，但未能加入目标项目：not found: project gone";

  // Both file commands import the same `a.png`, so the second one finds its bytes already stored
  // and still reports the failed link.
  EXPECT_EQ(
      rejected("import_files", {{"sources", {(folder / "a.png").string()}}, {"projectId", "gone"}}),
      expected);
  EXPECT_EQ(rejected("import_folder", {{"path", folder.string()}, {"projectId", "gone"}}),
            expected);
  EXPECT_EQ(rejected("import_image_bytes",
                     {{"dataUrl", png}, {"source", "clipboard"}, {"projectId", "gone"}}),
            expected);
  // `a.png` and the pasted picture make two assets from three calls. Each call announces a change
  // although it is rejected, because the library did change or was matched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(events("library://assets-changed").size(), 3u);

  // An annotated image is kept and announced; the link is only logged.
  const json saved = ok("save_annotated_image",
                        {{"dataUrl", test::data_url("image/png", test::photo_bytes(20, 20, 8))},
                         {"fileName", "marked.png"},
                         {"annotationJson", "{}"},
                         {"projectId", "gone"}});
  // This command replies with the asset despite the unknown project, so its caller gets no error
  // about the link. It raises the asset events to four and sends an analysis event too.
  EXPECT_EQ(saved["source"], "annotation");
  EXPECT_EQ(events("library://assets-changed").size(), 4u);
  EXPECT_EQ(events("analyses://changed").size(), 1u);
}

TEST_F(ImportCommandsTest, FolderImportWalksSubFoldersAndTakesOnlyPictures) {
  const fs::path root = dir_ / "shoot";
  // The upper-case extension must be recognised as a picture; it is stored as `png`, which the
  // name query below relies on.
  write_file(root / "a.PNG", test::photo_bytes(50, 40, 9));
  write_file(root / "sub" / "c.jpeg", test::photo_bytes(60, 30, 10, test::ImageFormat::Jpeg));
  write_file(root / "notes.txt", "hello");
  // A real video, which the library would take if it were listed.
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/mp4/seed-plain.mp4", root / "b.mp4");

  // The reply is the number of pictures taken: `a.PNG` and the JPEG in the subfolder, but neither
  // the text file nor the video.
  EXPECT_EQ(ok("import_folder", {{"path", root.string()}}), 2);
  auto conn = db_->lock();
  auto names = conn.query_all("SELECT name || '.' || ext FROM assets ORDER BY name",
                              [](const db::Statement& s) { return s.get_text(0); });
  // Guards the dereference on the next line in case the query failed.
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("a.png", "c.jpeg"));
}

// A path that is not a folder is no error: the reply is zero, and each of the two calls still
// announces a change.
TEST_F(ImportCommandsTest, FolderImportOfAFileOrNothingYieldsZero) {
  write_file(dir_ / "single.png", test::photo_bytes(16, 16, 11));
  EXPECT_EQ(ok("import_folder", {{"path", (dir_ / "single.png").string()}}), 0);
  EXPECT_EQ(ok("import_folder", {{"path", (dir_ / "nowhere").string()}}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(events("library://assets-changed").size(), 2u);
}

// A pack is recognised before the ordinary walk, so its sample picture never becomes a loose
// asset. Without a project the import is refused at once; with one it gets as far as the manifest,
// where `{}` fails the version check.
TEST_F(ImportCommandsTest, AnOnboardingPackFolderIsImportedWholeAndOnlyIntoAProject) {
  const fs::path pack = dir_ / "初始引导";
  write_file(pack / "quorvelle-onboarding.json", "{}");
  write_file(pack / "assets" / "sample.png", test::photo_bytes(30, 30, 12));
  add_project("p1", "Start");

  EXPECT_EQ(rejected("import_folder", {{"path", pack.string()}}),
            "请先新建创作，再导入包含画板的初始引导");
  EXPECT_EQ(rejected("import_folder", {{"path", pack.string()}, {"projectId", "p1"}}),
            "初始引导版本不匹配，请重新从入门引导释放文件夹");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0) << "a pack is never taken file by file";
  EXPECT_TRUE(events("library://assets-changed").empty());

  // Only a file of that name marks a pack.
  const fs::path plain = dir_ / "plain";
  // A directory carries the marker's name here, so the folder is imported as an ordinary one and
  // its single picture counts.
  fs::create_directories(plain / "quorvelle-onboarding.json");
  write_file(plain / "one.png", test::photo_bytes(30, 30, 13));
  EXPECT_EQ(ok("import_folder", {{"path", plain.string()}}), 1);
}

// The page imports a folder a batch at a time from this list: it must hold what import_folder
// would take, and nothing may be stored or announced while it is made.
TEST_F(ImportCommandsTest, FolderListingNamesWhatAFolderImportWouldTakeAndStoresNothing) {
  const fs::path root = dir_ / "shoot";
  write_file(root / "a.PNG", test::photo_bytes(50, 40, 9));
  write_file(root / "sub" / "c.jpeg", test::photo_bytes(60, 30, 10, test::ImageFormat::Jpeg));
  write_file(root / "notes.txt", "hello");
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/mp4/seed-plain.mp4", root / "b.mp4");
  // A name that is not UTF-8 cannot travel to the page: it is counted, not listed.
  write_file(root / std::string("bad-\xff.png"), test::photo_bytes(20, 20, 14));
  // The library's own stored pictures, reached through a link, are never offered again.
  const json stored = ok("import_files", {{"sources", {(root / "a.PNG").string()}}});
  ASSERT_EQ(stored.size(), 1u);
  // Importing `a.PNG` has put a copy into the images folder. A walk that followed this link and
  // kept what it found would list that copy as a further picture.
  fs::create_directory_symlink(paths_->images_dir, root / "library-link");
  // The setup import has already sent an event, so the listing is measured against this number,
  // not zero.
  const auto changes = events("library://assets-changed").size();

  const json plan = ok("list_import_folder_files", {{"path", root.string()}});
  EXPECT_EQ(plan["onboardingPack"], false);
  EXPECT_THAT(plan["files"].get<std::vector<std::string>>(),
              UnorderedElementsAre((root / "a.PNG").string(), (root / "sub" / "c.jpeg").string()));
  // Counts `bad-\xff.png`, whose byte 0xFF cannot occur in UTF-8. The text file and the video are
  // not pictures and do not add to it.
  EXPECT_EQ(plan["unnamed"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(events("library://assets-changed").size(), changes);

  // The listed files, imported as files, are exactly what the folder import stores.
  const json taken = ok("import_files", {{"sources", plan["files"]}});
  // Two assets are returned but only `c.jpeg` is new, since `a.PNG` was stored during setup; the
  // table grows from one row to two.
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
  // The folder import works from paths on disk, not JSON text, so it can also take the name that
  // the listing could only count. That picture is the third row.
  EXPECT_EQ(ok("import_folder", {{"path", root.string()}}), 3) << "the same two, and the odd name";
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 3);

  // A pack is named as such and never listed file by file; nothing and a file list nothing.
  const fs::path pack = dir_ / "初始引导";
  write_file(pack / "quorvelle-onboarding.json", "{}");
  write_file(pack / "assets" / "sample.png", test::photo_bytes(30, 30, 12));
  // Whole replies are compared, so `files` must be an empty array and `unnamed` zero, not left
  // out, even when there is nothing to list.
  struct Case {
    fs::path path;
    json reply;
  } cases[] = {
      {pack, {{"onboardingPack", true}, {"files", json::array()}, {"unnamed", 0}}},
      {dir_ / "nowhere", {{"onboardingPack", false}, {"files", json::array()}, {"unnamed", 0}}},
      {root / "a.PNG", {{"onboardingPack", false}, {"files", json::array()}, {"unnamed", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("list_import_folder_files", {{"path", c.path.string()}}), c.reply) << c.path;
  }
}

}  // namespace
}  // namespace qv::commands::testing
