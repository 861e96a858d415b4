// The names the product's cloud goes by as an engine: every provider id that begins with
// `kCloudProviderPrefix`, the rest naming the model ("quorvelle-cloud-image_hd").
#pragma once

#include <string_view>

namespace qv::providers::cloud {

inline constexpr std::string_view kCloudProviderPrefix = "quorvelle-cloud";
// The ids of its image models, and of its Seedance video models (the rest naming a resolution).
inline constexpr std::string_view kCloudImagePrefix = "quorvelle-cloud-image_";
inline constexpr std::string_view kSeedancePrefix = "quorvelle-cloud-video_seedance25_";

}  // namespace qv::providers::cloud
