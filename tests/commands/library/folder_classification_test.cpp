// The folder classification commands through the dispatcher, on real folders: the record's view,
// label edits (refused while the engine is busy), the images of a label, and a label's source.
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "common/pictures.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_records.h"
#include "core/folder_classification/folder_views.h"
#include "core/local_classification/local_classifier.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
namespace fc = core::folder_classification;
using nlohmann::json;

// Adds to the library fixture a real folder outside the library's data, with helpers that read and
// write its record on disk directly. A test can so set up a state without the commands under test,
// and compare their replies with what the folder really holds afterwards.
class FolderClassificationCommandsTest : public LibraryCommandsTest {
 protected:
  // The initializer of folder_ has already run here, so the body can create that path and then
  // replace it with its resolved form. The classifier has to be in place before a test runs,
  // because its run permit is what an edit and a classification compete for.
  FolderClassificationCommandsTest() {
    app_.deps->classifier = core::local_classification::new_local_classifier(
        dir_ / "data" / "local-classification" / "qwen35-08b-b10809-v1");
    fs::create_directories(folder_);
    // canonical throws on a path that does not exist, hence the create call before it. The tests
    // compare reply paths with folder_ as text, so a symbolic link in the temporary directory's
    // own path must be resolved first.
    folder_ = fs::canonical(folder_);
  }

  // Records directory that belongs to the classifier. Tests check that it is still absent after
  // views and refused edits.
  fs::path base() const { return fc::folder_records_dir(*app_.deps->classifier); }

  // value() throws when the file cannot be fingerprinted, so a bad setup fails the test at once
  // instead of comparing with an empty print.
  std::string fingerprint(const fs::path& file) {
    return core::file_workspace::fingerprint_file(file).value();
  }

  // Writes the record file without going through the edit command, so neither the permit nor the
  // folder lock is involved. A second call replaces the record, which tests use to change labels
  // halfway through.
  void write_record(const fs::path& folder, const fc::Record& record) {
    test::write_file(fc::record_file(folder), fc::write_folder_record_text(record).value());
  }

  // Returns the raw text, not a parsed record, so comparing two results also catches a rewrite
  // that changes nothing but the formatting.
  std::string record_text() { return test::read_file(fc::record_file(folder_)); }

  // The arguments come in by value, so adding the root leaves the caller's table entry as it was,
  // without a root in the failure message.
  json edit(json args) {
    args["root"] = folder_.string();
    return args;
  }

  fs::path folder_ = dir_ / "outside";
};

// A folder without a record is answered with a default one. With records present, the nearest one
// at or above the asked folder decides, and it counts for subfolders when it is recursive.
TEST_F(FolderClassificationCommandsTest, ViewShowsTheGoverningRecordAndMakesNothing) {
  const json empty = ok("folder_classification_view", {{"path", folder_.string()}});
  EXPECT_EQ(empty.dump(), json::object({{"root", folder_.string()},
                                        {"record",
                                         {{"version", 1},
                                          {"recursive", false},
                                          {"labels", json::array()},
                                          {"pictures", json::array()}}},
                                        {"storage", "folder"}})
                              .dump())
      << "keys in the record's order";
  // The default record exists in the reply alone: viewing writes nothing into the folder and does
  // not create the classifier's records directory.
  EXPECT_TRUE(test::names_in(folder_).empty());
  EXPECT_FALSE(fs::exists(base()));

  fs::create_directories(folder_ / "sub" / "deeper");
  fc::Record recursive{.recursive = true, .labels = {{.id = "l", .name = "海报"}}};
  write_record(folder_, recursive);
  const json sub = ok("folder_classification_view", {{"path", (folder_ / "sub").string()}});
  // The asked path was sub, but root names the parent, since the recursive record that governs sub
  // lives there.
  EXPECT_EQ(sub["root"], folder_.string());
  EXPECT_EQ(sub["record"]["labels"][0]["id"], "l");
  // Two fields were set above and the reply has eight, so fields left at their defaults are sent
  // as well.
  EXPECT_EQ(sub["record"]["labels"][0].size(), 8u);

  // This nearer record is not recursive, so it does not cover deeper. It still ends the search:
  // the parent's recursive record no longer reaches past it, and deeper comes back as its own root
  // without labels.
  write_record(folder_ / "sub", fc::Record{});
  const json hidden =
      ok("folder_classification_view", {{"path", (folder_ / "sub" / "deeper").string()}});
  EXPECT_EQ(hidden["root"], (folder_ / "sub" / "deeper").string());
  EXPECT_TRUE(hidden["record"]["labels"].empty());

  test::write_file(folder_ / "a.png", "x");
  EXPECT_EQ(rejected("folder_classification_view", {{"path", (folder_ / "a.png").string()}}),
            "请选择文件夹");
  // Valid JSON without the required fields counts as damaged. The view must refuse here instead of
  // showing an empty record, which a later edit could save over the user's file.
  test::write_file(fc::record_file(folder_), "{}");
  EXPECT_TRUE(rejected("folder_classification_view", {{"path", folder_.string()}})
                  .starts_with("分类记录损坏，原文件已保留：missing field"));
  EXPECT_FALSE(call("folder_classification_view", json::object()).ok);
}

