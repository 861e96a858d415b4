// The global scope's preparation over real data-folder trees: what is registered, what is
// reported and in which order, the failure lines, the stop between files, and a global run that
// classifies exactly what was prepared.
#include "core/local_classification/global_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "engine_fixture.h"
#include "media/tools.h"
#include "platform/process.h"

namespace qv::core::local_classification::testing {
namespace {

namespace fs = std::filesystem;

class GlobalPreparationTest : public EngineTest {
 protected:
  GlobalPreparationTest() : data_(fs::canonical(lib.dir().path()) / "data") {}

  fs::path picture(const fs::path& path, int seed,
                   test::ImageFormat format = test::ImageFormat::Png) {
    fs::create_directories(path.parent_path());
    test::write_file(path, test::photo_bytes(40, 30, seed, format));
    return path;
  }
  // A real clip: a video the walk finds and that could be registered, but must not be.
  fs::path video(const fs::path& out) {
    fs::create_directories(out.parent_path());
    platform::ProcessOptions opts;
    opts.program = media::resolve_media_tool(media::MediaTool::FFmpeg).value();
    opts.args = {
        "-v", "error", "-y",   "-f",      "lavfi",    "-i",      "testsrc=size=64x48:rate=5",
        "-t", "1",     "-c:v", "libx264", "-pix_fmt", "yuv420p", out.string()};
    auto run = platform::run_process(opts, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(run && run->status.success());
    return out;
  }

  std::expected<GlobalPreparationResult, std::string> prepare(
      const file_workspace::FileWorkspaceConfig& config,
      const std::function<void(std::string_view)>& also = nullptr) {
    reports_.clear();
    return prepare_global_assets(config, lib.db(), lib.paths(), classifier->stop_requested,
                                 [&](std::string_view text) {
                                   reports_.emplace_back(text);
                                   if (also) also(text);
                                 });
  }

  fs::path data_;
  std::vector<std::string> reports_;
};

TEST_F(GlobalPreparationTest, RegistersEveryPictureOfTheLocationsOnce) {
  const fs::path root = data_ / "root";
  const fs::path place = data_ / "place";
  const fs::path project = data_ / "project";
  const fs::path missing = data_ / "missing";
  // Taken: pictures of the root (nested, any case of extension), the place and the project.
  const std::vector<fs::path> good = {picture(root / "a.png", 1),
                                      picture(root / "sub" / "B.JPG", 2, test::ImageFormat::Jpeg),
                                      picture(place / "e.webp", 3, test::ImageFormat::Webp),
                                      picture(project / "f.gif", 4, test::ImageFormat::Gif)};
  // Left alone: hidden names and a video.
  picture(root / ".hidden" / "c.png", 5);
  picture(root / ".d.png", 6);
  video(root / "clip.mp4");
  // Found but not taken: a picture that cannot be decoded and a loose file of the library.
  const fs::path junk = root / "junk.png";
  test::write_file(junk, "not a picture");
  const fs::path loose = picture(lib.root() / "images" / "loose.png", 7);

  const file_workspace::FileWorkspaceConfig config{
      .root = root,
      .places = {missing, place, lib.root() / "images"},
      .projects = {{"P", project}}};
  const auto first = prepare(config);
  ASSERT_TRUE(first) << first.error();

  // One report per picture, before it, numbered over the pictures only, in the walk's order.
  std::vector<fs::path> walked = good;
  walked.push_back(junk);
  walked.push_back(loose);
  std::ranges::sort(walked,
                    [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  std::vector<std::string> expected = {"正在读取全局素材位置"};
  for (std::size_t i = 0; i < walked.size(); ++i) {
    expected.push_back("正在准备全局素材 " + std::to_string(i + 1) + "/" +
                       std::to_string(walked.size()) + "：" + walked[i].filename().string());
  }
  EXPECT_EQ(reports_, expected);

  // The walk's own line first and uncounted; then one line per file, full path and error text.
  ASSERT_EQ(first->failures.size(), 3u);
  EXPECT_TRUE(first->failures[0].starts_with(missing.string() + "：")) << first->failures[0];
  EXPECT_EQ(first->failed_files, 2u);
  const auto line_of = [&](const fs::path& p) {
    return *std::ranges::find_if(
        first->failures, [&](const std::string& l) { return l.starts_with(p.string() + "："); });
  };
  EXPECT_TRUE(line_of(junk).starts_with(junk.string() + "：media: ")) << line_of(junk);
  EXPECT_EQ(line_of(loose), loose.string() + "：这是库内文件，请从素材库引用");

  ASSERT_EQ(first->asset_ids.size(), good.size());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE source='external' AND library_hidden=1"),
            4);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE ext='mp4'"), 0);
  for (const auto& p : good) {
    EXPECT_EQ(
        lib.count("SELECT COUNT(*) FROM external_asset_paths WHERE path='" + p.string() + "'"), 1)
        << p;
  }

  // Again: the same assets are found, nothing is registered twice.
  const auto second = prepare(config);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->asset_ids, first->asset_ids);
  EXPECT_EQ(second->failures, first->failures);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM external_asset_paths"), 4);
}

TEST_F(GlobalPreparationTest, NothingConfiguredIsAnEmptyResult) {
  const auto result = prepare({});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->asset_ids.empty());
  EXPECT_TRUE(result->failures.empty());
  EXPECT_EQ(result->failed_files, 0u);
  EXPECT_EQ(reports_, std::vector<std::string>{"正在读取全局素材位置"});
}

TEST_F(GlobalPreparationTest, AStopIsReadBeforeEachFileAndTheFileUnderWayIsFinished) {
  for (int i = 0; i < 4; ++i) picture(data_ / ("p" + std::to_string(i) + ".png"), i);
  // The stop arrives while the second picture is being taken.
  const auto result = prepare({.root = data_}, [&](std::string_view text) {
    if (text.starts_with("正在准备全局素材 2/4")) classifier->stop_requested.store(true);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->asset_ids.size(), 2u);
  EXPECT_EQ(reports_.size(), 3u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
}

TEST_F(GlobalPreparationTest, AGlobalRunClassifiesWhatWasPreparedAndReportsTheRest) {
  add_picture("library-only");
  const std::vector<fs::path> good = {picture(data_ / "a.png", 1), picture(data_ / "b.png", 2)};
  const fs::path junk1 = data_ / "x.png";
  const fs::path junk2 = data_ / "y.png";
  test::write_file(junk1, "x");
  test::write_file(junk2, "y");

  auto e = engine();
  e.peers.global = library_global_preparer(e.env.db, e.env.paths, classifier);
  ASSERT_FALSE(start_local_classification(
      e, {.use_qiv = true,
          .pending_only = true,
          .global_scope = file_workspace::FileWorkspaceConfig{.root = data_}}));
  ASSERT_TRUE(wait_idle());

  std::vector<std::string> prepared;
  for (const auto& p : good) {
    prepared.push_back(
        lib.text("SELECT asset_id FROM external_asset_paths WHERE path='" + p.string() + "'"));
  }
  auto seen = qiv->seen_ids;
  std::ranges::sort(seen);
  std::ranges::sort(prepared);
  EXPECT_EQ(seen, prepared) << "the library's own picture is not in a global run";
  const auto s = status();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.done, 4u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_TRUE(s.last_error.starts_with(junk1.string() + "：media: ")) << s.last_error;
  EXPECT_NE(s.last_error.find("；" + junk2.string() + "：media: "), std::string::npos)
      << s.last_error;
  // The per-file reports went out as progress events.
  const auto sent = events->events();
  EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& ev) {
    return ev.payload.is_object() && ev.payload["message"] == "正在准备全局素材 4/4：y.png";
  }));
}

}  // namespace
}  // namespace qv::core::local_classification::testing
