/*
 * Turns a capsule's three rule lists into labelled lines and appends them, under a heading with
 * the version, to a given text. Each list is formatted on its own and yields nothing when empty,
 * so a text without rules comes back unchanged.
 */
#include "core/agent_ds/visual_rules.h"

#include <array>
#include <vector>

namespace qv::core::agent_ds {

std::optional<std::string> visual_rule_line(
    std::string_view label, std::span<const visual_profile::VisualRuleValue> rules) {
  if (rules.empty()) return std::nullopt;
  std::string line(label);
  line += "：";
  // Rules 色彩=红 and 字体=手写 under the label 必须避免 give 必须避免：色彩=红；字体=手写.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) line += "；";
    line += rules[i].category;
    line += "=";
    line += rules[i].value;
  }
  return line;
}

std::string visual_rule_labels(std::string_view text,
                               const visual_profile::VisualProfileCapsule& capsule) {
  std::vector<std::string> lines;
  // The pairs hold pointers, so no list is copied; their order is the order of the lines.
  for (const auto& [label, rules] :
       {std::pair{"必须保持", &capsule.must}, std::pair{"尽量遵循", &capsule.prefer},
        std::pair{"必须避免", &capsule.avoid}}) {
    if (auto line = visual_rule_line(label, *rules)) lines.push_back(std::move(*line));
  }
  std::string out(text);
  if (lines.empty()) return out;
  out += "\n\n【品牌视觉规范 v";
  out += std::to_string(capsule.version);
  out +=
      "】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，一律以本次要求为准。"
      "不得把常见内容主题自动加入画面。\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace qv::core::agent_ds
