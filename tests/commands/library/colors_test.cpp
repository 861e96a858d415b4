/*
 * Checks the colour commands: the palette overview, listing by bucket, the rebuild of stored
 * buckets and the colours of files outside the library. The palette and listing tests insert
 * bucket rows directly, so they depend on no colour analysis. The rebuild reports through progress
 * events, so its tests wait for an event before they read the table. The file tests need a working
 * FFmpeg, which generates their pictures and videos.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "library_fixture.h"
#include "media/tools.h"
#include "platform/process.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
namespace fs = std::filesystem;

class ColorsTest : public LibraryCommandsTest {
 protected:
  // A picture or video of one colour, made by the real FFmpeg.
  fs::path make_media(const std::string& name, const std::string& colour, bool video) {
    const fs::path out = dir_ / name;
    platform::ProcessOptions opts;
    opts.program = media::resolve_media_tool(media::MediaTool::FFmpeg).value();
    // FFmpeg's lavfi source makes a plain 64x48 picture lasting one second, so no sample files are
    // needed.
    opts.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=64x48:d=1"};
    if (video) {
      opts.args.insert(opts.args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    } else {
      // One frame is enough for a still picture.
      opts.args.insert(opts.args.end(), {"-frames:v", "1"});
    }
    opts.args.push_back(out.string());
    auto run = platform::run_process(opts, {.timeout = std::chrono::seconds(60)});
    // A failed run marks the test as failed, but the path is still returned.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : format_app_error(run.error()));
    return out;
  }
  void buckets(const std::string& asset, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      exec("INSERT INTO asset_colors (asset_id, bucket) VALUES ('" + asset + "', '" + k + "')");
    }
  }
};

// Blue counts r1 and b2 to b5, which makes 5, and red counts r1 to r3. The hidden asset adds to
// neither, and its green does not appear at all. The unknown bucket mauve is listed with the grey
// #888888.
TEST_F(ColorsTest, PaletteCountsVisibleAssetsPerBucket) {
  for (const char* id : {"r1", "r2", "r3", "b1", "b2", "b3", "b4", "b5", "hid"}) {
    add_asset({.id = id, .hidden = std::string(id) == "hid"});
  }
  buckets("r1", {"red", "blue"});
  buckets("r2", {"red"});
  buckets("r3", {"red"});
  for (const char* id : {"b2", "b3", "b4", "b5"}) buckets(id, {"blue"});
  buckets("hid", {"red", "blue", "green"});
  exec("INSERT INTO asset_colors (asset_id, bucket) VALUES ('b1', 'mauve')");
  add_project("P", "p");
  add_member("P", "r1");
  set_hide_project_assets(true);  // not applied to the palette

  auto raw = call("palette_overview");
  EXPECT_EQ(raw.text,
            R"([{"key":"blue","count":5,"hex":"#2D5BD9"},{"key":"red","count":3,"hex":"#D92424"},)"
            R"({"key":"mauve","count":1,"hex":"#888888"}])");
  // P holds only r1, which is both red and blue.
  EXPECT_EQ(ok("palette_overview", {{"projectId", "P"}}).size(), 2u);
  // An unknown project gives an empty list, not an error.
  EXPECT_EQ(ok("palette_overview", {{"projectId", "none"}}), json::array());
}

// The results run from newest to oldest, and s1 and s2 share a session, so only the newer s1 is
// shown. With limit 1 and offset 1 the answer is s2: the page is cut first and collapsed
// afterwards.
TEST_F(ColorsTest, ListingByColourFiltersFolderProjectAndCollapses) {
  exec("INSERT INTO folders (id, name, kind, smart_query) VALUES ('S', 's', 'smart', '')");
  add_asset({.id = "s1", .created_at = 9, .session = "S1"});
  add_asset({.id = "s2", .created_at = 8, .session = "S1"});
  add_asset({.id = "inS", .created_at = 7, .folder_id = "S"});
  add_asset({.id = "proj", .created_at = 6});
  add_asset({.id = "hid", .created_at = 5, .hidden = true});
  add_asset({.id = "blue", .created_at = 4});
  for (const char* id : {"s1", "s2", "inS", "proj", "hid"}) buckets(id, {"red"});
  buckets("blue", {"blue"});
  add_project("P", "p");
  add_member("P", "proj");

  struct Case {
    json args;
    Ids want;
  } cases[] = {
      {{{"bucket", "red"}}, {"s1", "inS", "proj"}},
      {{{"bucket", "red"}, {"folderId", "S"}}, {"inS"}},  // a smart folder is a plain id here
      {{{"bucket", "red"}, {"projectId", "P"}}, {"proj"}},
      {{{"bucket", "red"}, {"limit", 1}, {"offset", 1}}, {"s2"}},
      {{{"bucket", "teal"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ok("list_assets_by_color", c.args)), c.want);
  set_hide_project_assets(true);
  // With the setting on, proj disappears from the list without a project filter because it belongs
  // to P.
  EXPECT_EQ(ids(ok("list_assets_by_color", {{"bucket", "red"}})), (Ids{"s1", "inS"}));
  EXPECT_FALSE(call("list_assets_by_color", json::object()).ok);
}

// Asset a yields three buckets, since spaces and repeated # signs before a colour are tolerated.
// The entries of b do not parse and c is not JSON, so both end with no buckets and lose their old
// green rows. The asset without colours is left out, which makes the total 3.
TEST_F(ColorsTest, RebuildReportsEveryAssetAndEnds) {
  add_asset({.id = "a", .colors = R"(["#ffffff", " ##D92424", "#2d5bd9"])"});
  add_asset({.id = "b", .hidden = true, .colors = R"(["#fffffff", "red"])"});
  add_asset({.id = "c", .colors = "not json"});
  add_asset({.id = "none"});
  buckets("c", {"green"});
  buckets("b", {"green"});

  EXPECT_TRUE(ok("recompute_colors").is_null());
  // The rows may be read only after the ended event, as the reply does not carry the result.
  ASSERT_TRUE(
      app_.wait_for("color://rebuild-progress", [](const json& p) { return p.contains("ended"); }));
  // Starts at 0 of 3, moves up one asset at a time, unreadable ones included, and repeats the last
  // count with the ended mark.
  EXPECT_EQ(events("color://rebuild-progress"),
            (std::vector<json>{{{"done", 0}, {"total", 3}},
                               {{"done", 1}, {"total", 3}},
                               {{"done", 2}, {"total", 3}},
                               {{"done", 3}, {"total", 3}},
                               {{"done", 3}, {"total", 3}, {"ended", true}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors WHERE asset_id='a'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors WHERE asset_id='a' AND bucket='white'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors WHERE asset_id IN ('b','c')"), 0);
}

TEST_F(ColorsTest, RebuildEndsAlsoWhenThereIsNothingOrTheListFails) {
  ok("recompute_colors");
  ASSERT_TRUE(
      app_.wait_for("color://rebuild-progress", [](const json& p) { return p.contains("ended"); }));
  EXPECT_EQ(events("color://rebuild-progress"),
            (std::vector<json>{{{"done", 0}, {"total", 0}},
                               {{"done", 0}, {"total", 0}, {"ended", true}}}));

  // The list cannot be read: the progress bar is still told to close.
  exec("ALTER TABLE assets RENAME COLUMN colors TO colours");
  // The first rebuild already left an ended event behind, so the wait below looks for a growing
  // count instead of that mark.
  const auto before = events("color://rebuild-progress").size();
  ok("recompute_colors");
  ASSERT_TRUE(app_.wait_for("color://rebuild-progress", [&](const json&) {
    return events("color://rebuild-progress").size() > before;
  }));
  EXPECT_EQ(events("color://rebuild-progress").back(),
            json({{"done", 0}, {"total", 0}, {"ended", true}}));
  // Just the closing event is added, without an opening 0 of 0.
  EXPECT_EQ(events("color://rebuild-progress").size(), before + 1);
}

TEST_F(ColorsTest, FileColoursOfPicturesAndVideosOutsideTheLibrary) {
  const fs::path red = make_media("red.png", "0xD92424", false);
  const fs::path blue = make_media("blue.mp4", "0x2D5BD9", true);
  const fs::path junk = dir_ / "junk.png";
  { std::ofstream(junk) << "not a picture"; }

  EXPECT_EQ(ok("file_colors", {{"path", red.string()}}), json{"red"});
  // Again: the kept preview is reused.
  EXPECT_EQ(ok("file_colors", {{"path", red.string()}}), json{"red"});
  EXPECT_EQ(ok("file_colors", {{"path", blue.string()}}), json{"blue"});
  const auto previews = paths_->root / "external-previews";
  // Two previews for three calls: one per source file, and the repeated call for red added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(previews), fs::directory_iterator()), 2);

  // A file that cannot be decoded is refused with a media error.
  EXPECT_TRUE(rejected("file_colors", {{"path", junk.string()}}).starts_with("media: "));
  EXPECT_FALSE(rejected("file_colors", {{"path", (dir_ / "missing.png").string()}}).empty());

  // More calls than permits: all of them are answered.
  std::vector<std::future<test::CallResult>> calls;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each call its own thread, so the calls really overlap.
    calls.push_back(std::async(std::launch::async, [&] {
      return call("file_colors", {{"path", red.string()}});
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
}

}  // namespace
}  // namespace qv::commands::testing
