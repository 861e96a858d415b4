/*
 * Feeds pictures to the import command as base64 data URLs and reads stored pictures back as data
 * URLs, checking the exact replies and error texts. Commands run through the fixture's `ok` and
 * `rejected`; what they leave behind is then read from the database, the recorded events and the
 * disk. TMPDIR points into the test's own folder, so an upload left there shows up as an entry.
 * The read-back tests place files inside and outside the library and compare which ones are
 * served.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "core/file_workspace/moves.h"
#include "import_fixture.h"
#include "support/base64.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;
using ::testing::StartsWith;

// Uploads pass through the system's temporary folder; each test gets its own to look into.
class ImageDataTest : public ImportCommandsTest {
 protected:
  ImageDataTest() { fs::create_directories(tmp_); }
  // Must be declared before `tmpdir_`: members are initialised in declaration order, and the
  // variable's value is taken from this path. The folder itself is made afterwards, in the
  // constructor body, before a test sends a command.
  fs::path tmp_ = dir_ / "tmp";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
};

TEST_F(ImageDataTest, RefusedUploadsNameTheirFaultAndLeaveNothingBehind) {
  const std::string png = test::photo_bytes(40, 30, 1);
  // The decoder's numbers can be checked by hand: in `iVBO\nRw0KGgo=` the newline is symbol 10
  // after four characters, and in `iVBORw-_` the dash is symbol 45 at offset 6, so the URL-safe
  // alphabet is refused. `iVBORw0KGgo` lacks its padding and has 11 characters, not a multiple of
  // four. Among the large headers, 32769x1 holds few pixels, so its width is what is too large,
  // while 32768x3052 comes to 100,007,936 pixels.
  const struct {
    std::string data_url;
    std::string error;  // exact, or the start when `prefix_only`
    // Set just for the truncated PNG, whose message ends in the image decoder's own wording.
    bool prefix_only = false;
  } cases[] = {
      {"data:image/png;base64,iVBO\nRw0KGgo=",
       "media: data URL base64 解码失败: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,iVBORw0KGgo",
       "media: data URL base64 解码失败: Invalid input length: 11"},
      {"data:image/png;base64,iVBORw-_",
       "media: data URL base64 解码失败: Invalid symbol 45, offset 6."},
      {"data:image/png;base64,", "media: extension uploaded an empty image"},
      {test::data_url("image/png", "just some text"),
       "media: browser returned content that is not a supported image"},
      {test::data_url("image/tiff", test::photo_bytes(8, 8, 2, test::ImageFormat::Tiff)),
       "media: browser returned unsupported image format: Tiff"},
      {test::data_url("image/png", std::string("\x00\x00\x01\x00\x01\x00", 6)),
       "media: browser returned unsupported image format: Ico"},
      {test::data_url("image/png", png.substr(0, png.size() / 2)),
       "media: browser returned undecodable image: ", true},
      // Headers without any pixel data behind them: refused from the header, never decoded.
      {test::data_url("image/png", test::png_header_only(40000, 40000)),
       "media: browser image dimensions too large: 40000x40000"},
      {test::data_url("image/png", test::png_header_only(32768, 3052)),
       "media: browser image dimensions too large: 32768x3052"},
      {test::data_url("image/png", test::png_header_only(32769, 1)),
       "media: browser image dimensions too large: 32769x1"},
  };
  for (const auto& c : cases) {
    // The source stays valid in every case, so the data URL alone must cause the refusal.
    const std::string text =
        rejected("import_image_bytes", {{"dataUrl", c.data_url}, {"source", "clipboard"}});
    if (c.prefix_only) {
      EXPECT_THAT(text, StartsWith(c.error)) << c.data_url.substr(0, 60);
      EXPECT_GT(text.size(), c.error.size()) << "the decoder says why";
    } else {
      EXPECT_EQ(text, c.error) << c.data_url.substr(0, 60);
    }
  }
  // Checked once after the loop, so a row, folder or event left by one of the cases fails the
  // test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(events("library://assets-changed").empty());
}

TEST_F(ImageDataTest, AnUploadAboveFiftyMebibytesIsRefused) {
  std::string bytes = test::png_header_only(100, 100);
  // 50 MiB is 50 * 1024 * 1024 = 52,428,800 bytes; this is one more. Zero padding after a small
  // valid header keeps the dimensions harmless, so the expected text must come from the size
  // check.
  bytes.resize(52'428'801, '\0');
  EXPECT_EQ(rejected("import_image_bytes",
                     {{"dataUrl", test::data_url("image/png", bytes)}, {"source", "clipboard"}}),
            "media: extension upload exceeds 50 MiB limit");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
}

// The data URL claims PNG and the file name ends in `.png`, but the bytes are JPEG, so the stored
// extension is `jpg`. The name keeps what follows the last backslash, loses `*` and `?` and drops
// its extension: `x*y?.png` becomes `xy`.
TEST_F(ImageDataTest, TheBytesDecideTheFormatAndTheFileNameTheAssetName) {
  const std::string jpeg = test::photo_bytes(64, 40, 3, test::ImageFormat::Jpeg);
  const json asset = ok("import_image_bytes", {{"dataUrl", test::data_url("image/png", jpeg)},
                                               {"fileName", "C:\\Users\\me\\x*y?.png"},
                                               {"source", "clipboard"}});
  EXPECT_EQ(asset["ext"], "jpg");
  EXPECT_EQ(asset["name"], "xy");
  EXPECT_EQ(asset["source"], "clipboard");
  EXPECT_EQ(asset["source_url"], "");
  EXPECT_TRUE(asset["origin_path"].is_null()) << "the temporary file is not an origin";
  EXPECT_EQ(asset["width"], 64);
  EXPECT_EQ(read_file(asset["store_path"].get<std::string>()), jpeg) << "stored unchanged";

  // Bare base64 without a header, and names that leave nothing usable.
  int seed = 10;
  // The seed is raised for each name, giving 11, 12 and 13, so the three pictures differ. Equal
  // bytes would reuse one asset and break the count of four below.
  for (const json& file_name : {json(nullptr), json("???.png"), json("   .webp")}) {
    const json args = {
        {"dataUrl", b64::encode(test::photo_bytes(20, 20, ++seed, test::ImageFormat::Webp))},
        {"fileName", file_name},
        {"source", "imported"}};
    const json pasted = ok("import_image_bytes", args);
    EXPECT_EQ(pasted["name"], "extension-image") << file_name.dump();
    EXPECT_EQ(pasted["ext"], "webp");
  }
  // One JPEG and three WebP pictures, none with an origin path and each announced once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE origin_path IS NULL"), 4);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "upload folders are removed";
  EXPECT_EQ(events("library://assets-changed").size(), 4u);
}

TEST_F(ImageDataTest, NamesALinuxFileNameCannotHoldAreHandled) {
  // 80 four-byte characters are 320 bytes, more than one file name holds: the stored name is
  // cut at a character boundary instead of the import failing.
  std::string emoji;
  // 90 characters of four bytes make 360 bytes, beyond both the 80 characters and the bytes that a
  // name can keep.
  for (int i = 0; i < 90; ++i) emoji += "\U0001F600";
  const json long_named =
      ok("import_image_bytes",
         {{"dataUrl", test::data_url("image/png", test::photo_bytes(16, 16, 20))},
          {"fileName", emoji + ".png"},
          {"source", "clipboard"}});
  const std::string name = long_named["name"];
  // 62 characters take 248 bytes, or 252 with `.png`. A 63rd would bring that to 256, past the 255
  // bytes a Linux file name can hold.
  EXPECT_EQ(name, emoji.substr(0, 62 * 4));

  // A NUL would cut the path short and write another file than the one named.
  EXPECT_EQ(rejected("import_image_bytes",
                     {{"dataUrl", test::data_url("image/png", test::photo_bytes(16, 16, 21))},
                      {"fileName", std::string("a\0b.png", 7)},
                      {"source", "clipboard"}}),
            "io: file name contained an unexpected NUL byte");
  // Only the emoji picture was stored. The NUL name is built with an explicit length of 7, since a
  // plain literal would end at the NUL and arrive as `a`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "no upload folder stays behind";
}

// Identical bytes identify the asset, so the second paste returns the first id. Its source is
// overwritten, and the project given with the second call gains the existing asset as a member.
TEST_F(ImageDataTest, PastingTheSamePictureAgainReusesTheAssetUnderTheNewSource) {
  attach_data_folder();
  add_project("p1", "Board");
  const std::string url = test::data_url("image/png", test::photo_bytes(50, 50, 5));
  const json first = ok("import_image_bytes", {{"dataUrl", url}, {"source", "clipboard"}});
  const json second =
      ok("import_image_bytes", {{"dataUrl", url}, {"source", "video-frame"}, {"projectId", "p1"}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["source"], "video-frame");
  EXPECT_EQ(second["source_url"], "");
  // Reads the row itself, so a new source that appeared only in the reply would not pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE source='video-frame' AND source_url=''"), 1);
  EXPECT_EQ(project_members("p1"), std::vector<std::string>{first["id"].get<std::string>()});
}

TEST_F(ImageDataTest, ReadBackServesLibraryPicturesOnly) {
  attach_data_folder();
  const std::string jpeg = test::photo_bytes(30, 20, 6, test::ImageFormat::Jpeg);
  const std::string png = test::photo_bytes(30, 20, 7);
  // The upper-case `.JPEG` must still be served as `image/jpeg`, from a subfolder of the images
  // folder.
  const fs::path in_images = paths_->images_dir / "2024" / "x.JPEG";
  const fs::path in_inbox = dir_ / "data" / "收集箱" / "y.png";
  const fs::path tiff = paths_->images_dir / "x.tif";
  const fs::path outside = dir_ / "user" / "pic.png";
  // The link's own path lies inside the library while its target does not, so a check on the path
  // as written would let it through.
  const fs::path link = paths_->images_dir / "link.png";
  write_file(in_images, jpeg);
  write_file(in_inbox, png);
  write_file(tiff, "II*\0");
  write_file(outside, png);
  fs::create_symlink(outside, link);

  EXPECT_EQ(ok("read_image_data_url", {{"path", in_images.string()}}),
            "data:image/jpeg;base64," + b64::encode(jpeg));
  EXPECT_EQ(ok("read_image_data_url", {{"path", in_inbox.string()}}),
            test::data_url("image/png", png));

  // The missing file lies outside the library yet is reported as not found, so existence is tested
  // before membership. A folder gets the same answer as a missing file.
  const std::pair<fs::path, std::string> refused[] = {
      {outside, "只允许读取库内图片或已登记的外部引用: "},
      {link, "只允许读取库内图片或已登记的外部引用: "},  // a link out of the library
      {tiff, ""},
      {dir_ / "missing.png", "文件不存在: "},
      {paths_->images_dir, "文件不存在: "},
  };
  for (const auto& [path, prefix] : refused) {
    // An empty prefix marks the TIFF, whose message ends in the extension, not the full path.
    const std::string expected = prefix.empty() ? "不支持的图片格式: tif" : prefix + path.string();
    EXPECT_EQ(rejected("read_image_data_url", {{"path", path.string()}}), expected) << path;
  }
}

TEST_F(ImageDataTest, ReadBackRefusesAFileLargerThanAnyStoredPictureBeforeReadingIt) {
  // Sparse files: the size alone decides, whatever the content.
  const fs::path at_limit = paths_->images_dir / "at.png";
  const fs::path over = paths_->images_dir / "over.png";
  write_file(at_limit, "");
  write_file(over, "");
  // Exactly 50 MiB is still served and one byte more is refused. The files hold only zeros, so the
  // PNG type in the reply can come only from the extension.
  fs::resize_file(at_limit, 52'428'800);
  fs::resize_file(over, 52'428'801);
  EXPECT_THAT(ok("read_image_data_url", {{"path", at_limit.string()}}).get<std::string>(),
              StartsWith("data:image/png;base64,"));
  EXPECT_EQ(rejected("read_image_data_url", {{"path", over.string()}}),
            "图片超过 50 MiB，无法读取: " + over.string());
}

// The file lies outside the library and is served because its path is registered and its present
// fingerprint equals the recorded one.
TEST_F(ImageDataTest, ReadBackServesAnExternalReferenceWhileItsContentIsTheAcceptedOne) {
  const fs::path file = dir_ / "user" / "ref.png";
  write_file(file, test::photo_bytes(24, 24, 8));
  const std::string canonical = fs::canonical(file).string();
  // Must be taken before the file is rewritten below, as it stands for the accepted content.
  const std::string fingerprint = *core::file_workspace::fingerprint_file(file);
  add_asset({.id = "ext1", .hidden = true, .source = "external", .store_path = canonical});
  exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('ext1','" + fingerprint +
       "');"
       "INSERT INTO external_asset_paths(asset_id,path) VALUES('ext1','" +
       canonical + "');");

  EXPECT_THAT(ok("read_image_data_url", {{"path", file.string()}}).get<std::string>(),
              StartsWith("data:image/png;base64,"));

  // Another seed changes the bytes under the same path. The registration stays as it was, so only
  // the fingerprint can cause the refusal.
  write_file(file, test::photo_bytes(24, 24, 9));
  EXPECT_EQ(rejected("read_image_data_url", {{"path", file.string()}}),
            "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新");
}

}  // namespace
}  // namespace qv::commands::testing
