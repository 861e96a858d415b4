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
