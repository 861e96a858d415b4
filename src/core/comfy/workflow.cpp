/*
 * Checks a video job's input and turns it into the node graph that ComfyUI runs. build_h3_workflow
 * validates first, then derives the picture size and the frame count, and wires the nodes to each
 * other by id. check_h3_start is a separate gate for the frame and prompt, which building does not
 * apply, so a caller starting a new run has to call it. The limits given to the page come from the
 * same constants as the checks.
 */
#include "core/comfy/workflow.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "support/unicode.h"

namespace qv::core::comfy {
namespace {

using nlohmann::json;

// ComfyUI's form for an input fed by another node: the source node's id and the index of its
// output.
json link(const char* node, int output) { return json::array({node, output}); }

json node(const char* class_type, json inputs) {
  return json{{"class_type", class_type}, {"inputs", std::move(inputs)}};
}

// A new ratio must be written "W:H", since h3_video_size splits it at the colon; only "auto" is
// handled apart. kBadSizeText and kNoFrameOrPromptText spell the limits below out in words, so
// they change together with these constants.
constexpr std::array<std::string_view, 6> kRatios = {"16:9", "9:16", "4:3", "3:4", "1:1", "auto"};
constexpr std::array<double, 3> kResolutions = {0.6, 0.8, 1.0};
constexpr double kMinSeconds = 1;
constexpr double kMaxSeconds = 15;
constexpr std::uint32_t kMaxPromptChars = 16000;

std::uint32_t clamp_u32(double v) {
  // Negated so that NaN also gives 0. Both bounds matter because casting a double outside the
  // target's range is undefined behaviour.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

}  // namespace

ComfyVideoLimits comfy_video_limits() {
  return {.ratios = {kRatios.begin(), kRatios.end()},
          .resolutions = {kResolutions.begin(), kResolutions.end()},
          .min_seconds = kMinSeconds,
          .max_seconds = kMaxSeconds,
          .max_prompt_chars = kMaxPromptChars,
          .ratio_text = std::string(kBadRatioText),
          .size_text = std::string(kBadSizeText),
          .start_text = std::string(kNoFrameOrPromptText)};
}

Result<void> validate_h3_input(const Input& input) {
  if (std::find(kRatios.begin(), kRatios.end(), input.ratio) == kRatios.end()) {
    return fail(other_error(kBadRatioText));
  }
  // Compared exactly: 0.8 read from JSON is the same double as the literal, while a computed value
  // merely close to it is refused.
  const bool known_resolution =
      std::find(kResolutions.begin(), kResolutions.end(), input.resolution) != kResolutions.end();
  // NaN would slip past both range comparisons, hence the finite test.
  if (!known_resolution || !std::isfinite(input.seconds) || input.seconds < kMinSeconds ||
      input.seconds > kMaxSeconds) {
    return fail(other_error(kBadSizeText));
  }
  return {};
}

Result<void> check_h3_start(const Input& input) {
  // The prompt is measured in Unicode scalars, not bytes, so a Chinese character counts as one
  // rather than three. All three failures share one message.
  if (input.first_frame.empty() || text::is_blank(input.prompt) ||
      text::scalar_count(input.prompt) > kMaxPromptChars) {
    return fail(other_error(kNoFrameOrPromptText));
  }
  return {};
}

Result<std::pair<std::uint32_t, std::uint32_t>> h3_video_size(
    const Input& input, std::optional<std::pair<std::uint32_t, std::uint32_t>> first_frame_size) {
  // Held as doubles so that the product of two large frame sides cannot overflow 32 bits.
  double w = 1, h = 1;
  if (input.ratio == "auto") {
    if (!first_frame_size || first_frame_size->first == 0 || first_frame_size->second == 0) {
      return fail(other_error(kNoFrameSizeText));
    }
    w = first_frame_size->first;
    h = first_frame_size->second;
  } else {
    // std::stod throws on text that is no number, so the ratio must have passed validate_h3_input
    // before this point.
    const auto colon = input.ratio.find(':');
    w = std::stod(input.ratio.substr(0, colon));
    h = std::stod(input.ratio.substr(colon + 1));
  }
  // Scales the ratio to the wanted area, then rounds each side to a multiple of 32 by itself, so
  // shape and area shift a little. For "9:16" at 0.8 the area is 838860.8 and s about 76.32; the
  // sides 686.9 and 1221.2 become 21 and 38 blocks, giving 672 by 1216.
  const double s = std::sqrt(input.resolution * 1024 * 1024 / (w * h));
  // std::round rounds halves away from zero.
  const auto width = clamp_u32(std::round(w * s / 32) * 32);
  const auto height = clamp_u32(std::round(h * s / 32) * 32);
  // A side under 16 pixels rounds to zero: a 1 by 5000 first frame at 1.0 gets a width of about
  // 14.5.
  if (width == 0 || height == 0) return fail(other_error(kExtremeRatioText));
  return std::pair{width, height};
}

std::uint32_t h3_frame_count(double seconds) {
  // 8 seconds is 192 frames, exactly 11 * 17 + 5; 5 seconds is 120 frames, which rounds up to 7 *
  // 17 + 5 = 124. The floor of 5 is the count for k = 0.
  const double frames = std::max(std::ceil((seconds * 24 - 5) / 17) * 17 + 5, 5.0);
  return clamp_u32(frames);
}

Result<json> build_h3_workflow(
    const Input& input, std::string_view first_frame_image,
    const std::optional<std::string>& last_frame_image, std::uint64_t seed, std::string_view prefix,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first_frame_size) {
  QV_TRY(validate_h3_input(input));
  const auto [width, height] = QV_TRY(h3_video_size(input, first_frame_size));
  const auto& files = kModelFiles;
  json image_to_video = {
      {"clip", link("2", 0)},  {"vae", link("3", 0)}, {"first_frame", link("5", 0)},
      {"width", width},        {"height", height},    {"length", h3_frame_count(input.seconds)},
      {"prompt", input.prompt}};
  // Has to be set before image_to_video is moved into the graph. It points at node "30", which is
  // added further down under the same condition, so the link never dangles.
  if (last_frame_image) image_to_video["last_frame"] = link("30", 0);
  // The main model passes through the LoRA (7) and the sigma shift (8) to both guider and
  // scheduler. Node 9 supplies the conditioning as output 0 and the starting latent as output 1.
  // The sampler's one result (14) is decoded twice, to pictures and to sound, which 26 joins and
  // 27 saves. Files are picked by position in kModelFiles, so its order matters, and the fps of 24
  // must match the rate in h3_frame_count.
  json graph = {
      {"1", node("UNETLoader", {{"unet_name", files[0].file_name}, {"weight_dtype", "default"}})},
      {"2", node("CLIPLoader",
                 {{"clip_name", files[1].file_name}, {"type", "minimax"}, {"device", "default"}})},
      {"3", node("VAELoader", {{"vae_name", files[2].file_name}})},
      {"4", node("VAELoader", {{"vae_name", files[3].file_name}})},
      {"5", node("LoadImage", {{"image", first_frame_image}})},
      {"7",
       node("LoraLoaderModelOnly",
            {{"model", link("1", 0)}, {"lora_name", files[4].file_name}, {"strength_model", 1.0}})},
      {"8", node("MiniMaxH3SigmaShift",
                 {{"model", link("7", 0)}, {"shift_video", 6.0}, {"shift_audio", 3.0}})},
      {"9", node("MiniMaxH3ImageToVideo", std::move(image_to_video))},
      {"10", node("RandomNoise", {{"noise_seed", seed}})},
      {"11", node("BasicGuider", {{"model", link("8", 0)}, {"conditioning", link("9", 0)}})},
      {"12", node("KSamplerSelect", {{"sampler_name", "euler"}})},
      {"13",
       node("BasicScheduler",
            {{"model", link("8", 0)}, {"scheduler", "simple"}, {"steps", 8}, {"denoise", 1.0}})},
      {"14", node("SamplerCustomAdvanced", {{"noise", link("10", 0)},
                                            {"guider", link("11", 0)},
                                            {"sampler", link("12", 0)},
                                            {"sigmas", link("13", 0)},
                                            {"latent_image", link("9", 1)}})},
      {"15", node("VAEDecode", {{"samples", link("14", 0)}, {"vae", link("3", 0)}})},
      {"16", node("VAEDecodeAudio", {{"samples", link("14", 0)}, {"vae", link("4", 0)}})},
      {"26", node("CreateVideo", {{"images", link("15", 0)},
                                  {"audio", link("16", 0)},
                                  {"fps", 24.0},
                                  {"bit_depth", 8},
                                  {"color_space", "sRGB"},
                                  {"codec", "none"}})},
      {"27", node("SaveVideo", {{"video", link("26", 0)},
                                {"filename_prefix", "video/Quorvelle/" + std::string(prefix)},
                                {"format", "mp4"},
                                {"format.codec", "auto"}})},
  };
  if (last_frame_image) graph["30"] = node("LoadImage", {{"image", *last_frame_image}});
  return graph;
}

std::uint64_t draw_h3_seed() {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  // The largest result is 9007199254740991; masking whole bits keeps the draw uniform.
  return seed & ((std::uint64_t{1} << 53) - 1);
}

}  // namespace qv::core::comfy
