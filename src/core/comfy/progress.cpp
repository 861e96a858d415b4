/*
 * Turns ComfyUI socket messages into the latest progress reading of a video job. A message is
 * parsed, its node id is looked up in a fixed label table, and a new reading is built aside, then
 * stored in the caller's optional only once every check has passed. Nothing else is kept between
 * calls.
 */
#include "core/comfy/progress.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/comfy/history.h"
#include "support/json_parse.h"

namespace qv::core::comfy {

std::optional<std::string_view> comfy_stage_label(std::string_view node) {
  // The ids are the keys of the graph made by build_h3_workflow, so the two must be renumbered
  // together; messages for an id without an entry are dropped.
  static constexpr std::pair<std::string_view, std::string_view> kStages[] = {
      {"1", "加载模型"},           {"2", "加载模型"},           {"3", "加载模型"},
      {"4", "加载模型"},           {"7", "加载模型"},           {"8", "加载模型"},
      {"5", "准备首尾帧与提示词"}, {"9", "准备首尾帧与提示词"}, {"30", "准备首尾帧与提示词"},
      {"10", "生成视频"},          {"11", "生成视频"},          {"12", "生成视频"},
      {"13", "生成视频"},          {"14", "生成视频"},          {"15", "解码画面"},
      {"16", "解码音频"},          {"26", "合成视频"},          {"27", "保存视频"},
  };
  for (const auto& [id, label] : kStages) {
    if (id == node) return label;
  }
  return std::nullopt;
}

void apply_comfy_message(std::string_view text, std::optional<ComfyProgress>& progress) {
  auto root = json::parse_json(text);
  if (!root) return;
  const auto* data = json_member(*root, "data");
  const auto* prompt = data ? json_member(*data, "prompt_id") : nullptr;
  const auto* node = data ? json_member(*data, "node") : nullptr;
  if (!prompt || !prompt->is_string() || !node || !node->is_string()) return;
  const auto label = comfy_stage_label(node->get_ref<const std::string&>());
  if (!label) return;
  const auto* type = json_member(*root, "type");
  if (!type || !type->is_string()) return;
  ComfyProgress next{.prompt_id = prompt->get<std::string>(), .label = std::string(*label)};
  if (*type == "progress") {
    const auto* value = json_member(*data, "value");
    const auto* max = json_member(*data, "max");
    if (!value || !value->is_number() || !max || !max->is_number()) return;
    const double v = value->get<double>();
    const double m = max->get<double>();
    // 3 of 8 passes; 9 of 8, a negative count or a zero maximum drops the whole message.
    if (!std::isfinite(v) || v < 0 || !std::isfinite(m) || m <= 0 || v > m) return;
    next.value = v;
    next.max = m;
  } else if (*type != "executing") {
    return;
  }
  // An "executing" notice gets here with value and max empty, so it clears the counter of the node
  // before it.
  progress = std::move(next);
}

}  // namespace qv::core::comfy
