// The names the product's cloud goes by as an engine: every provider id that begins with
// `kCloudProviderPrefix`, the rest naming the model ("quorvelle-cloud-image_hd").
#pragma once

#include <string_view>

namespace qv::providers::cloud {

inline constexpr std::string_view kCloudProviderPrefix = "quorvelle-cloud";

}  // namespace qv::providers::cloud
