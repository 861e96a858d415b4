/*
 * Checks how ComfyUI's live messages update the progress reading and how a workflow node id maps
 * to the stage label shown. A message is applied to an existing reading, which it either replaces
 * as a whole or leaves untouched. Anything malformed, unlabelled or of another type has to fall in
 * the second group, so noise cannot wipe out good progress.
 */
#include "core/comfy/progress.h"

#include <gtest/gtest.h>

namespace qv::core::comfy {
namespace {

TEST(ComfyProgressTest, NoticesOfLabelledNodesReplaceTheReading) {
  // Its prompt id appears in none of the messages, so an untouched reading cannot be confused with
  // a replaced one.
  const ComfyProgress before{.prompt_id = "old", .label = "加载模型"};
  // A replacement takes nothing from the old reading, and messages for another prompt are stored
  // too, with their own id. Counts must be numbers with max above zero and value between 0 and
  // max; 8.0 of 8 reads as 8, while 9 of 8 and the text "3" are dropped. The node id must be text,
  // so the number 27 is ignored although "27" has a label.
  const struct {
    const char* message;
    std::optional<ComfyProgress> after;
  } cases[] = {
      {R"({"type":"executing","data":{"node":"27","prompt_id":"p"}})",
       ComfyProgress{.prompt_id = "p", .label = "保存视频"}},
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":3,"max":8}})",
       ComfyProgress{.prompt_id = "p", .value = 3, .max = 8, .label = "生成视频"}},
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":8.0,"max":8}})",
       ComfyProgress{.prompt_id = "p", .value = 8, .max = 8, .label = "生成视频"}},
      {R"({"type":"executing","data":{"node":"30","prompt_id":"other"}})",
       ComfyProgress{.prompt_id = "other", .label = "准备首尾帧与提示词"}},
      // Everything below leaves the reading as it was.
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":1,"max":0}})", before},
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":-1,"max":8}})", before},
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":9,"max":8}})", before},
      {R"({"type":"progress","data":{"node":"14","prompt_id":"p","value":"3","max":8}})", before},
      {R"({"type":"executing","data":{"node":"6","prompt_id":"p"}})", before},
      {R"({"type":"executing","data":{"node":"20","prompt_id":"p"}})", before},
      {R"({"type":"executing","data":{"node":27,"prompt_id":"p"}})", before},
      {R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})", before},
      {R"({"type":"executing","data":{"node":"27"}})", before},
      {R"({"type":"status","data":{"node":"27","prompt_id":"p"}})", before},
      {R"({"data":{"node":"27","prompt_id":"p"}})", before},
      {"not json", before},
      {"[]", before},
  };
  for (const auto& c : cases) {
    // Each message starts from a fresh copy, so rows do not depend on their order.
    std::optional<ComfyProgress> reading = before;
    apply_comfy_message(c.message, reading);
    EXPECT_EQ(reading, c.after) << c.message;
  }
}

TEST(ComfyProgressTest, EveryWorkflowNodeHasItsStage) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "加载模型"},           {"8", "加载模型"},  {"5", "准备首尾帧与提示词"},
      {"9", "准备首尾帧与提示词"}, {"10", "生成视频"}, {"14", "生成视频"},
      {"15", "解码画面"},          {"16", "解码音频"}, {"26", "合成视频"},
      {"27", "保存视频"},
  };
  for (auto [node, label] : cases) EXPECT_EQ(comfy_stage_label(node), label) << node;
  // Ids in the gaps between labelled nodes have no stage. The match is on the text, not its
  // numeric value, so "01" is not node "1".
  for (const char* none : {"0", "6", "17", "25", "28", "31", "", "01"}) {
    EXPECT_EQ(comfy_stage_label(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace qv::core::comfy
