// Image data URLs, the form in which the pages hand pictures over and get them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"

namespace qv::core::assets {

// The bytes a data URL carries: the text after its first comma (the whole text when it has
// none) read as strict standard base64; the header is not looked at. Media
// "data URL base64 解码失败: <what is wrong>" otherwise.
Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url);

// "data:<mime>;base64,<standard base64 of bytes>".
std::string make_data_url(std::string_view mime, std::string_view bytes);

// The MIME type of a picture by its lower-case extension: jpg and jpeg, png, gif, webp, bmp.
std::optional<std::string_view> image_mime_for_extension(std::string_view ext);

}  // namespace qv::core::assets
