// The video replication command and the video tools through the dispatcher: the records folder
// and project check before every action, the library lookups, a reference video from a real
// clip with its media path and poster, and a trim that tells the windows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "common/video_clips.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a temporary library with the project "p" in it and reaches the actions through
// the dispatcher. Names such as "missing" are never added, so they stand for a project that does
// not exist.
class VideoReplicationCommands : public ::testing::Test {
 protected:
  VideoReplicationCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    // The command finds its records and assets through these two, so they must point at the test
    // library and not at any other.
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    lib_.add_project("p");
  }
  // All actions share one command, so this only wraps the project, the action name and the
  // action's own data into its arguments.
  test::CallResult replicate(const std::string& project, const std::string& action,
                             json data = json::object()) {
    return test::call(dispatcher_, "video_replication",
                      json{{"projectId", project}, {"action", action}, {"data", data}});
  }
  // A call that wrongly succeeds is reported and gives an empty text, so the comparison at the
  // caller fails instead of throwing on a reply that is no string.
  std::string refusal(const test::CallResult& r) {
    EXPECT_FALSE(r.ok) << r.text;
    return r.ok ? "" : r.value().get<std::string>();
  }

  // Declared first and so destroyed last: the library outlives the app and the dispatcher that use
  // it.
  test::TestLibrary lib_;
  test::TestApp app_;
  Runtime runtime_;
  lib::Dispatcher dispatcher_;
};

TEST_F(VideoReplicationCommands, FolderAndProjectCheckComeFirst) {
  // Both the project and the action are wrong here, and the project's text wins. The unknown
  // action shows only once the project exists.
  EXPECT_EQ(refusal(replicate("missing", "nonsense")), "项目不存在");
  EXPECT_EQ(refusal(replicate("p", "nonsense")), "未知视频复刻操作");
  EXPECT_EQ(refusal(replicate("missing", "case-save", {{"id", std::string(32, 'a')}})),
            "项目不存在");
  for (const char* action : {"list", "case-list", "douyin-list"}) {
    // A listing for a project that does not exist is an empty array, not an error.
    auto r = replicate("missing", action);
    ASSERT_TRUE(r.ok) << action << " " << r.text;
    EXPECT_EQ(r.value(), json::array()) << action;
  }
  EXPECT_EQ(replicate("missing", "preferences").value(), (json{{"products", json::array()}}));
  // No action above wrote a record, yet the folder is there.
  EXPECT_TRUE(fs::is_directory(lib_.root() / "video-replication"));
  // This fixture gives the app no web views, and the action ends in the refusal about its window.
  EXPECT_EQ(refusal(replicate("p", "douyin-create", {{"text", "https://v.douyin.com/abc/"}})),
            "无法打开抖音获取窗口，请关闭旧窗口后重试");
}

// Each action's row says whether the project must exist; a wrong one would let an action touch
// the records of a deleted project, or refuse a listing the pages make before any project.
TEST_F(VideoReplicationCommands, OnlyTheListingsAndPreferencesRunWithoutTheProject) {
  struct Case {
    const char* action;
    bool needs_project;
  };
  // The calls pass empty data, so many actions may fail for reasons of their own. Only the refusal
  // about the project is compared.
  const Case cases[] = {
      {"list", false},
      {"preferences", false},
      {"save-preferences", false},
      {"sources", false},
      {"case-list", false},
      {"douyin-list", false},
      {"case-save", true},
      {"media", true},
      {"reference", true},
      {"reference-poster", true},
      {"create", true},
      {"resume", true},
      {"save-result", true},
      {"export", true},
      {"import", true},
      {"douyin-create", true},
      {"douyin-login", true},
      {"douyin-retry", true},
      {"douyin-cancel", true},
      {"douyin-nonsense", true},
      {"nonsense", true},
  };
  for (const auto& c : cases) {
    const auto r = replicate("missing", c.action);
    // The whole reply must equal the project text; any other failure counts as having passed the
    // project check.
    const bool refused_for_project = !r.ok && r.value() == json("项目不存在");
    EXPECT_EQ(refused_for_project, c.needs_project) << c.action << " " << r.text;
  }
  // An unknown Douyin action goes to the Douyin records, not to the general refusal.
  EXPECT_NE(refusal(replicate("p", "douyin-nonsense")), "未知视频复刻操作");
}

