// Whether a ComfyUI node catalogue (the reply of "/object_info") can run the built-in workflow:
// every node class present and each of the five model files offered for selection. Pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::comfy {

inline constexpr std::string_view kWorkflowUnsupportedText =
    "本机 ComfyUI 尚不支持此 H3 工作流，需要准备兼容版本";

// Node classes first (Other kWorkflowUnsupportedText), then the model files in table order
// (Other "缺少" + label + "，需要下载完整的 H3 模型包"); the first failure is the answer.
Result<void> check_h3_catalogue(const nlohmann::json& catalogue);

// The "已连接 · <workflow> 所需节点与模型可用" line of a successful check.
std::string comfy_ready_text();

}  // namespace qv::core::comfy
