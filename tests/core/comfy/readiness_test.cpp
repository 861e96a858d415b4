/*
 * Checks how check_h3_catalogue judges a JSON catalogue of node classes and which single error
 * text it returns. Each case takes a fresh catalogue from the fake server, damages it with a small
 * function and compares the formatted error, or an empty string for success, with the expected
 * text. The cases also fix the precedence: a missing or malformed class is reported ahead of a
 * missing model.
 */
#include "core/comfy/readiness.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/comfy_server/comfy_server.h"

namespace qv::core::comfy {
namespace {

using nlohmann::json;

TEST(ComfyReadinessTest, FirstMissingClassOrModelDecides) {
  const std::string unsupported(kWorkflowUnsupportedText);
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::string result;  // "" for ready
  } cases[] = {
      {"complete", [](json&) {}, ""},
      {"class missing", [](json& c) { c.erase("VAEDecodeAudio"); }, unsupported},
      {"class not an object", [](json& c) { c["SaveVideo"] = json::array(); }, unsupported},
      {"class and models missing",
       [](json& c) {
         // Both faults are present at once, and the class text must win over the model text.
         c.erase("CreateVideo");
         c["UNETLoader"] = json::object();
       },
       unsupported},
      {"not an object", [](json& c) { c = json::array(); }, unsupported},
      {"audio vae only in a sub-folder",
       [](json& c) {
         // The list is edited in place through references. The same file name behind an h3/ prefix
         // does not count, so names must match in full.
         auto& list = c["VAELoader"]["input"]["required"]["vae_name"][0];
         for (auto& v : list) {
           if (v == "minimax_h3_audio_vae_fp32.safetensors")
             v = "h3/minimax_h3_audio_vae_fp32.safetensors";
         }
       },
       "缺少音频解码模型，需要下载完整的 H3 模型包"},
      {"list not first",
       [](json& c) {
         // The right side copies v[0] before v is replaced, so the names survive under "options"
         // but still count as missing there.
         auto& v = c["UNETLoader"]["input"]["required"]["unet_name"];
         v = json::array({"COMBO", {{"options", v[0]}}});
       },
       "缺少视频主模型，需要下载完整的 H3 模型包"},
      {"text model case differs",
       [](json& c) {
         c["CLIPLoader"]["input"]["required"]["clip_name"][0] =
             json::array({"QWEN3VL_32B_MINIMAX_H3_NVFP4_AWQ.SAFETENSORS"});
       },
       "缺少文本理解模型，需要下载完整的 H3 模型包"},
      {"lora input missing",
       [](json& c) { c["LoraLoaderModelOnly"]["input"]["required"].erase("lora_name"); },
       "缺少8 步加速模型，需要下载完整的 H3 模型包"},
      {"empty array",
       [](json& c) { c["UNETLoader"]["input"]["required"]["unet_name"] = json::array(); },
       "缺少视频主模型，需要下载完整的 H3 模型包"},
  };
  for (const auto& c : cases) {
    json catalogue = test::h3_catalogue();
    c.change(catalogue);
    auto got = check_h3_catalogue(catalogue);
    EXPECT_EQ(got ? "" : format_app_error(got.error()), c.result) << c.what;
  }
}

TEST(ComfyReadinessTest, ReadyTextNamesTheWorkflow) {
  EXPECT_EQ(comfy_ready_text(), "已连接 · 10_H3_768p_Turbo8_Review_First 所需节点与模型可用");
}

}  // namespace
}  // namespace qv::core::comfy
