// The Seedance model table as the Dreamina CLI's video modes use it: the submit's command line
// from a request and its video options, and the models a mode's help text offers. Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "providers/dreamina/dreamina_request.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::dreamina {

struct DreaminaVideoOptions {
  std::string kind;  // text2video, image2video, frames2video, multimodal2video
  std::string model_version;
  std::string video_resolution;
  std::uint32_t duration = 0;  // seconds
};

// What the video submit accepts, as build_dreamina_video_args checks it, for the page to offer
// and to check before it asks. The texts are the refusals as the user reads them; "{min}",
// "{max}", "{images}" and "{videos}" stand for the model's numbers.
struct JimengVideoModelLimits {
  std::string model_version;
  std::vector<std::string> kinds;
  std::uint32_t min_duration = 0;
  std::uint32_t max_duration = 0;
  std::vector<std::string> resolutions;
  // For multimodal2video.
  std::uint32_t max_images = 0;
  std::uint32_t max_videos = 0;
  using M = JimengVideoModelLimits;
  static constexpr auto json_record = json::record(
      {.name = "JimengVideoModelLimits"}, json::field("model_version", &M::model_version),
      json::field("kinds", &M::kinds), json::field("min_duration", &M::min_duration),
      json::field("max_duration", &M::max_duration), json::field("resolutions", &M::resolutions),
      json::field("max_images", &M::max_images), json::field("max_videos", &M::max_videos));
};

struct JimengVideoLimits {
  std::vector<std::string> kinds;
  std::vector<JimengVideoModelLimits> models;
  // For text2video and multimodal2video; a blank ratio means `default_ratio`.
  std::vector<std::string> ratios;
  std::string default_ratio;
  std::vector<std::string> image_extensions;
  std::vector<std::string> video_extensions;
  std::string model_text;
  std::string duration_text;
  std::string resolution_text;
  std::string file_type_text;
  std::string references_text;
  std::string prompt_text;
  std::string ratio_text;
  using L = JimengVideoLimits;
  static constexpr auto json_record = json::record(
      {.name = "JimengVideoLimits"}, json::field("kinds", &L::kinds),
      json::field("models", &L::models), json::field("ratios", &L::ratios),
      json::field("default_ratio", &L::default_ratio),
      json::field("image_extensions", &L::image_extensions),
      json::field("video_extensions", &L::video_extensions),
      json::field("model_text", &L::model_text), json::field("duration_text", &L::duration_text),
      json::field("resolution_text", &L::resolution_text),
      json::field("file_type_text", &L::file_type_text),
      json::field("references_text", &L::references_text),
      json::field("prompt_text", &L::prompt_text), json::field("ratio_text", &L::ratio_text));
};

// Read from the same table and texts as the submit's checks.
JimengVideoLimits jimeng_video_limits();

// The submit's CLI arguments, or the Jimeng error of the first check that fails. Touches no
// file, so it also serves to validate a request.
Result<std::vector<std::string>> build_dreamina_video_args(const DreaminaRequest& request,
                                                           const DreaminaVideoOptions& options);

struct DreaminaVideoModel {
  std::string model_version;
  std::vector<std::string> resolutions;
  std::uint32_t min_duration = 0;
  std::uint32_t max_duration = 0;
  static constexpr auto json_record =
      json::record({.name = "DreaminaVideoModel"},
                   json::field("model_version", &DreaminaVideoModel::model_version),
                   json::field("resolutions", &DreaminaVideoModel::resolutions),
                   json::field("min_duration", &DreaminaVideoModel::min_duration),
                   json::field("max_duration", &DreaminaVideoModel::max_duration));
  friend bool operator==(const DreaminaVideoModel&, const DreaminaVideoModel&) = default;
};

// The known models, in table order, that the help text of a mode lists as supported values of
// "--model_version", with the resolutions their model lines name ("720p" alone by default).
std::vector<DreaminaVideoModel> parse_video_models(std::string_view help);

// A file whose extension (ASCII case folded) is mp4, mov, webm, mkv, avi or m4v.
bool is_video_reference(const std::filesystem::path& path);

// True for the four modes: text2video, image2video, frames2video, multimodal2video.
bool is_video_mode(std::string_view kind);

}  // namespace qv::providers::dreamina
