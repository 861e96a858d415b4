// The check a Dreamina submit id passes before it is stored in a job or handed to the CLI.
#pragma once

#include <string_view>

#include "support/app_error.h"

namespace qv::core::generation {

inline constexpr char kInvalidSubmitId[] = "无效的即梦任务编号";

// 1 to 200 bytes of ASCII letters, digits, "_" and "-", the first not "-" (the CLI would read
// such an id as one of its options).
bool is_valid_submit_id(std::string_view id);

// Jimeng "无效的即梦任务编号" unless is_valid_submit_id.
Result<void> check_submit_id(std::string_view id);

}  // namespace qv::core::generation
