// Reading the images API's reply: the status, then the JSON body's "data" array of base64
// images. Pure, so that any bytes can be thrown at it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "support/app_error.h"

namespace qv::providers::openai {

// Hands each image of the reply to `on_image`, decoded, in order, and stops at the first
// failure (its own or that of `on_image`). Failures are Codex errors with the texts the user
// sees: a status outside 2xx, a body that is not JSON, no "data" array, an element without a
// "b64_json" text, base64 that is not canonical. `body` may hold any bytes.
Result<void> read_openai_images(
    long status, std::string_view body,
    const std::function<Result<void>(std::vector<std::uint8_t>)>& on_image);

}  // namespace qv::providers::openai