TEST_F(FolderClassificationCommandsTest, EditsSaveOnlyAfterSuccessAndAlwaysReleaseTheLock) {
  // A save without an id creates a label and answers with the new id as a string; the delete at
  // the end of the test answers null.
  const json id = ok("folder_classification_edit",
                     edit({{"action", "save"}, {"name", "海报"}, {"description", "poster"}}));
  ASSERT_TRUE(id.is_string());
  auto saved = fc::read_folder_record(folder_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_EQ(saved->labels.size(), 1u);
  EXPECT_EQ(saved->labels[0].id, id);
  EXPECT_EQ(saved->labels[0].description, "poster");
  // The arguments did not mention enabled, so a new label starts switched on.
  EXPECT_TRUE(saved->labels[0].enabled);
  // Baseline for the refusals below: each of them has to leave exactly these bytes.
  const std::string after_save = record_text();

  // The label 海报 exists by now. Naming it again without an id is a duplicate, not an update. An
  // example edit needs a label id first and then 1 to 100 pictures, so leaving out id and leaving
  // out ids give different errors. Action names are case sensitive, and a save without a name
  // fails the same check as an empty one.
  struct Case {
    json args;
    std::string error;
  } refused[] = {
      {{{"action", "example"}, {"ids", {"p"}}}, "缺少标签"},
      {{{"action", "Save"}, {"name", "x"}}, "未知文件夹分类操作"},
      {{{"action", "example"}, {"id", id}}, "请选择 1–100 张示例素材"},
      {{{"action", "save"}, {"name", "海报"}}, "同名标签已存在，请编辑已有标签"},
      {{{"action", "save"}}, "标签需为 1–40 个字符，不能包含换行"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(rejected("folder_classification_edit", edit(c.args)), c.error) << c.args;
    EXPECT_EQ(record_text(), after_save) << c.args;
    // A lock file left by a refused edit would block the next edit of this folder, just as the
    // foreign lock further down does.
    EXPECT_FALSE(fs::exists(folder_ / ".quorvelle" / "classification.lock")) << c.args;
  }

  {
    // A running classification holds the permit: the edit is refused bare and changes nothing.
    auto permit = app_.deps->classifier->run_permit().try_acquire();
    // The permit is held until the end of this block. It has to be released there, or the
    // successful delete below would be refused for the same reason.
    EXPECT_EQ(rejected("folder_classification_edit", edit({{"action", "delete"}, {"ids", {id}}})),
              "请先停止分类任务，再修改文件夹标签");
    EXPECT_EQ(record_text(), after_save);
  }
  // Another holder's lock refuses the edit with the lock text and stays.
  test::write_file(folder_ / ".quorvelle" / "classification.lock", "other");
  EXPECT_TRUE(rejected("folder_classification_edit", edit({{"action", "delete"}, {"ids", {id}}}))
                  .starts_with("无法取得文件夹写入锁："));
  // The edit did not create this lock file, so its cleanup must not remove it; the content shows
  // that it was not replaced either.
  EXPECT_EQ(test::read_file(folder_ / ".quorvelle" / "classification.lock"), "other");
  // Nothing clears a foreign lock by itself, so the test removes it before the edit that should
  // succeed.
  fs::remove(folder_ / ".quorvelle" / "classification.lock");

  EXPECT_TRUE(
      ok("folder_classification_edit", edit({{"action", "delete"}, {"ids", {id}}})).is_null());
  EXPECT_TRUE(fc::read_folder_record(folder_)->labels.empty());
  // The permit went back after every edit.
  EXPECT_TRUE(app_.deps->classifier->run_permit().try_acquire());
}

// Unlike the refusals above, these meet a folder that has no record yet. Action and label id are
// checked before anything is created, so a mistyped call does not turn a plain folder into a
// classified one. The rename case names a label that does not exist, and the unknown action is
// what gets reported.
TEST_F(FolderClassificationCommandsTest, AnEditRefusedForItsArgumentsLeavesTheFolderUntouched) {
  test::write_file(folder_ / "a.png", "x");
  struct Case {
    json args;
    std::string error;
  } refused[] = {
      {{{"action", "Save"}, {"name", "x"}}, "未知文件夹分类操作"},
      {{{"action", "rename"}, {"id", "l"}}, "未知文件夹分类操作"},
      {{{"action", ""}}, "未知文件夹分类操作"},
      {{{"action", "example"}, {"ids", {"p"}}}, "缺少标签"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(rejected("folder_classification_edit", edit(c.args)), c.error) << c.args;
    // The whole listing is compared, so a leftover record folder or lock would show up as an extra
    // name.
    EXPECT_EQ(test::names_in(folder_), std::vector<std::string>{"a.png"}) << c.args;
    EXPECT_FALSE(fs::exists(base())) << c.args;
  }
}

TEST_F(FolderClassificationCommandsTest, ExampleEditsMarkPicturesOfTheRecord) {
  test::write_photo(folder_ / "a.jpg", 16, 16, 1);
  // The print is taken from the file as it stands, so record and disk agree about p1.
  write_record(folder_, fc::Record{.labels = {{.id = "l", .name = "海报"}},
                                   .pictures = {{.id = "p1",
                                                 .path = "a.jpg",
                                                 .fingerprint = fingerprint(folder_ / "a.jpg")}}});
  // A negative example puts the label id into the picture's rejected list.
  EXPECT_TRUE(ok("folder_classification_edit",
                 edit({{"action", "example"}, {"id", "l"}, {"ids", {"p1"}}, {"positive", false}}))
                  .is_null());
  EXPECT_EQ(fc::read_folder_record(folder_)->pictures[0].rejected, std::vector<std::string>{"l"});
  // Without positive the example counts as positive. It takes the earlier rejection back, tags the
  // picture as manual and marks the label as having examples, so a picture is not both tagged and
  // rejected for one label.
  ok("folder_classification_edit", edit({{"action", "example"}, {"id", "l"}, {"ids", {"p1"}}}));
  auto r = fc::read_folder_record(folder_);
  EXPECT_TRUE(r->pictures[0].rejected.empty());
  EXPECT_EQ(r->pictures[0].tags, (std::vector<fc::TagPair>{{"l", "manual"}}));
  EXPECT_TRUE(r->labels[0].has_examples);
}

// A picture is listed when it carries the label, exists on disk, has a picture's name and belongs
// to the governing record. Of the nine entries five drop out: nested/c.jpg, gone.jpg, notes.txt,
// linked/d.jpg and untagged.jpg.
TEST_F(FolderClassificationCommandsTest, ImagesListTheLabelsFilesInsideTheChosenFolder) {
  fs::create_directories(folder_ / "sub");
  fs::create_directories(folder_ / "nested");
  fs::create_directories(dir_ / "elsewhere");
  // make tells whether the loop writes the file. It is false for gone.jpg, which stays missing,
  // and for linked/d.jpg, which appears later through the symbolic link.
  struct File {
    std::string path;
    bool make;
  } files[] = {
      {"b.jpg", true},     {"A.jpg", true},         {"sub/a.jpg", true},
      {"sub/b.jpg", true}, {"nested/c.jpg", true},  {"gone.jpg", false},
      {"notes.txt", true}, {"linked/d.jpg", false}, {"untagged.jpg", true},
  };
  fc::Record record{.recursive = true, .labels = {{.id = "l", .name = "海报"}}};
  int seed = 0;
  for (const auto& f : files) {
    if (f.make) test::write_photo(folder_ / f.path, 8, 8, ++seed);
    // The id uses the size before the push, so the entries become p0 to p8. The fingerprint
    // matches no file on purpose of the setup: the listing does not depend on it.
    record.pictures.push_back({.id = "p" + std::to_string(record.pictures.size()),
                               .path = f.path,
                               .fingerprint = "f",
                               .tags = {}});
    if (f.path != "untagged.jpg") record.pictures.back().tags.push_back({"l", "local"});
  }
  test::write_photo(dir_ / "elsewhere" / "d.jpg", 8, 8, 50);
  // From here on linked/d.jpg opens as a real picture, but its true place is outside the folder,
  // so a label must not bring it into the list.
  fs::create_directory_symlink(dir_ / "elsewhere", folder_ / "linked");
  write_record(folder_, record);
  // With a record of its own, nested is no longer governed by the parent, and the parent's entry
  // for nested/c.jpg stops counting.
  write_record(folder_ / "nested", fc::Record{});

  // Cuts the folder and one separator off each path. With a folder of 10 characters, /t/outside,
  // the cut is at 11 and /t/outside/sub/a.jpg becomes sub/a.jpg.
  auto names = [&](const json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply)
      out.push_back(e["path"].get<std::string>().substr(folder_.string().size() + 1));
    return out;
  };
  const json all = ok("folder_classification_images", {{"path", folder_.string()}, {"tagId", "l"}});
  // Sorted by file name without regard to case, not by path: A.jpg and sub/a.jpg come together
  // ahead of both b files, while path order would put b.jpg before sub/a.jpg.
  EXPECT_EQ(names(all), (std::vector<std::string>{"A.jpg", "sub/a.jpg", "b.jpg", "sub/b.jpg"}));
  // The five members are path, name, directory, version and preview.
  EXPECT_EQ(all[0].size(), 5u);
  EXPECT_EQ(all[0]["name"], "A.jpg");
  EXPECT_FALSE(all[0]["directory"].get<bool>());
  EXPECT_TRUE(all[0]["version"].is_string());
  EXPECT_TRUE(all[0]["preview"].is_null());

  // The record still comes from the parent, but the list is narrowed to what lies inside the asked
  // subfolder.
  EXPECT_EQ(names(ok("folder_classification_images",
                     {{"path", (folder_ / "sub").string()}, {"tagId", "l"}})),
            (std::vector<std::string>{"sub/a.jpg", "sub/b.jpg"}));
  // A label the record does not know gives an empty list here, whereas the source command below
  // refuses it.
  EXPECT_TRUE(
      ok("folder_classification_images", {{"path", folder_.string()}, {"tagId", "x"}}).empty());
  // Without recursive the same entries remain in the record, but those in subfolders are no longer
  // covered by it.
  record.recursive = false;
  write_record(folder_, record);
  EXPECT_EQ(names(ok("folder_classification_images", {{"path", folder_.string()}, {"tagId", "l"}})),
            (std::vector<std::string>{"A.jpg", "b.jpg"}));
  EXPECT_NE(rejected("folder_classification_images",
                     {{"path", (folder_ / "missing").string()}, {"tagId", "l"}})
                .find("os error 2"),
            std::string::npos);
}

TEST_F(FolderClassificationCommandsTest, SourceShowsOnlyThePreviewTheLabelWasMadeFrom) {
  test::write_photo(folder_ / "a.jpg", 64, 48, 1);
  const std::string print = fingerprint(folder_ / "a.jpg");
  fc::Record record{.labels = {{.id = "l", .name = "海报"}, {.id = "hand", .name = "手工"}},
                    .pictures = {{.id = "p1", .path = "a.jpg", .fingerprint = print}}};
  // The provenance names the picture and the hash of the preview the label was made from. The hash
  // starts out wrong to show that a preview alone is not enough for an answer.
  record.labels[0].provenance =
      core::labels::LabelProvenance{.kind = "local", .asset_id = "p1", .preview_hash = "wrong"};
  write_record(folder_, record);
  const json args = {{"tagId", "l"}, {"root", folder_.string()}};
  // Previews are kept under the library root and named by the picture's fingerprint, so nothing is
  // added to the user's folder and changed content maps to another name.
  const fs::path preview = lib_.paths().root / "folder-classification-previews" / (print + ".jpg");

  // Made on the first call; a hash that is not the preview's gives null and keeps the file.
  EXPECT_TRUE(ok("local_classification_source", args).is_null());
  ASSERT_TRUE(fs::is_regular_file(preview));
  EXPECT_EQ(test::names_in(preview.parent_path()), std::vector<std::string>{print + ".jpg"})
      << "no temporary stays";
  // The expected hash is that of the preview file itself, which can be computed once the first
  // call has made it.
  record.labels[0].provenance->preview_hash = fingerprint(preview);
  write_record(folder_, record);
  EXPECT_EQ(ok("local_classification_source", args), preview.string());

  // A label without provenance is a normal case and gives null; an id that is not in the record is
  // an error.
  EXPECT_TRUE(
      ok("local_classification_source", {{"tagId", "hand"}, {"root", folder_.string()}}).is_null());
  EXPECT_EQ(rejected("local_classification_source", {{"tagId", "x"}, {"root", folder_.string()}}),
            "标签已不存在");
  // A picture edited since its scan gives null and no new preview.
  test::write_photo(folder_ / "a.jpg", 64, 48, 2);
  EXPECT_TRUE(ok("local_classification_source", args).is_null());
  // The one file left is the preview of the old content, so the edited picture did not get one
  // under its new fingerprint.
  EXPECT_EQ(test::names_in(preview.parent_path()).size(), 1u);

  // Library labels: unknown id, no provenance.
  exec("INSERT INTO tags(id,name,source) VALUES('lib','库','auto')");
  // Without a root the id is looked up in the library's tags table instead of a folder record.
  EXPECT_TRUE(ok("local_classification_source", {{"tagId", "lib"}}).is_null());
  EXPECT_EQ(rejected("local_classification_source", {{"tagId", "nope"}}), "标签已不存在");
  EXPECT_EQ(
      rejected("local_classification_source", {{"tagId", "l"}, {"root", (dir_ / "empty").string()}})
              .find("os error 2") != std::string::npos,
      true);
}

// Calls the preview function directly with a chosen target, to set up a target that is already
// taken, which the command's own naming makes hard to arrange.
TEST_F(FolderClassificationCommandsTest, APreviewMadeMeanwhileWinsAndNoneIsEverTorn) {
  test::write_photo(folder_ / "a.jpg", 64, 48, 1);
  const fs::path preview = lib_.paths().root / "folder-classification-previews" / "x.jpg";
  fs::create_directories(preview.parent_path());
  test::write_file(preview, "someone else's");
  // Finding the target taken counts as success. Callers must therefore not assume that the file
  // there is the one they rendered, which is why the source command compares its hash.
  ASSERT_TRUE(
      fc::make_preview_no_replace(files::real_file_env(), folder_ / "a.jpg", preview).has_value());
  EXPECT_EQ(test::read_file(preview), "someone else's");
  EXPECT_EQ(test::names_in(preview.parent_path()), std::vector<std::string>{"x.jpg"});
  // A picture that cannot be decoded leaves nothing under the final name.
  test::write_file(folder_ / "bad.jpg", "not a picture");
  const fs::path bad = preview.parent_path() / "bad.jpg";
  // The failure is reported, and the listing after it shows that no half-written file or temporary
  // is left behind.
  EXPECT_FALSE(
      fc::make_preview_no_replace(files::real_file_env(), folder_ / "bad.jpg", bad).has_value());
  EXPECT_EQ(test::names_in(preview.parent_path()), std::vector<std::string>{"x.jpg"});
}

}  // namespace
}  // namespace qv::commands::testing