TEST_F(VideoReplicationCommands, SourcesPageVisibleVideosByNameFromAnOffset) {
  // The first six are video types, with MOV in upper case to show that case does not matter. The
  // last two are pictures and must be left out.
  const char* exts[] = {"mp4", "MOV", "m4v", "webm", "mkv", "avi", "png", "gif"};
  // 48 rows run through the eight types six times. created_at falls as i grows, so v00 is the
  // newest, and the odd rows carry the name with the cat.
  for (int i = 0; i < 48; ++i) {
    const std::string id = fmt::format("v{:02}", i);
    lib_.add_asset_row({.id = id, .name = i % 2 ? "猫 clip" : "dog", .created_at = 1000 - i});
    lib_.exec(fmt::format("UPDATE assets SET ext='{}' WHERE id='{}'", exts[i % 8], id));
  }
  // v01 is a MOV with an odd number, so hiding it takes one from the full listing and one from the
  // name search.
  lib_.exec("UPDATE assets SET library_hidden=1 WHERE id='v01'");
  // The project "any" does not exist, which the sources action allows.
  auto ids = [&](json data) {
    std::vector<std::string> out;
    auto r = replicate("any", "sources", data);
    EXPECT_TRUE(r.ok) << r.text;
    for (const auto& a : r.value()) out.push_back(a["id"]);
    return out;
  };
  const auto all = ids(json::object());
  EXPECT_EQ(all.size(), 35u);  // 6 of every 8 are videos, one of them hidden
  EXPECT_EQ(all.front(), "v00");
  // A negative, fractional, textual or null offset counts as zero, so each gives the first page
  // again.
  for (const json& offset : {json(-5), json(2.5), json("10"), json(nullptr)}) {
    EXPECT_EQ(ids({{"offset", offset}}), all) << offset.dump();
  }
  // Offset 30 of 35 leaves the last five, in the same order as the full listing.
  EXPECT_EQ(ids({{"offset", 30}}), std::vector<std::string>(all.begin() + 30, all.end()));
  EXPECT_TRUE(ids({{"offset", 5'000'000}}).empty());
  const auto cats = ids({{"query", "猫"}});
  // Odd rows with a video type are those where i % 8 is 1, 3 or 5: three in each of six rounds,
  // 18, less the hidden v01.
  EXPECT_EQ(cats.size(), 17u);
  // The search ignores case: CLIP finds the same 17 rows named "clip".
  EXPECT_TRUE(ids({{"query", "CLIP"}}).size() == 17u);
}

// A query or offset of another type counts as none; an offset past any integer is capped.
TEST_F(VideoReplicationCommands, SourcesTakeMistypedArgumentsAsNone) {
  for (int i = 0; i < 3; ++i) {
    lib_.add_asset_row({.id = fmt::format("v{}", i), .name = "clip", .created_at = 10 - i});
    lib_.exec(fmt::format("UPDATE assets SET ext='mp4' WHERE id='v{}'", i));
  }
  // Three videos match by default. A mistyped member is dropped alone, so a null query with offset
  // 1 still skips one row and gives 2. The largest unsigned value lies past the end and gives 0,
  // and an array in place of the whole object counts as no arguments.
  const std::pair<json, std::size_t> cases[] = {
      {json{{"query", 5}}, 3},
      {json{{"query", nullptr}, {"offset", 1}}, 2},
      {json{{"query", json::array({"x"})}}, 3},
      {json{{"query", "nomatch"}}, 0},
      {json{{"offset", std::numeric_limits<std::uint64_t>::max()}}, 0},
      {json{{"offset", json::array({2})}}, 3},
      {json{{"offset", true}}, 3},
      {json::array({"nomatch", 2}), 3},
  };
  for (const auto& [data, count] : cases) {
    auto r = replicate("p", "sources", data);
    ASSERT_TRUE(r.ok) << data.dump() << " " << r.text;
    EXPECT_EQ(r.value().size(), count) << data.dump();
  }
}

