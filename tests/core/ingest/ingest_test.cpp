/*
 * Runs single-file ingest against a temporary library and checks each outcome in several places:
 * the returned asset, its database row, and the files under the images and thumbnails folders. The
 * cases go from new pictures, SVGs and videos through exact and near duplicates to files that must
 * be refused. The refusal tests also check that no row was added. The last suite covers how the
 * destination path of a stored file is chosen, and what happens when the configured data folder is
 * not there.
 */
#include "core/assets/ingest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"
#include "core/file_workspace/state.h"
#include "core/ingest/library_fixture.h"
#include "media/colors.h"
#include "media/image.h"
#include "media/phash.h"
#include "support/clock.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;
using core::assets::get_asset;
using core::assets::ingest_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests here pass a null workspace state, so stored copies land under the library's own images
// folder, which is what `stored_files` lists.
class IngestTest : public LibraryTest {
 protected:
  // A failed ingest is recorded without stopping the test, and an empty `Asset` is handed back.
  // Tests that expect a failure call `ingest_file` themselves to get at the error.
  Asset ingest(const fs::path& p, bool similar = false) {
    auto a = ingest_file(paths, nullptr, *db, p, similar);
    EXPECT_TRUE(a) << format_app_error(a.error());
    return a ? *a : Asset{};
  }
  // Lists stored copies alone; thumbnails live in a separate folder and are counted separately.
  std::vector<fs::path> stored_files() { return files_under(paths.images_dir); }
};

