// The layer workspace record of one asset and its checks. The page builds and changes the
// record; the back end stores it whole and refuses, on saving, on loading and before every
// export that reads a document, any record that breaks these rules. Validation changes nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "support/app_error.h"

namespace qv::core::layers {

inline constexpr char kLayerDataInvalidText[] = "分层工程数据无效或超出大小限制";

// Other "分层工程数据无效或超出大小限制": the one refusal of the checks below.
AppError layer_data_invalid_error();

// A "data:image/png;base64," or "data:image/jpeg;base64," URL of at most 44,040,192 base64
// characters holding a PNG or JPEG (told by its signature, whatever the header says) of 1 to
// 36,000,000 pixels. Only the picture's header is read. Returns the decoded file bytes. A
// picture header the decoder cannot read is Media with its text; every other refusal is
// layer_data_invalid_error.
Result<std::vector<std::uint8_t>> decode_image_data_url(std::string_view url);

// One `LayerDocument`; null passes. `current` documents carry their pictures in `dataUrl`
// (each checked with decode_image_data_url); history documents name them by `image`, which
// is checked by validate_layer_workspace.
Result<void> validate_layer_document(const nlohmann::json& document, bool current);

// A whole `LayerWorkspace`. A value that is not an object passes.
Result<void> validate_layer_workspace(const nlohmann::json& workspace);

}  // namespace qv::core::layers
