// Input images of a Virid OD request as image content parts: checked (absolute path, size
// limits, PNG/JPEG/GIF/WebP by signature) and Base64-encoded, never decoded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/local_agents/virid_od/records.h"
#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::uint64_t kMaxAttachmentBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxAttachmentTotalBytes = 64ull * 1024 * 1024;

// One image as {"type":"image","mediaType","data","name"}; adds its size to `running_total`.
// A failure is one of the five texts users see.
std::expected<nlohmann::ordered_json, std::string> encode_image_attachment(
    const DeliveryImage& image, std::uint64_t& running_total);

// All images in order with one running total; stops at the first failure (Other, its text),
// returning no part at all then.
Result<std::vector<nlohmann::ordered_json>> image_attachment_parts(
    const std::vector<DeliveryImage>& images);

// The media type of the bytes' signature, or nothing for any other format.
std::optional<std::string> image_media_type(std::string_view head);

}  // namespace qv::core::local_agents::virid_od
