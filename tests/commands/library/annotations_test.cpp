/*
 * Covers the two ways of saving a marked-up picture. The temporary save writes the image and a
 * JSON side file into the annotations folder, with no asset row and no event. The library save
 * imports the picture as an asset and adds its annotation as an analyses row, so both tables and
 * the order of events are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "import_fixture.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;

class AnnotationsTest : public ImportCommandsTest {
 protected:
  fs::path annotations() const { return paths_->root / "annotations"; }
};

TEST_F(AnnotationsTest, TempSaveWritesThePictureAndItsSideFileOutsideTheLibrary) {
  const std::string png = test::photo_bytes(48, 36, 1);
  const json asset = ok("save_annotation_temp",
                        {{"dataUrl", test::data_url("image/png", png)},
                         {"fileName", "标注图"},
                         {"annotationJson", R"({"shapes":[{"token":"猫","x":1.5}],"b":1})"}});

  // The id is new on each save, so the expected paths and reply are built from the one returned.
  const std::string id = asset["id"];
  const fs::path image = annotations() / (id + ".png");
  // The reply has the shape of a library asset although no row exists: the thumbnail path is the
  // image itself, and the fields a temporary file has no value for are null.
  EXPECT_EQ(
      asset,
      json::parse(
          R"({"id":")" + id + R"(","name":"标注图","ext":"png","origin_path":null,"store_path":")" +
          image.string() + R"(","thumb_path":")" + image.string() + R"(","size":)" +
          std::to_string(png.size()) +
          R"(,"width":48,"height":36,"duration":null,"phash":null,"colors":null,"rating":null,"source":"annotation","source_url":null,"folder_id":null,"created_at":null,"file_mtime":null,"generation_session_id":null,"reference_count":0,"library_hidden":false})"));
  // The picture is written byte for byte, not encoded again.
  EXPECT_EQ(read_file(image), png);
  // The annotation is stored as a parsed object, not as a string, with sorted keys: b comes before
  // shapes although the input had them the other way round.
  EXPECT_EQ(
      read_file(annotations() / (id + ".json")),
      R"({"annotation":{"b":1,"shapes":[{"token":"猫","x":1.5}]},"ext":"png","name":"标注图"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0) << "never a database row";
  EXPECT_TRUE(app_.events().empty());

  // Without a usable annotation the side file keeps only the format and the name; every save
  // gets files of its own.
  const std::string jpeg = test::photo_bytes(20, 20, 2, test::ImageFormat::Jpeg);
  std::vector<std::string> ids;
  // A null annotation and one that doesn't parse give the same side file, and neither fails the
  // save.
  for (const json& annotation : {json(nullptr), json("not json {")}) {
    const json saved = ok("save_annotation_temp", {{"dataUrl", test::data_url("image/jpeg", jpeg)},
                                                   {"fileName", "a"},
                                                   {"annotationJson", annotation}});
    ids.push_back(saved["id"]);
    // The media type image/jpeg becomes the extension jpg.
    EXPECT_EQ(saved["ext"], "jpg");
    EXPECT_EQ(read_file(annotations() / (ids.back() + ".json")), R"({"ext":"jpg","name":"a"})");
  }
  EXPECT_NE(ids[0], ids[1]);
  // Three saves so far, each leaving a picture and a side file: 3 x 2 = 6.
  EXPECT_EQ(test::files_under(annotations()).size(), 6u);
}

TEST_F(AnnotationsTest, TempSaveTakesOnlyPngAndJpegHeaders) {
  const std::string png = test::photo_bytes(10, 10, 3);
  // The first two cases carry real PNG bytes, so the header alone decides, and it is matched
  // case-sensitively. Without the data: prefix the type in the message is empty, even where
  // image/png is written.
  const std::pair<std::string, std::string> cases[] = {
      {test::data_url("image/webp", png), "media: 标注导出不支持的格式: image/webp"},
      {test::data_url("image/PNG", png), "media: 标注导出不支持的格式: image/PNG"},
      {"data:image/gif," + std::string("R0lGODlh"), "media: 标注导出不支持的格式: image/gif"},
      {"image/png;base64,iVBORw0KGgo=", "media: 标注导出不支持的格式: "},
      {"iVBORw0KGgo=", "media: 标注导出不支持的格式: "},
      // The payload is decoded first.
      {"data:image/webp;base64,@@@@",
       "media: data URL base64 解码失败: Invalid symbol 64, offset 0."},
  };
  for (const auto& [url, error] : cases) {
    EXPECT_EQ(rejected("save_annotation_temp", {{"dataUrl", url}, {"fileName", "x"}}), error)
        << url;
  }
  // A refused save leaves neither a picture nor a side file.
  EXPECT_TRUE(test::files_under(annotations()).empty());
}

TEST_F(AnnotationsTest, SavedAnnotatedImagesJoinTheLibraryWithTheirAnnotation) {
  attach_data_folder();
  add_project("p1", "Board");
  const std::string gif = test::photo_bytes(30, 20, 4, test::ImageFormat::Gif);
  // Unlike the temporary save, this command takes a GIF, and it stores the annotation text without
  // requiring JSON.
  const json asset = ok("save_annotated_image", {{"dataUrl", test::data_url("image/gif", gif)},
                                                 {"fileName", "marked.gif"},
                                                 {"annotationJson", "not json, kept as is"},
                                                 {"projectId", "p1"}});
  EXPECT_EQ(asset["source"], "annotation");
  // The extension is cut from the file name; ext holds it separately.
  EXPECT_EQ(asset["name"], "marked");
  EXPECT_EQ(asset["ext"], "gif");
  EXPECT_EQ(project_members("p1"), std::vector<std::string>{asset["id"].get<std::string>()});

  // The same picture again: the stored asset, a second annotation.
  ok("import_image_bytes",
     {{"dataUrl", test::data_url("image/gif", gif)}, {"source", "clipboard"}});
  // The clipboard import just before stored the same bytes under another source, which is what
  // gives the source check below its meaning.
  const json again = ok("save_annotated_image", {{"dataUrl", test::data_url("image/gif", gif)},
                                                 {"fileName", "other"},
                                                 {"annotationJson", R"({"shapes":[]})"}});
  EXPECT_EQ(again["id"], asset["id"]);
  EXPECT_EQ(again["source"], "annotation") << "the source goes back to annotation";

  // Row order shows that the second annotation was added beside the first and did not replace it.
  // No command is called after this point, while conn is still held.
  auto conn = db_->lock();
  auto payloads = conn.query_all(
      "SELECT payload FROM analyses WHERE asset_id=?1 AND kind='annotation' AND provider IS NULL "
      "ORDER BY rowid",
      [](const db::Statement& s) { return s.get_text(0); }, asset["id"].get<std::string>());
  ASSERT_TRUE(payloads);
  EXPECT_EQ(*payloads, (std::vector<std::string>{"not json, kept as is", R"({"shapes":[]})"}));

  std::vector<std::string> order;
  for (const auto& e : app_.events()) order.push_back(e.name);
  // The first save sends two events, the clipboard import one and the second save two. Within a
  // save, the asset event comes before the analysis event.
  EXPECT_EQ(order, (std::vector<std::string>{"library://assets-changed", "analyses://changed",
                                             "library://assets-changed", "library://assets-changed",
                                             "analyses://changed"}));
  const auto changed = events("analyses://changed");
  EXPECT_EQ(changed.back().dump(),
            R"({"asset_id":")" + asset["id"].get<std::string>() + R"(","kind":"annotation"})");
}

TEST_F(AnnotationsTest, ARefusedPictureStoresNoAnnotation) {
  // The header claims PNG but the bytes are plain text, so here the content decides. The refusal
  // has to come before the annotation is stored, or a row without an asset would remain.
  EXPECT_EQ(
      rejected("save_annotated_image", {{"dataUrl", test::data_url("image/png", "plain text")},
                                        {"fileName", "x.png"},
                                        {"annotationJson", "{}"}}),
      "media: browser returned content that is not a supported image");
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyses"), 0);
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace qv::commands::testing
