/*
 * Runs video trims and poster creation against a scratch library with real clips, then checks the
 * files, the database rows and what is left in the work folder. TrimTest sets up a clip, its asset
 * row and a placeholder thumbnail; each test then trims, saving a new asset or overwriting the
 * source, and probes the result with ffprobe. Failures are provoked inside the database by
 * triggers, to show that the source and thumbnail come back unchanged. Recovery is tested by
 * writing by hand the folders and record that a killed trim leaves behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "common/video_clips.h"
#include "core/video_tools/poster.h"
#include "core/video_tools/trim.h"
#include "media/thumbnail.h"

namespace qv::core::video_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives an empty string on success, so one comparison covers both the outcome and the exact error
// text.
std::string error_of(const auto& r) { return r ? "" : format_app_error(r.error()); }

TEST(VideoTrim, RangeCheckAndArguments) {
  // The end may pass the duration by a small tolerance: 10.0005 against 10 is accepted and 10.002
  // is not. An empty range and a zero duration are refused. NAN needs its own case because each
  // ordering comparison with it is false, so a check that only looks for bad order would let it
  // through.
  const std::tuple<double, double, double, bool> ranges[] = {
      {0, 10.0005, 10, true}, {0, 10.002, 10, false}, {3, 3, 10, false},
      {-0.1, 2, 10, false},   {0, 1, 0, false},       {0, NAN, 10, false}};
  for (const auto& [start, end, duration, ok] : ranges) {
    auto r = check_trim_range(start, end, duration);
    EXPECT_EQ(r.has_value(), ok) << start << " " << end << " " << duration;
    if (!r)
      EXPECT_EQ(format_app_error(r.error()),
                "media: 入点和出点无效：需要 0 ≤ 入点 < 出点 ≤ 视频时长");
  }
  // The last two arguments are the start and the length, not the start and the end: 1.5 and 2
  // cover 1.5 s to 3.5 s. With -ss after -i, FFmpeg decodes and discards up to the start, so the
  // cut need not fall on a keyframe. The question mark in 0:a:0? lets a silent video through, and
  // the pad filter rounds odd sides up, which yuv420p needs because its colour planes are halved.
  EXPECT_EQ(trim_ffmpeg_args("/s.webm", "/w/clip.webm", 1.5, 2),
            (std::vector<std::string>{"-nostdin",
                                      "-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-y",
                                      "-i",
                                      "/s.webm",
                                      "-ss",
                                      "1.500000",
                                      "-t",
                                      "2.000000",
                                      "-map",
                                      "0:v:0",
                                      "-map",
                                      "0:a:0?",
                                      "-sn",
                                      "-dn",
                                      "-c:v",
                                      "libvpx-vp9",
                                      "-crf",
                                      "24",
                                      "-b:v",
                                      "0",
                                      "-c:a",
                                      "libopus",
                                      "-vf",
                                      "pad=ceil(iw/2)*2:ceil(ih/2)*2",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "/w/clip.webm"}));
  // The output's extension chooses the codecs: the source is the same .webm, but an .mp4 target
  // gets H.264 and AAC. The faststart flag moves the index to the front of the file, so playback
  // can begin before the whole file has arrived.
  EXPECT_EQ(trim_ffmpeg_args("/s.webm", "/w/clip.mp4", 0, 1.25),
            (std::vector<std::string>{"-nostdin",
                                      "-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-y",
                                      "-i",
                                      "/s.webm",
                                      "-ss",
                                      "0.000000",
                                      "-t",
                                      "1.250000",
                                      "-map",
                                      "0:v:0",
                                      "-map",
                                      "0:a:0?",
                                      "-sn",
                                      "-dn",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "fast",
                                      "-crf",
                                      "18",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "192k",
                                      "-vf",
                                      "pad=ceil(iw/2)*2:ceil(ih/2)*2",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-movflags",
                                      "+faststart",
                                      "/w/clip.mp4"}));
}

// Each test gets a new fixture object and so its own library. Project p exists from the start for
// the test that links its result to a project.
class TrimTest : public ::testing::Test {
 protected:
  TrimTest() { lib_.add_project("p"); }
  // Makes a clip in the images folder together with its asset row and thumbnail file. The
  // thumbnail is plain text rather than a picture, so a test can tell by its content whether it
  // was replaced.
  fs::path video(const std::string& id, test::ClipShape shape) {
    const fs::path file = lib_.paths().images_dir / (id + "." + shape.ext);
    test::make_clip(file, shape);
    lib_.add_asset_row(
        {.id = id, .name = "片段", .store_path = file.string(), .thumb_path = thumb(id).string()});
    fs::create_directories(thumb(id).parent_path());
    test::write_file(thumb(id), "old thumbnail");
    return file;
  }
  fs::path thumb(const std::string& id) {
    return media::thumbnail_path_for_id(lib_.paths().thumbnails_dir, id);
  }
  Result<assets::Asset> trim(TrimRequest r) {
    TrimContext ctx{&lib_.paths(), nullptr, &lib_.db()};
    return trim_video_file(ctx, r);
  }
  json probe(const fs::path& p) { return json::parse(test::ffprobe_json(p)); }
  // A missing work folder and an empty one give the same result, since in both cases no work is
  // left.
  std::vector<std::string> work_left() {
    const fs::path work = lib_.root() / ".video-trim";
    return fs::exists(work) ? test::names_in(work) : std::vector<std::string>{};
  }
  test::TestLibrary lib_;
};

TEST_F(TrimTest, NewAssetIsAnMp4NamedAfterTheSourceAndLinked) {
  const fs::path src = video("v1", {.seconds = 3, .width = 321, .height = 241, .ext = "webm"});
  // Both sides of the source are odd, so the padding has something to do, and 0.5 to 2.0 should
  // give 1.5 s.
  auto made = trim({src.string(), 0.5, 2.0, false, "p"});
  ASSERT_TRUE(made) << error_of(made);
  EXPECT_EQ(made->name, "片段-裁剪");
  EXPECT_FALSE(made->origin_path);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p' AND asset_id='" +
                       made->id + "'"),
            1);
  const json p = probe(*made->store_path);
  EXPECT_EQ(p["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(p["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(p["streams"][0]["width"], 322);  // padded to even sizes
  EXPECT_EQ(p["streams"][0]["height"], 242);
  EXPECT_EQ(p["streams"][1]["codec_name"], "aac");
  // The tolerance allows for streams that end on whole frames and audio packets rather than
  // exactly at the cut.
  EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 1.5, 0.25);
  const std::string bytes = test::read_file(*made->store_path);
  // The index box must come before the media data, which is the effect of faststart. If moov were
  // absent, find would return npos and the check would fail.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_EQ(test::read_file(src).size(), fs::file_size(src));
  EXPECT_TRUE(work_left().empty());
}

TEST_F(TrimTest, OverwriteReplacesTheFileKeepsTheIdAndLeavesNoBackup) {
  const fs::path src = video("v1", {.seconds = 3, .ext = "webm"});
  auto done = trim({src.string(), 1.0, 2.5, true, std::nullopt});
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(done->id, "v1");
  const json p = probe(src);
  // An overwrite keeps the source's container, so a .webm stays VP9 and Opus, whereas a new asset
  // from a .webm becomes an MP4.
  EXPECT_EQ(p["streams"][0]["codec_name"], "vp9");
  EXPECT_EQ(p["streams"][1]["codec_name"], "opus");
  EXPECT_NEAR(*done->duration, 1.5, 0.25);
  EXPECT_NE(test::read_file(thumb("v1")), "old thumbnail");
  for (const auto& name : test::names_in(src.parent_path())) {
    EXPECT_EQ(name.find("trim-backup"), std::string::npos) << name;
  }
  // A single entry means that no temporary thumbnail stayed beside the final one.
  EXPECT_EQ(test::names_in(thumb("v1").parent_path()).size(), 1u);
  EXPECT_TRUE(work_left().empty());
}

TEST_F(TrimTest, AFailedCommitKeepsTheOldVideoAndItsOwnThumbnail) {
  const fs::path src = video("v1", {.seconds = 2});
  const std::string before = test::read_file(src);
  // This trigger refuses the row update itself, so the transaction fails before its COMMIT. The
  // next test covers a failure at the COMMIT.
  lib_.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF size ON assets BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  auto failed = trim({src.string(), 0, 1, true, std::nullopt});
  EXPECT_EQ(error_of(failed), "db: refused");
  EXPECT_EQ(test::read_file(src), before);
  EXPECT_EQ(test::read_file(thumb("v1")), "old thumbnail");
  EXPECT_EQ(test::names_in(thumb("v1").parent_path()).size(), 1u);
  // The images folder held only the source, so a forgotten backup would show up as a second entry.
  EXPECT_EQ(test::names_in(src.parent_path()).size(), 1u);
  EXPECT_TRUE(work_left().empty());
}

TEST_F(TrimTest, ACommitThatFailsAfterTheMoveRestoresTheSourceFromItsBackup) {
  const fs::path src = video("v1", {.seconds = 2});
  const std::string before = test::read_file(src);
  // A deferred foreign key breaks the transaction only at its COMMIT, after the clip has moved.
  lib_.exec(
      "CREATE TABLE trim_guard (x TEXT REFERENCES projects(id) DEFERRABLE INITIALLY "
      "DEFERRED)");
  // The inserted row names a project that does not exist. The deferred key lets the insert pass
  // and raises the error at COMMIT, so the update of size succeeds first.
  lib_.exec(
      "CREATE TRIGGER trim_guard_row AFTER UPDATE OF size ON assets BEGIN "
      "INSERT INTO trim_guard VALUES ('no such project'); END");
  auto failed = trim({src.string(), 0, 1, true, std::nullopt});
  EXPECT_EQ(error_of(failed), "db: FOREIGN KEY constraint failed");
  // The clip had already taken the source's place, so equal bytes here mean that the original was
  // put back.
  EXPECT_EQ(test::read_file(src), before);
  EXPECT_EQ(test::read_file(thumb("v1")), "old thumbnail");
  EXPECT_EQ(test::names_in(src.parent_path()).size(), 1u);
  EXPECT_TRUE(work_left().empty());
}

TEST_F(TrimTest, Refusals) {
  const fs::path src = video("v1", {.seconds = 2});
  const fs::path outside = lib_.dir() / "outside.mp4";
  test::make_clip(outside, {.seconds = 2});
  // This file has an asset row but lies outside the images folder, so it counts as an external
  // reference: overwriting it is refused, and the message points to saving a new video instead.
  lib_.add_asset_row({.id = "ext", .store_path = outside.string()});
  // The row makes this file known to the library, so the refusal comes from its not being a video
  // rather than from a failed lookup.
  const fs::path picture = lib_.paths().images_dir / "p.txt";
  test::write_file(picture, "x");
  lib_.add_asset_row({.id = "pic", .store_path = picture.string()});
  const std::pair<TrimRequest, std::string> cases[] = {
      {{"/nowhere.mp4", 0, 1, false, std::nullopt}, "请先将视频加入素材库或画板，再进行裁剪"},
      {{picture.string(), 0, 1, false, std::nullopt}, "media: 只能裁剪视频素材"},
      {{src.string(), 1, 0.5, false, std::nullopt},
       "media: 入点和出点无效：需要 0 ≤ 入点 < 出点 ≤ 视频时长"},
      {{outside.string(), 0, 1, true, std::nullopt},
       "外部引用视频不能覆盖原文件，请选择另存为新视频"},
      {{src.string(), 0, 1, false, "missing"}, "not found: project missing"}};
  for (const auto& [request, text] : cases) EXPECT_EQ(error_of(trim(request)), text) << text;
  // None of the refusals may leave a work folder behind.
  EXPECT_TRUE(work_left().empty());
}

TEST_F(TrimTest, RecoveryClearsLeftWorkButKeepsABackupItCannotPlace) {
  const fs::path src = video("v1", {.seconds = 1});
  const std::string original = test::read_file(src);
  const fs::path work = lib_.root() / ".video-trim";
  // Killed while FFmpeg ran: only the work folder exists.
  test::write_file(work / "01KILLEDDURINGFFMPEG0000000" / "clip.mp4", "half");
  // Killed after the clip replaced the source, but the asset's row has since gone: the original
  // stays in its backup for the user rather than be put over a file nothing records.
  const fs::path backup = src.parent_path() / ".v1-01KILLEDAFTERMOVE000000000.trim-backup.mp4";
  test::write_file(backup, original);
  test::write_file(src, "clip");
  const fs::path moved = work / "01KILLEDAFTERMOVE000000000";
  const json record = {{"assetId", "v1"},
                       {"source", src.string()},
                       {"clip", (moved / "clip.mp4").string()},
                       {"backup", backup.string()},
                       {"thumbnail", thumb("v1").string()},
                       {"thumbnailTmp", (thumb("v1").parent_path() / "v1.x.trim.jpg").string()},
                       {"rowBefore", "whatever"}};
  // This record separates the two leftovers. The first folder has none and can be deleted, while
  // this one names a backup that still holds the original.
  test::write_file(moved / "overwrite.json", record.dump());
  lib_.exec("DELETE FROM assets WHERE id='v1'");

  recover_interrupted_trims(lib_.paths(), lib_.db());
  // The folder stays along with the backup, so the record of where the original belongs is not
  // lost.
  EXPECT_EQ(work_left(), std::vector<std::string>{"01KILLEDAFTERMOVE000000000"});
  EXPECT_EQ(test::read_file(backup), original);
  EXPECT_EQ(test::read_file(src), "clip");
}

TEST_F(TrimTest, PosterReusesOrMakesTheThumbnail) {
  const fs::path src = video("v1", {.seconds = 1});
  // An unknown video and a path that is not a video are not errors: the call succeeds and holds no
  // path. The outer dereference opens the result, and the inner optional is what gets compared.
  EXPECT_EQ(*make_video_poster(lib_.paths(), lib_.db(), "/nowhere.mp4"), std::nullopt);
  EXPECT_EQ(*make_video_poster(lib_.paths(), lib_.db(), "/x/picture.png"), std::nullopt);
  EXPECT_EQ(*make_video_poster(lib_.paths(), lib_.db(), src.string()), thumb("v1").string());
  // Unchanged content shows that the existing thumbnail was returned and not made again.
  EXPECT_EQ(test::read_file(thumb("v1")), "old thumbnail");

  // A recorded thumbnail that is gone is made again at the standard path.
  const fs::path upper = lib_.paths().images_dir / "UP.MP4";
  test::make_clip(upper, {.seconds = 1, .width = 960, .height = 540});
  // The extension is in capitals, so the video check must ignore case, and the recorded thumbnail
  // path points to no file.
  lib_.add_asset_row({.id = "up", .store_path = upper.string(), .thumb_path = "/gone.jpg"});
  auto made = make_video_poster(lib_.paths(), lib_.db(), upper.string());
  ASSERT_TRUE(made) << error_of(made);
  const fs::path standard = media::thumbnail_path_for_id(lib_.paths().thumbnails_dir, "up");
  EXPECT_EQ(*made, standard.string());
  // The new path must also replace the stale one in the row, or the row would still name a missing
  // file.
  EXPECT_EQ(lib_.text("SELECT thumb_path FROM assets WHERE id='up'"), standard.string());
  const json p = json::parse(test::ffprobe_json(standard));
  EXPECT_EQ(p["streams"][0]["codec_name"], "mjpeg");
  // The 960-pixel-wide clip is scaled down to 480 for its thumbnail.
  EXPECT_EQ(p["streams"][0]["width"], 480);
}

}  // namespace
}  // namespace qv::core::video_tools
