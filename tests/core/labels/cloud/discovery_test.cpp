// The discovery reply's strict reading and the instruction sent with the understanding transport.
#include "core/labels/cloud/discovery.h"

#include <gtest/gtest.h>

#include "support/unicode.h"

namespace qv::core::labels::cloud {
namespace {

// A label is enabled and has an empty description unless the caller says otherwise, so the tests
// below spell out only what differs.
Label label(std::string id, std::string name, bool enabled = true, std::string description = "") {
  Label l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.enabled = enabled;
  l.description = std::move(description);
  return l;
}

// "Poster" is disabled yet still counts twice below: matching its id "b" is refused as unknown,
// and proposing "POSTER" is refused as a name already taken.
const std::vector<Label> kLabels = {label("a", "海报"), label("b", "Poster", false),
                                    label("c", "界面")};

// Builds the reply through the JSON library, so quotes and Chinese text are always well formed.
// Blank and overlong values go in unchanged, which lets the table reach the checks behind the JSON
// parsing.
std::string new_label(const std::string& name, const std::string& definition,
                      const std::string& exclusion, const std::string& reason) {
  nlohmann::json reply = {
      {"status", "new_label"},
      {"label",
       {{"name", name}, {"definition", definition}, {"exclusion", exclusion}, {"reason", reason}}}};
  return reply.dump();
}

TEST(DiscoveryReply, ChecksInOrderWithTheirTexts) {
  const std::string invalid = "Cloud 分类未返回有效的已有匹配、新类别或无法判断 JSON";
  const std::string count = "Cloud 已有标签匹配数量须为 1–4 个";
  const std::string unknown = "Cloud 选择了未知或停用标签，此图未写入结果";
  const std::string boundary = "Cloud 新标签必须包含可见特征与排除情况，边界定义不得超过 600 字";
  const std::string reason = "Cloud 新标签缺少有效的已有类别差异说明";
  // 600 scalar values exactly: definition + "\n排除：" (4) + exclusion.
  const std::string def595 = std::string(589, 'd') + "图图图图图图";
  // Five times "a" fails on the count although it names one label, so the 1–4 limit applies before
  // duplicates are dropped. Ids are case-sensitive ("A" is unknown), while names are compared
  // without case ("POSTER") and without a leading "#". The row with def595 + "d" comes to 596 + 4
  // + 1 = 601 characters, one over the limit.
  const std::pair<std::string, std::string> failures[] = {
      {"", invalid},
      {"```json\n{\"status\":\"undetermined\"}", invalid},
      {R"({"status":"undetermined"} x)", invalid},
      {R"({"status":"maybe"})", invalid},
      {R"({"status":"matched"})", invalid},
      {R"({"status":"matched","label_ids":[1]})", invalid},
      {R"({"status":"matched","label_ids":[]})", count},
      {R"({"status":"matched","label_ids":["a","a","a","a","a"]})", count},
      {R"({"status":"matched","label_ids":["a","b"]})", unknown},
      {R"({"status":"matched","label_ids":["A"]})", unknown},
      {R"({"status":"new_label","label":{"name":"x"}})", invalid},
      {new_label("", "d", "e", "r"), "标签需为 1–40 个字符，不能包含换行"},
      {new_label("无明显匹配项", "d", "e", "r"), "Cloud 不能把判断状态创建为标签"},
      {new_label("# 无法判断", "d", "e", "r"), "Cloud 不能把判断状态创建为标签"},
      {new_label("POSTER", "d", "e", "r"), "Cloud 新类别与已有标签同名，应使用已有标签匹配"},
      {new_label("图标", " ", "e", "r"), boundary},
      {new_label("图标", "d", "", "r"), boundary},
      {new_label("图标", def595 + "d", "e", "r"), boundary},
      {new_label("图标", "d", "e", "  "), reason},
      {new_label("图标", "d", "e", std::string(601, 'r')), reason},
  };
  for (const auto& [reply, text] : failures) {
    auto outcome = parse_discovery_reply(reply, kLabels);
    // ASSERT ends the test at the first reply that is wrongly accepted, so error() is read only
    // from a refusal. Printing the reply tells which row failed.
    ASSERT_FALSE(outcome) << reply;
    EXPECT_EQ(outcome.error(), text) << reply;
  }

  // Outer blanks and the code fence are removed before parsing. The ids c, a, c become c, a: the
  // first appearance decides the order and nothing is sorted.
  auto matched = parse_discovery_reply(
      "  ```json\n{\"status\":\"matched\",\"label_ids\":[\"c\",\"a\",\"c\"]}\n```  ", kLabels);
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(matched->label_ids, (std::vector<std::string>{"c", "a"}));
  // Evidence is compared as text, so a change in key order or spacing fails here even when the
  // JSON means the same.
  EXPECT_EQ(matched->evidence, R"({"label_ids":["c","a"],"source":"cloud","status":"matched"})");

  // The fence may lack the "json" tag and may close right behind the brace, and the unknown key
  // "extra" is ignored. The evidence here is plain text, not JSON as for the other two outcomes.
  auto fenced = parse_discovery_reply("```\n{\"status\":\"undetermined\",\"extra\":1}```", kLabels);
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->evidence, "无法判断");
  EXPECT_TRUE(fenced->label_ids.empty());

  // The name loses its blanks and the "#", the reason loses its blanks, and 595 + 4 + 1 = 600
  // characters is still accepted.
  auto created =
      parse_discovery_reply(new_label(" #图标 ", def595, "e", "  最接近海报  "), kLabels);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->proposals.size(), 1u);
  EXPECT_EQ(created->proposals[0].name, "图标");
  EXPECT_EQ(created->proposals[0].description, def595 + "\n排除：e");
  // Those 600 characters take 618 bytes in UTF-8, so a limit that counted bytes would refuse this
  // reply.
  EXPECT_EQ(text::scalar_count(created->proposals[0].description), 600u);
  EXPECT_EQ(created->evidence,
            R"({"name":"图标","reason":"最接近海报","source":"cloud","status":"new_label"})");
}

TEST(DiscoveryInstruction, KeptByteForByte) {
  const std::string_view text = discovery_instruction();
  // The text is pinned by its line count, both ends and two passages; an intended change of
  // wording has to be repeated here.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_TRUE(text.starts_with("根据图片的主要可见内容，从当前完整词表中选择合适的素材分类标签"));
  EXPECT_TRUE(text.ends_with("无法判断：{\"status\":\"undetermined\"}\n"));
  EXPECT_NE(text.find("一般为 2—8 个汉字"), std::string_view::npos) << "an em dash";
  EXPECT_NE(text.find("\n\n1. 优先匹配已有标签\n"), std::string_view::npos);

  // Disabled labels are listed too, with their state, so that the model can see which names are
  // taken. The description travels under the key "definition".
  const auto prompt = discovery_prompt({label("x", "猫", false, "说明")});
  EXPECT_EQ(prompt, std::string(text) +
                        "\n当前完整词表（JSON）：[{\"definition\":\"说明\",\"enabled\":false,"
                        "\"id\":\"x\",\"name\":\"猫\"}]");
}

}  // namespace
}  // namespace qv::core::labels::cloud