TEST_F(VideoReplicationCommands, AReferenceFromALibraryVideoGivesItsMediaAndPoster) {
  const fs::path clip = lib_.paths().images_dir / "clip.mp4";
  // Wider than the poster, so the 480 checked below proves that the frame was scaled down.
  test::make_clip(clip, {.seconds = 1, .width = 1280, .height = 720});
  lib_.add_asset_row({.id = "v1", .name = "clip", .store_path = clip.string()});
  EXPECT_EQ(refusal(replicate("p", "reference", {{"assetId", "nope"}})), "素材不存在");
  // A number is not taken as an asset id, so the action falls back to asking for a path and
  // refuses for the lack of one.
  EXPECT_EQ(refusal(replicate("p", "reference", {{"assetId", 5}})), "path 需为 1–32768 字");

  auto made = replicate("p", "reference", {{"assetId", "v1"}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string id = made.value()["id"];
  EXPECT_EQ(made.value()["sourceAssetId"], "v1");
  // The reply names the source asset but keeps the file path to itself; the media action is the
  // way to get it.
  EXPECT_FALSE(made.value().contains("path"));

  auto media = replicate("p", "media", {{"id", id}});
  ASSERT_TRUE(media.ok) << media.text;
  // The media is a file in the record's own folder, not the clip in the library.
  EXPECT_EQ(media.value(), (lib_.root() / "video-replication" / id / "source.mp4").string());
  EXPECT_EQ(refusal(replicate("p", "media", {{"id", "bad"}})), "无效的复刻记录编号");

  auto poster = replicate("p", "reference-poster", {{"id", id}});
  ASSERT_TRUE(poster.ok) << poster.text;
  const fs::path jpeg = poster.value().get<std::string>();
  EXPECT_EQ(jpeg.filename(), "first-frame.jpg");
  const json probe = json::parse(test::ffprobe_json(jpeg));
  EXPECT_EQ(probe["streams"][0]["width"], 480);
  // An unreadable poster is made again.
  test::write_file(jpeg, "");
  ASSERT_TRUE(replicate("p", "reference-poster", {{"id", id}}).ok);
  EXPECT_GT(fs::file_size(jpeg), 0u);

  // The record exists and so does project q, so the refusal can only come from the record
  // belonging to p.
  lib_.add_project("q");
  EXPECT_EQ(refusal(replicate("q", "media", {{"id", id}})), "记录不属于当前项目");
}

TEST_F(VideoReplicationCommands, TrimAndPosterCommands) {
  const fs::path clip = lib_.paths().images_dir / "clip.mp4";
  test::make_clip(clip, {.seconds = 2});
  lib_.add_asset_row({.id = "v1", .name = "clip", .store_path = clip.string()});
  // Cuts the middle second out of a two-second clip. With overwrite off, the result is an asset of
  // its own, named after the source with a suffix.
  auto trimmed = test::call(dispatcher_, "trim_video",
                            json{{"sourcePath", clip.string()},
                                 {"start", 0.5},
                                 {"end", 1.5},
                                 {"overwrite", false},
                                 {"projectId", "p"}});
  ASSERT_TRUE(trimmed.ok) << trimmed.text;
  EXPECT_EQ(trimmed.value()["name"], "clip-裁剪");
  // Other events may come too, so one matching name anywhere in the list is enough.
  bool told = false;
  for (const auto& e : app_.events()) told = told || e.name == "library://assets-changed";
  EXPECT_TRUE(told);

  // A missing file is no error for the poster command: it succeeds with null.
  auto none = test::call(dispatcher_, "video_poster", json{{"sourcePath", "/nowhere.mp4"}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_TRUE(none.value().is_null());
}

}  // namespace
}  // namespace qv::commands
