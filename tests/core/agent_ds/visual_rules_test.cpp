/*
 * Compares the rule block that is appended to a prompt with the exact text expected, then checks
 * the building of a single line on its own. The cases cover rule order, line order, empty lists
 * and a capsule without rules.
 */
#include "core/agent_ds/visual_rules.h"

#include <gtest/gtest.h>

namespace qv::core::agent_ds {
namespace {

using visual_profile::VisualProfileCapsule;
using visual_profile::VisualRuleValue;

// Closes the bracket that head opens in the test below, and ends in a line feed so that the first
// rule line follows directly.
constexpr std::string_view kHeaderTail =
    "】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，一律以本次要求为准。"
    "不得把常见内容主题自动加入画面。\n";

VisualProfileCapsule capsule(std::int64_t version, std::vector<VisualRuleValue> must,
                             std::vector<VisualRuleValue> prefer,
                             std::vector<VisualRuleValue> avoid) {
  VisualProfileCapsule c;
  c.version = version;
  // The summary and the themes hold texts that say they must not appear; if either leaked into the
  // block, the exact comparison would fail.
  c.summary = "不应出现的摘要";
  c.content_themes = {"不应出现的主题"};
  c.must = std::move(must);
  c.prefer = std::move(prefer);
  c.avoid = std::move(avoid);
  return c;
}

TEST(VisualRuleLabels, BlockIsByteExact) {
  const VisualRuleValue warm{"palette", "暖色", "must"};
  const VisualRuleValue quiet{"mood", "安静", "must"};
  const VisualRuleValue film{"medium", "胶片", "prefer"};
  const VisualRuleValue clutter{"layout", "杂乱", "avoid"};
  const auto head = [](int v) {
    return "\n\n【品牌视觉规范 v" + std::to_string(v) + std::string(kHeaderTail);
  };
  struct Case {
    const char* name;
    VisualProfileCapsule capsule;
    std::string want;
  };
  // An empty list leaves no line behind, and with all three empty even the header is absent.
  const Case cases[] = {
      {"single avoid rule", capsule(7, {}, {}, {clutter}),
       "画一只猫" + head(7) + "必须避免：layout=杂乱"},
      {"two rules keep their order in one line", capsule(3, {warm, quiet}, {}, {}),
       "画一只猫" + head(3) + "必须保持：palette=暖色；mood=安静"},
      {"lines in must, prefer, avoid order, no trailing line feed",
       capsule(12, {quiet}, {film}, {clutter}),
       "画一只猫" + head(12) + "必须保持：mood=安静\n尽量遵循：medium=胶片\n必须避免：layout=杂乱"},
      {"no rules leaves the text alone", capsule(2, {}, {}, {}), "画一只猫"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visual_rule_labels("画一只猫", c.capsule), c.want) << c.name;
  }
}

TEST(VisualRuleLabels, EmptyListHasNoLine) {
  EXPECT_EQ(visual_rule_line("必须保持", {}), std::nullopt);
  const VisualRuleValue r{"a", "b", "must"};
  // The rule's own level is "must" but the line carries the label passed in, so the label comes
  // from the argument.
  EXPECT_EQ(visual_rule_line("尽量遵循", std::span(&r, 1)), "尽量遵循：a=b");
}

}  // namespace
}  // namespace qv::core::agent_ds