TEST_F(IngestTest, PictureBecomesAssetWithCopyThumbnailHashColoursAndBuckets) {
  const fs::path src = write_photo(scratch / "in" / "夕阳.jpg", 1000, 500, 1);
  ::utimbuf times{1'600'000'000, 1'600'000'000};
  // An old modification time, far from the present, shows that `file_mtime` comes from the source
  // file and not from the moment of ingest.
  ASSERT_EQ(::utime(src.c_str(), &times), 0);
  // Read before the ingest, so it is a lower bound for `created_at`; the exact second cannot be
  // known with the real clock.
  const auto before = real_clock().unix_seconds();

  const Asset a = ingest(src);

  EXPECT_EQ(a.id.size(), 26u);
  EXPECT_EQ(a.name, "夕阳");
  EXPECT_EQ(a.ext, "jpg");
  EXPECT_EQ(a.origin_path, src.string());
  EXPECT_EQ(a.width, 1000);
  EXPECT_EQ(a.height, 500);
  EXPECT_EQ(a.size, static_cast<std::int64_t>(fs::file_size(src)));
  EXPECT_EQ(a.duration, 0.0);
  EXPECT_EQ(a.source, "imported");
  EXPECT_EQ(a.rating, 0);
  EXPECT_EQ(a.file_mtime, 1'600'000'000);
  EXPECT_GE(*a.created_at, before);

  // The copy sits under images/<UTC year>/<UTC month> with the id as its name, byte for byte.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so November 2023 is held as 123 and 10 and
  // gives `2023/11`. The padding keeps single-digit months two characters wide.
  const fs::path expected_dir = paths.images_dir / fmt::format("{:04d}", utc.tm_year + 1900) /
                                fmt::format("{:02d}", utc.tm_mon + 1);
  EXPECT_EQ(fs::path(*a.store_path), expected_dir / (a.id + ".jpg"));
  EXPECT_EQ(read_file(*a.store_path), read_file(src));
  EXPECT_TRUE(fs::exists(src)) << "the source stays where it is";

  // Thumbnail, hash and colours come from the picture itself.
  ASSERT_TRUE(a.thumb_path);
  // Thumbnails are spread over subfolders named after the first two characters of the id.
  EXPECT_EQ(fs::path(*a.thumb_path), paths.thumbnails_dir / a.id.substr(0, 2) / (a.id + ".jpg"));
  auto thumb = media::decode_image_file(*a.thumb_path);
  ASSERT_TRUE(thumb);
  // The longer side is brought down to 480 and the ratio is kept: 1000x500 scaled by 0.48 gives
  // 480x240.
  EXPECT_EQ(thumb->width(), 480u);
  EXPECT_EQ(thumb->height(), 240u);
  // Hash and colours are worked out again from the source, not from the thumbnail, so ingest must
  // give the same values as a decode of the original picture.
  auto decoded = media::decode_image_file(src);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(a.phash, media::perceptual_hash(*decoded));
  EXPECT_EQ(a.colors, media::colors_to_json(media::dominant_colors(*decoded)));

  // The row holds the same record, and its buckets are stored.
  auto row = get_asset(*db, a.id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, a);
  // The JSON in the row and the rows in `asset_colors` describe the same colours, so the table
  // must have one row for each bucket derived from the JSON.
  const auto buckets = media::color_buckets_from_json(*a.colors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors WHERE asset_id='" + a.id + "'"),
            static_cast<std::int64_t>(buckets.size()));
  EXPECT_FALSE(buckets.empty());
}

TEST_F(IngestTest, ByteIdenticalCopyReturnsStoredAssetAndCopiesNothing) {
  const fs::path first = write_photo(scratch / "a" / "one.png", 300, 200, 2, ImageFormat::Png);
  const Asset stored = ingest(first);
  fs::create_directories(scratch / "b");
  // Only the folder and the name differ, so a match has to come from the contents.
  fs::copy_file(first, scratch / "b" / "again.png");

  const Asset again = ingest(scratch / "b" / "again.png");

  // Compares whole records: the reply keeps the first file's name and origin, not those of
  // `again.png`.
  EXPECT_EQ(again, stored);
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(files_under(paths.thumbnails_dir).size(), 1u);
}

TEST_F(IngestTest, DuplicateScanSkipsMissingDifferentAndReferencedFiles) {
  // Three stored assets of the incoming file's exact size, none a usable duplicate:
  // one whose file is gone, one with other bytes, one referenced in place.
  const fs::path incoming = write_photo(scratch / "in.png", 120, 80, 3, ImageFormat::Png);
  const std::string bytes = read_file(incoming);
  std::string other = bytes;
  // Flips four bits of one byte in the middle. The length stays the same, so a comparison of sizes
  // cannot tell the files apart and the bytes have to be read.
  other[other.size() / 2] ^= 0x55;
  write_file(scratch / "other.bin", other);
  write_file(scratch / "external.png", bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  {
    // The inner scope gives the connection back before `ingest` works on the same database.
    auto conn = db->lock();
    // `?1` fills both id and name. The assertion inside the lambda leaves only the lambda, not the
    // test.
    auto put = [&](const char* id, const std::string& path) {
      auto r =
          conn.execute("INSERT INTO assets (id, name, store_path, size) VALUES (?1, ?1, ?2, ?3)",
                       id, path, size);
      ASSERT_TRUE(r) << format_app_error(r.error());
    };
    put("missing", (scratch / "gone.png").string());
    put("different", (scratch / "other.bin").string());
    put("external", (scratch / "external.png").string());
    // This row is what marks the asset as referenced in place. Its file has the right size and the
    // right bytes, so nothing else rules it out as a duplicate.
    ASSERT_TRUE(
        conn.execute("INSERT INTO external_assets (asset_id, fingerprint) VALUES "
                     "('external', 'x')"));
  }

  const Asset a = ingest(incoming);

  EXPECT_EQ(a.id.size(), 26u) << "a new asset, not one of the three";
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(read_file(*a.store_path), bytes);
}

TEST_F(IngestTest, UndecodablePictureFailsWithMediaErrorAndStoresNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second case begins like a JPEG, so neither its extension nor its first bytes are enough to
  // get it accepted.
  const std::vector<Case> cases = {
      {"notes.txt", "just some text, not a picture"},
      {"broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x')},
      {"archive.zip", std::string("PK\x03\x04", 4) + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = scratch / "bad" / c.name;
    write_file(p, c.bytes);
    auto r = ingest_file(paths, nullptr, *db, p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
    // Only the prefix and the path are fixed; the text after the colon is left open.
    EXPECT_THAT(format_app_error(r.error()),
                StartsWith("media: 无法解码图片 " + p.string() + ": "));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(IngestTest, SvgIsItsOwnThumbnailWithoutHashOrColours) {
  const fs::path svg = scratch / "logo.svg";
  write_file(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32">)"
                  R"(<rect width="64" height="32" fill="#d92424"/></svg>)");
  const Asset a = ingest(svg);
  EXPECT_EQ(a.ext, "svg");
  // The thumbnail path points at the stored file itself, which is why the thumbnails folder stays
  // empty below.
  EXPECT_EQ(a.thumb_path, a.store_path);
  EXPECT_EQ(read_file(*a.store_path), read_file(svg));
  EXPECT_FALSE(a.phash);
  EXPECT_FALSE(a.colors);
  EXPECT_TRUE(files_under(paths.thumbnails_dir).empty());
}

TEST_F(IngestTest, VideoGetsFirstFrameThumbnailButNoHashOrColours) {
  // The upper-case extension is deliberate: `ext` must come out in lower case.
  const fs::path video = write_video(scratch / "clip.MP4", 320, 240);
  const Asset a = ingest(video);
  EXPECT_EQ(a.ext, "mp4");
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 240);
  // The clip is made one second long; the loose bound leaves room for how its container reports
  // the length.
  EXPECT_GT(*a.duration, 0.5);
  EXPECT_FALSE(a.phash);
  EXPECT_FALSE(a.colors);
  ASSERT_TRUE(a.thumb_path);
  auto thumb = media::decode_image_file(*a.thumb_path);
  ASSERT_TRUE(thumb) << format_app_error(thumb.error());
  // The worker keeps the frame's size; the FFmpeg road would fit it to 480. Either way 4:3.
  EXPECT_LE(thumb->width(), 480u);
  // Multiplying crosswise tests the ratio without rounding: for 320x240 both sides are 960.
  EXPECT_EQ(thumb->width() * 3, thumb->height() * 4);
  // Only the finished frame is left beside the thumbnail: no temporaries.
  EXPECT_EQ(files_under(paths.thumbnails_dir).size(), 1u);
}

TEST_F(IngestTest, StemThatIsNotUtf8IsNamedUntitled) {
  // The bytes FF and FE never occur in valid UTF-8. The second escape ends at the `n`, which is
  // not a hex digit.
  const fs::path odd = scratch / std::string("bad\xFF\xFEname.png");
  write_photo(odd, 40, 30, 4, ImageFormat::Png);
  const Asset a = ingest(odd);
  EXPECT_EQ(a.name, "untitled");
  EXPECT_TRUE(fs::exists(*a.store_path));
}

TEST_F(IngestTest, NearDuplicateWithSourceUrlMergesIntoLargerStoredAsset) {
  const Asset big = ingest(write_photo(scratch / "full.jpg", 1200, 800, 5));
  // Same seed and same 3:2 shape as the stored picture but a quarter of its width, so the two
  // match by perceptual hash and not by bytes.
  const fs::path small = write_photo(scratch / "grid-thumb.jpg", 300, 200, 5);

  auto merged = core::assets::ingest_file_with_source(paths, nullptr, *db, small,
                                                      "https://example.com/p/1", "extension");
  ASSERT_TRUE(merged) << format_app_error(merged.error());
  EXPECT_EQ(merged->id, big.id);
  // The merge writes the new source and URL onto the older asset, replacing `imported`; the row is
  // read back below to show that the change was saved.
  EXPECT_EQ(merged->source, "extension");
  EXPECT_EQ(merged->source_url, "https://example.com/p/1");
  EXPECT_EQ(merged->origin_path, big.origin_path) << "an older asset keeps its origin";
  auto row = get_asset(*db, big.id);
  EXPECT_EQ(**row, *merged);
  // The fresh copy and its thumbnail were dropped again.
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(files_under(paths.thumbnails_dir).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);

  // A different picture with a source URL is new, and its temporary origin is cleared.
  const fs::path other = write_photo(scratch / "tmp-download.jpg", 300, 200, 9);
  auto fresh = core::assets::ingest_file_with_source(paths, nullptr, *db, other, "https://e.com/2",
                                                     "browser");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, big.id);
  EXPECT_FALSE(fresh->origin_path);
  EXPECT_EQ(**get_asset(*db, fresh->id), *fresh);
}

TEST_F(IngestTest, EmptySourceUrlUsesExactDuplicatesOnly) {
  const Asset big = ingest(write_photo(scratch / "full.jpg", 1200, 800, 6));
  // The pair is built as in the merge test above, so the way the call is made decides the outcome,
  // not the pictures.
  const fs::path small = write_photo(scratch / "small.jpg", 300, 200, 6);
  auto a = core::assets::ingest_file_with_source(paths, nullptr, *db, small, "", "clipboard");
  ASSERT_TRUE(a);
  EXPECT_NE(a->id, big.id) << "a resized copy is not byte-identical";
  EXPECT_EQ(a->source, "clipboard");
  EXPECT_EQ(a->source_url, "");
}

class StorePathTest : public LibraryTest {};

TEST_F(StorePathTest, PrecedenceStoreDirThenDataFolderInboxThenMonthlyImages) {
  using core::file_workspace::FileWorkspaceState;
  // No data folder: images/<year>/<month>.
  auto p = core::assets::new_store_path(paths, nullptr, real_clock(), "01ABC", "png");
  ASSERT_TRUE(p);
  // Three steps up from the file pass the month and the year and reach the images folder.
  EXPECT_EQ(p->parent_path().parent_path().parent_path(), paths.images_dir);
  EXPECT_EQ(p->filename(), "01ABC.png");

  // A data folder: its default root is recorded on first use and files go to 收集箱.
  auto state = std::make_shared<FileWorkspaceState>(scratch / "appdata" / "file-workspace.json",
                                                    scratch / "QuorvelleLibrary",
                                                    core::file_workspace::FileWorkspaceConfig{});
  // A copy, so that setting `store_dir` further down leaves the fixture's own paths alone.
  auto with_ws = paths;
  p = core::assets::new_store_path(with_ws, state.get(), real_clock(), "01ABC", "jpg");
  ASSERT_TRUE(p) << format_app_error(p.error());
  // Resolved only after the call above, because `canonical` fails on a path that does not exist.
  // It also follows symbolic links in the scratch path, and the recorded root must have that same
  // resolved form.
  const fs::path root = fs::canonical(scratch / "QuorvelleLibrary");
  EXPECT_EQ(*p, root / "收集箱" / "01ABC.jpg");
  auto saved = nlohmann::json::parse(read_file(scratch / "appdata" / "file-workspace.json"));
  EXPECT_EQ(saved["root"], root.string());

  // store_dir wins over both.
  with_ws.store_dir = scratch / "direct";
  // The data folder is still passed in and usable, so this shows precedence and not a fallback.
  p = core::assets::new_store_path(with_ws, state.get(), real_clock(), "01ABC", "webp");
  EXPECT_EQ(*p, scratch / "direct" / "01ABC.webp");
}

TEST_F(StorePathTest, UnavailableDataFolderFailsIngestBeforeAnythingIsStored) {
  core::file_workspace::FileWorkspaceConfig config;
  // This folder is configured but never created, which stands for a drive that is not connected.
  config.root = scratch / "unplugged-drive";
  core::file_workspace::FileWorkspaceState data_folder(scratch / "file-workspace.json",
                                                       scratch / "default", config);
  const fs::path src = write_photo(scratch / "x.jpg", 64, 64, 1);
  auto r = ingest_file(paths, &data_folder, *db, src, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "FILE_ROOT_REQUIRED:资料目录不可用，请重新连接或选择位置：" +
                (scratch / "unplugged-drive").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_FALSE(fs::exists(scratch / "default")) << "the default root is not tried";
}

}  // namespace
}  // namespace qv::test
