/*
 * Checks how build_h3_workflow turns an input into a node graph in JSON, and how validate_h3_input
 * refuses bad values. Most tests build a graph and read node "9", which holds the width, height
 * and frame count. The others compare pieces of the written text, since key order and number
 * format matter there, and check the range of the random seeds. Results are compared as text so
 * that a size and an error message fit into the same table.
 */
#include "core/comfy/workflow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_write.h"

namespace qv::core::comfy {
namespace {

Input input(const char* ratio, double resolution, double seconds = 8) {
  return Input{.endpoint = "http://127.0.0.1:8188",
               .seconds = seconds,
               .ratio = ratio,
               .resolution = resolution,
               .first_frame = "a",
               .prompt = "p"};
}

// Returns either the size as "WxH" or the formatted error. The file name, seed and id passed here
// do not affect the size.
std::string size_of(const Input& in, std::optional<std::pair<std::uint32_t, std::uint32_t>> frame) {
  auto graph = build_h3_workflow(in, "f.png", std::nullopt, 1, "x", frame);
  if (!graph) return format_app_error(graph.error());
  const auto& n = (*graph)["9"]["inputs"];
  return std::to_string(n["width"].get<int>()) + "x" + std::to_string(n["height"].get<int>());
}

TEST(H3WorkflowTest, SizesForEveryRatioAndResolution) {
  // The sides are multiples of 32 with an area near resolution × 1024². For 16:9 at 0.6 the ideal
  // is about 1057.6 by 594.9, and the nearest multiples are 1056 and 608.
  const struct {
    const char* ratio;
    const char* sizes[3];  // at 0.6, 0.8, 1.0
  } cases[] = {
      {"16:9", {"1056x608", "1216x672", "1376x768"}},
      {"9:16", {"608x1056", "672x1216", "768x1376"}},
      {"4:3", {"928x672", "1056x800", "1184x896"}},
      {"3:4", {"672x928", "800x1056", "896x1184"}},
      {"1:1", {"800x800", "928x928", "1024x1024"}},
  };
  for (const auto& c : cases) {
    const double res[] = {0.6, 0.8, 1.0};
    for (int i = 0; i < 3; ++i) {
      // A fixed ratio never looks at the frame's size.
      EXPECT_EQ(size_of(input(c.ratio, res[i]), std::pair{5000u, 1u}), c.sizes[i]) << c.ratio;
    }
  }
}

TEST(H3WorkflowTest, AutoRatioFollowsTheFirstFrame) {
  // A frame of 1000 by 1 still works: the ideal height is about 32.4, which gives 32. For 5000 by
  // 1 it is about 14.5, less than half a step of 32, and the ratio is refused.
  const struct {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame;
    const char* result;
  } cases[] = {
      {std::pair{1920u, 1080u}, "1376x768"},
      {std::pair{1000u, 1u}, "32384x32"},
      {std::pair{5000u, 1u}, "首帧比例过于极端，请指定视频比例"},
      {std::pair{0u, 600u}, "无法识别首帧尺寸，请重新选择图片或指定比例"},
      {std::nullopt, "无法识别首帧尺寸，请重新选择图片或指定比例"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_of(input("auto", 1.0), c.frame), c.result);
}

TEST(H3WorkflowTest, FrameCountsCoverTheDurationInSeventeenFrameSteps) {
  // Each count is 17n + 5 and the smallest that covers the duration at 24 frames per second. One
  // second needs 24, so 22 is too few and 39 is used. 7.3 seconds need 175.2, so 175 just misses
  // and the count is 192.
  const std::pair<double, std::uint32_t> cases[] = {
      {1, 39}, {2, 56}, {3, 73}, {4, 107}, {5, 124}, {8, 192}, {10, 243}, {15, 362}, {7.3, 192}};
  for (auto [seconds, frames] : cases) {
    auto graph = build_h3_workflow(input("1:1", 1.0, seconds), "", std::nullopt, 0, "", {});
    ASSERT_TRUE(graph);
    EXPECT_EQ((*graph)["9"]["inputs"]["length"].get<std::uint32_t>(), frames) << seconds;
  }
}

TEST(H3WorkflowTest, ValidationNamesTheRatioBeforeTheDuration) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Resolutions are matched exactly, so 0.60000001 fails. NaN compares false with everything, so a
  // check that looks only for values outside the range would let it through. The last row breaks
  // all three rules and must give the ratio text.
  const struct {
    Input in;
    const char* text;
  } cases[] = {
      {input("1:1", 1.0, 0.999), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("1:1", 1.0, 15.001), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("1:1", 1.0, nan), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("1:1", 0.7), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("1:1", 0.60000001), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("1:1", nan), "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0"},
      {input("16:10", 1.0), "不支持的宽高比"},
      {input("16 : 9", 1.0), "不支持的宽高比"},
      {input("AUTO", 1.0), "不支持的宽高比"},
      {input("16:10", 0.7, 0), "不支持的宽高比"},
  };
  for (const auto& c : cases) {
    auto got = validate_h3_input(c.in);
    ASSERT_FALSE(got) << c.in.ratio;
    EXPECT_EQ(format_app_error(got.error()), c.text) << c.in.ratio << " " << c.in.seconds;
  }
  // Both ends of the duration range, 1 and 15, are allowed.
  EXPECT_TRUE(validate_h3_input(input("9:16", 0.6, 1)));
  EXPECT_TRUE(validate_h3_input(input("auto", 0.8, 15)));
}

TEST(H3WorkflowTest, GraphTextHasSortedKeysFloatsAndTheDottedKey) {
  // The seed is 2^53 - 1, the largest in the accepted range, and must appear below with all its
  // digits.
  auto with_last = build_h3_workflow(input("9:16", 0.8), "first.png", std::string("last.png"),
                                     (std::uint64_t{1} << 53) - 1, "0f8f1a2e", std::nullopt);
  ASSERT_TRUE(with_last);
  const auto text = *json::write_compact(*with_last);
  // Keys in byte order at the top and inside every node.
  EXPECT_TRUE(text.starts_with("{\"1\":{\"class_type\":\"UNETLoader\",\"inputs\":{\"unet_name\":"))
      << text;
  std::vector<std::string> ids;
  for (const auto& [id, node] : with_last->items()) ids.push_back(id);
  // The ids are strings, so "10" sorts before "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "11", "12", "13", "14", "15", "16", "2", "26",
                                           "27", "3", "30", "4", "5", "7", "8", "9"}));
  for (const char* piece :
       {"\"strength_model\":1.0", "\"shift_audio\":3.0,\"shift_video\":6.0", "\"denoise\":1.0",
        "\"fps\":24.0", "\"bit_depth\":8", "\"steps\":8", "\"noise_seed\":9007199254740991",
        "\"filename_prefix\":\"video/Quorvelle/"
        "0f8f1a2e\",\"format\":\"mp4\",\"format.codec\":\"auto\"",
        "\"latent_image\":[\"9\",1]", "\"conditioning\":[\"9\",0]", "\"last_frame\":[\"30\",0]",
        "\"30\":{\"class_type\":\"LoadImage\",\"inputs\":{\"image\":\"last.png\"}}",
        "\"height\":1216,\"last_frame\":[\"30\",0],\"length\":192,\"prompt\":\"p\",\"vae\":[\"3\","
        "0],"
        "\"width\":672"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }

  auto without = build_h3_workflow(input("9:16", 0.8), "", std::nullopt, 0, "check", std::nullopt);
  ASSERT_TRUE(without);
  // One node fewer than the 18 ids above: without a last frame, the LoadImage node "30" and the
  // link to it are left out.
  EXPECT_EQ(without->size(), 17u);
  EXPECT_FALSE((*without)["9"]["inputs"].contains("last_frame"));
  EXPECT_EQ((*without)["5"]["inputs"]["image"], "");
}

TEST(H3WorkflowTest, SeedsKeepOnlyTheLow53Bits) {
  std::uint64_t all = 0;
  for (int i = 0; i < 64; ++i) {
    const auto seed = draw_h3_seed();
    EXPECT_LT(seed, std::uint64_t{1} << 53);
    // Collecting the bits of all 64 draws makes the check below stable, since a single draw may
    // well be small.
    all |= seed;
  }
  EXPECT_GT(all, std::uint64_t{1} << 40);  // drawn, not a constant
}

}  // namespace
}  // namespace qv::core::comfy
