// The name the OpenAI-compatible images engine goes by: the `source` of the assets it makes.
#pragma once

#include <string_view>

namespace qv::providers::openai {

inline constexpr std::string_view kOpenAiSource = "openai";

}  // namespace qv::providers::openai
