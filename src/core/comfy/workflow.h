// The one built-in image-to-video workflow: the job input, its validation and the ComfyUI
// prompt graph built from it. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::comfy {

inline constexpr std::string_view kWorkflowId = "10_H3_768p_Turbo8_Review_First";

// The input of one local video job, as the page sends it and as the job record keeps it.
struct Input {
  std::string endpoint;
  double seconds = 0;
  std::string ratio;
  double resolution = 0;
  std::string first_frame;
  std::optional<std::string> last_frame;
  std::string prompt;
  static constexpr auto json_record = json::record(
      {.name = "Input"}, json::field("endpoint", &Input::endpoint),
      json::field("seconds", &Input::seconds), json::field("ratio", &Input::ratio),
      json::field("resolution", &Input::resolution), json::field("firstFrame", &Input::first_frame),
      json::field("lastFrame", &Input::last_frame), json::field("prompt", &Input::prompt));
  // Numbers compared as numbers, texts byte for byte.
  friend bool operator==(const Input&, const Input&) = default;
};

// One model file the workflow loads, with where the node catalogue offers it.
struct ModelFile {
  std::string_view node_class;
  std::string_view input_name;
  std::string_view file_name;
  std::string_view label;
};

inline constexpr std::array<ModelFile, 5> kModelFiles = {{
    {"UNETLoader", "unet_name", "minimax_h3_fl2va_pruned_int8_convrot.safetensors", "视频主模型"},
    {"CLIPLoader", "clip_name", "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors", "文本理解模型"},
    {"VAELoader", "vae_name", "minimax_h3_video_vae_int8_convrot.safetensors", "画面解码模型"},
    {"VAELoader", "vae_name", "minimax_h3_audio_vae_fp32.safetensors", "音频解码模型"},
    {"LoraLoaderModelOnly", "lora_name",
     "minimax_h3_fl2v_turbo_8step_v1.0_768p_comfyui_bf16.safetensors", "8 步加速模型"},
}};

inline constexpr std::string_view kBadRatioText = "不支持的宽高比";
inline constexpr std::string_view kBadSizeText = "时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0";
inline constexpr std::string_view kNoFrameSizeText = "无法识别首帧尺寸，请重新选择图片或指定比例";
inline constexpr std::string_view kExtremeRatioText = "首帧比例过于极端，请指定视频比例";

inline constexpr std::string_view kNoFrameOrPromptText = "请提供首帧及 1–16000 字提示词";

// What validate_h3_input and check_h3_start accept, for the page to offer and to check before it
// asks.
struct ComfyVideoLimits {
  std::vector<std::string> ratios;
  std::vector<double> resolutions;
  double min_seconds = 0;
  double max_seconds = 0;
  // In Unicode scalar values; a blank prompt is refused too.
  std::uint32_t max_prompt_chars = 0;
  std::string ratio_text;
  std::string size_text;
  std::string start_text;
  using L = ComfyVideoLimits;
  static constexpr auto json_record = json::record(
      {.name = "ComfyVideoLimits"}, json::field("ratios", &L::ratios),
      json::field("resolutions", &L::resolutions), json::field("min_seconds", &L::min_seconds),
      json::field("max_seconds", &L::max_seconds),
      json::field("max_prompt_chars", &L::max_prompt_chars),
      json::field("ratio_text", &L::ratio_text), json::field("size_text", &L::size_text),
      json::field("start_text", &L::start_text));
};
ComfyVideoLimits comfy_video_limits();

// Ratio first, then resolution, then seconds; Other with kBadRatioText or kBadSizeText.
Result<void> validate_h3_input(const Input& input);

// What a new run needs beyond a valid input: a first frame and a prompt that is not blank and
// at most 16000 characters; Other with kNoFrameOrPromptText.
Result<void> check_h3_start(const Input& input);

// The picture size (W, H) for a valid input: multiples of 32 near `resolution` megapixels.
// "auto" takes the first frame's (width, height); fails with kNoFrameSizeText when it is absent
// or has a zero side, and kExtremeRatioText when a side rounds to zero.
Result<std::pair<std::uint32_t, std::uint32_t>> h3_video_size(
    const Input& input, std::optional<std::pair<std::uint32_t, std::uint32_t>> first_frame_size);

// The smallest 17k + 5 frame count covering `seconds` at 24 frames per second.
std::uint32_t h3_frame_count(double seconds);

// The prompt graph. `nlohmann::json` keeps every object's keys in ascending byte order; the
// float inputs are JSON floats (1.0, not 1). Node "30" and node "9"'s "last_frame" only with
// `last_frame_image`.
Result<nlohmann::json> build_h3_workflow(
    const Input& input, std::string_view first_frame_image,
    const std::optional<std::string>& last_frame_image, std::uint64_t seed, std::string_view prefix,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first_frame_size);

// A fresh seed from the system's cryptographic source, low 53 bits only, so that every JSON
// reader holds it exactly.
std::uint64_t draw_h3_seed();

}  // namespace qv::core::comfy
