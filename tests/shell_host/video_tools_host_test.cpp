// Video posters and trims through qv-test-host, the real back end in its own process: each call
// holds its tool's permit while it runs and gives it back once, so calls in a row keep answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "common/video_clips.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(VideoToolsHostTest, PostersInARowThenATrimAllAnswer) {
  test::ScratchDir dir;
  const fs::path clip = dir / "in" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  test::make_clip(clip, {.seconds = 5});
  test::TestHost host(dir.path());
  const json imported = host.invoke("import_files", {{"sources", {clip.string()}}});
  ASSERT_EQ(imported.size(), 1u) << imported;
  const std::string video = imported.at(0)["store_path"];
  const std::string name = imported.at(0)["name"];

  // The first poster may be made now; the later ones find it recorded.
  std::string first;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto call = host.start_invoke("video_poster", {{"sourcePath", video}});
    auto [status, body] = test::TestHost::answer_of(call);
    ASSERT_EQ(status, 200) << body << host.output();
    const json poster = json::parse(body, nullptr, false);
    ASSERT_TRUE(poster.is_string()) << body;
    EXPECT_TRUE(fs::is_regular_file(poster.get<std::string>())) << poster;
    if (i == 0) first = poster;
    EXPECT_EQ(poster, first);
  }

  auto trim = host.start_invoke("trim_video", {{"sourcePath", video},
                                               {"start", 1.0},
                                               {"end", 3.0},
                                               {"overwrite", false},
                                               {"projectId", nullptr}});
  auto [status, body] = test::TestHost::answer_of(trim);
  ASSERT_EQ(status, 200) << body << host.output();
  const json trimmed = json::parse(body, nullptr, false);
  EXPECT_EQ(trimmed["name"], name + "-裁剪") << body;

  // And one more poster, for the trimmed video, after the trim gave its permit back.
  const json again = host.invoke("video_poster", {{"sourcePath", trimmed["store_path"]}});
  EXPECT_TRUE(again.is_string()) << again;
  EXPECT_FALSE(test::process_gone(host.pid())) << host.output();
}

}  // namespace
}  // namespace qv::shell
