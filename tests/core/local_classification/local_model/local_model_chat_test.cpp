// The local model's question and the checks of its answers: tables of answers, the body's exact
// key order read back with jq, and the answer schemas run through ajv (2020-12) to show that
// `prefixItems` and `const` hold the model to the given labels.
#include "core/local_classification/local_model_chat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/scratch_dir.h"

namespace qv::core::local_classification {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks both halves of the chat exchange: `chat_request_body` and `instruction_text` on the way
// out, `read_chat_answer` on the way back. The answer tests wrap content in a minimal chat
// completion with `answer` and compare the result, or the error text, with a table. The body tests
// write the generated body to a scratch directory and pass it to jq or to a node script, whose
// printed output comes back through `command_output`. Key order and schema meaning are thus judged
// by outside tools, not by the code that wrote them.
std::string command_output(const std::string& command) {
  // A failed `popen` leaves the pointer null: the loop below then never runs and the deleter is
  // not called, so the result is an empty string. The exit status from `pclose` is dropped, so a
  // failing command shows up only as output that differs from what a test expects.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  // `fgets` returns at most 4095 characters and keeps the newline, so a longer line arrives in
  // pieces that are joined again without loss.
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

labels::Label label(std::string id, std::string name, std::string description = "") {
  labels::Label l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.description = std::move(description);
  return l;
}

// A chat answer whose first choice carries `content`.
std::string answer(const json& content, const std::string& finish = "stop") {
  // `content` is JSON rather than a string so that a case can put an object where text belongs. A
  // string argument is escaped a second time here, which gives JSON text inside a JSON string.
  return json{
      {"choices", json::array({json{{"finish_reason", finish},
                                    {"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

// The ids run against the list order: the first label has "id-b", the second "id-a". A result
// sorted by id therefore looks different from one left in label order.
const std::vector<labels::Label> kThree = {label("id-b", "海报"), label("id-a", "插画"),
                                           label("id-c", "Logo")};

// The `true` passed to `read_chat_answer` selects the propose form, with an empty label list. A
// body with several defects reports the first check that fails: the cut-off case carries a
// perfectly valid content and still gives the truncation text, because of its finish reason.
TEST(LocalModelChatTest, ProposeAnswersAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::string body;
    // `std::expected` compares value with value and error with error, so one `EXPECT_EQ` covers
    // both the passing and the failing rows.
    std::expected<Prediction, std::string> want;
  };
  // The last member, the matches, stays empty: a proposal yields none, even in the row whose
  // answer names "id-a" there.
  const auto tags = [](std::vector<std::string> t) { return Prediction{"图", std::move(t), {}}; };
  const auto propose = [](json tags_value) {
    return answer(json{{"description", "图"}, {"tags", std::move(tags_value)}}.dump());
  };
  // One character past the limit of 1200. At three UTF-8 bytes each the text is 3603 bytes long.
  std::string long_desc;
  for (int i = 0; i < 1201; ++i) long_desc += "字";
  // In the first row "  #海报 " loses its spaces and its `#`, becomes equal to the second tag and is
  // dropped as a duplicate. "Logo" then comes first because its first byte, 0x4C, is below the
  // 0xE6 that starts 海报. The limit lies between six tags, which pass, and seven, which do not.
  const Case cases[] = {
      {"normalized, sorted by bytes, duplicates gone", propose({"  #海报 ", "海报", "Logo"}),
       tags({"Logo", "海报"})},
      {"five tags pass", propose({"a", "b", "c", "d", "e"}), tags({"a", "b", "c", "d", "e"})},
      {"six tags pass", propose({"a", "b", "c", "d", "e", "f"}),
       tags({"a", "b", "c", "d", "e", "f"})},
      {"seven tags are over the limit", propose({"a", "b", "c", "d", "e", "f", "g"}),
       std::unexpected("本地分类结果超出限制，此图未写入标签")},
      {"an empty list", propose(json::array()), tags({})},
      {"a matches member is replaced",
       answer(R"({"description":"图","tags":["x"],"matches":["id-a"]})"), tags({"x"})},
      {"a further member", answer(R"({"description":"图","tags":[],"extra":1})"),
       std::unexpected("本地模型未返回有效分类结果，此图未写入标签")},
      {"a repeated member", answer(R"({"description":"图","tags":[],"tags":[]})"),
       std::unexpected("本地模型未返回有效分类结果，此图未写入标签")},
      {"tags not strings", answer(R"({"description":"图","tags":[1]})"),
       std::unexpected("本地模型未返回有效分类结果，此图未写入标签")},
      {"not an object", answer("[]"),
       std::unexpected("本地模型未返回有效分类结果，此图未写入标签")},
      {"a description over 1200 characters",
       answer(json{{"description", long_desc}, {"tags", json::array()}}.dump()),
       std::unexpected("本地分类结果超出限制，此图未写入标签")},
      {"an invalid name", propose({"a\nb"}), std::unexpected("标签需为 1–40 个字符，不能包含换行")},
      {"cut off, even with whole JSON", answer(R"({"description":"图","tags":[]})", "length"),
       std::unexpected("本地分类输出被截断，此图未写入标签")},
      {"content not a string", answer(json{{"description", "图"}, {"tags", json::array()}}),
       std::unexpected("本地模型没有返回分类结果")},
      {"no choices", R"({"choices":[]})", std::unexpected("本地模型没有返回分类结果")},
      {"fenced JSON", answer("```json\n{\"description\":\"图\",\"tags\":[]}\n```"),
       std::unexpected("本地模型返回了无效JSON")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_chat_answer(c.body, {}, true), c.want) << c.name;
  }
  // A body that is no JSON at all is reported like a broken download.
  auto broken = read_chat_answer("{\"choices\":", {}, true);
  // Reading `error()` from an expected that holds a value is undefined, so the test has to stop
  // here if the body was accepted. Only the ending of the message is compared, which leaves the
  // wording before it free.
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().ends_with("。请检查网络及系统代理设置后重试")) << broken.error();
}

TEST(LocalModelChatTest, JudgeAnswersAreCheckedInOrder) {
  struct Case {
    std::string name;
    json decisions;
    std::expected<std::vector<std::string>, std::string> matches;
  };
  // `match` is taken as JSON, not bool, so that a row can pass the string "true" and show that it
  // is refused.
  const auto d = [](std::string name, json match) {
    return json{{"name", std::move(name)}, {"evidence", "e"}, {"match", std::move(match)}};
  };
  // The first row maps 海报 to "id-b" and 插画 to "id-a", then sorts the ids. The repeated row has
  // three decisions for three labels, so comparing counts would not reveal that Logo is absent.
  // The rows with a single bad decision also lack the other labels, yet they report the bad name
  // or the bad `match`: those checks come before the one for completeness.
  const Case cases[] = {
      {"ids, not names, sorted", json::array({d("海报", true), d("插画", true), d("Logo", false)}),
       std::vector<std::string>{"id-a", "id-b"}},
      {"order of decisions is free",
       json::array({d("Logo", true), d("海报", false), d("插画", false)}),
       std::vector<std::string>{"id-c"}},
      {"repeated", json::array({d("海报", true), d("插画", true), d("插画", true)}),
       std::unexpected("模型标签判断重复或遗漏")},
      {"missing", json::array({d("海报", true), d("插画", true)}),
       std::unexpected("模型标签判断重复或遗漏")},
      {"unknown even when all were judged",
       json::array({d("海报", true), d("插画", true), d("Logo", true), d("别的", true)}),
       std::unexpected("模型选择了未知标签")},
      {"names compare byte for byte", json::array({d("logo", true)}),
       std::unexpected("模型选择了未知标签")},
      {"match not boolean", json::array({d("海报", "true")}), std::unexpected("分类结果缺少判断")},
      {"match missing", json::array({json{{"name", "海报"}}}), std::unexpected("分类结果缺少判断")},
      {"decision not an object", json::array({"海报"}), std::unexpected("模型选择了未知标签")},
  };
  for (const auto& c : cases) {
    auto got = read_chat_answer(answer(json{{"decisions", c.decisions}}.dump()), kThree, false);
    // The case holds a list of ids while the reader returns a whole Prediction, so successes are
    // compared member by member and only the errors can be compared directly.
    if (c.matches) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->matches, *c.matches) << c.name;
      EXPECT_TRUE(got->description.empty() && got->tags.empty()) << c.name;
    } else {
      EXPECT_EQ(got, std::unexpected(c.matches.error())) << c.name;
    }
  }
  // A misspelt key, a bare array and an object in place of the array share one error text. The
  // bare array gets a different text in the propose form tested above.
  for (const std::string content : {R"({"decision":[]})", R"([])", R"({"decisions":{}})"}) {
    EXPECT_EQ(read_chat_answer(answer(content), kThree, false),
              std::unexpected("分类结果缺少判断数组"))
        << content;
  }
  // One label, judged no: all three members empty.
  const std::vector<labels::Label> one = {label("id-a", "插画")};
  EXPECT_EQ(read_chat_answer(answer(json{{"decisions", json::array({d("插画", false)})}}.dump()),
                             one, false),
            Prediction{});
}

// The label list is compact JSON set into the prose: name before description, quotes escaped, and
// no ids, so the model can answer only by name. An empty list is still written, as `[]`.
TEST(LocalModelChatTest, InstructionTextIsExact) {
  const std::string text =
      instruction_text({label("1", "海报", "含\"引号\""), label("2", "插画")}, true);
  EXPECT_TRUE(text.starts_with("识别最后一张目标图片，为素材库归类。"));
  EXPECT_TRUE(text.ends_with(
      "tags为分类名称数组。已有标签及含义：[{\"name\":\"海报\",\"description\":\"含\\\"引号\\\"\"},"
      "{\"name\":\"插画\",\"description\":\"\"}]。不确定的细节不要编造。"))
      << text;
  EXPECT_TRUE(instruction_text({}, false).ends_with(
      "每项包含name、evidence、match。已有标签及含义：[]。不确定的细节不要编造。"));
}

class ChatBodyTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;

  std::string jq(const std::string& filter, const std::string& body) {
    // The body travels through a file, so it needs no shell quoting. The filter stands between
    // single quotes on the command line and must not contain one itself. Each call overwrites the
    // same file.
    test::write_file(dir_ / "body.json", body);
    return command_output("jq -c '" + filter + "' '" + (dir_ / "body.json").string() + "'");
  }
  // "valid"/"invalid" per answer, from ajv over the body's schema.
  std::vector<std::string> ajv(const std::string& body, const json& answers) {
    const fs::path validate = fs::path(QV_SOURCE_DIR) / "tests/ajv/validate.js";
    // Parsing and dumping may reorder the keys, which does not change what a JSON schema means.
    test::write_file(dir_ / "schema.json",
                     json::parse(body)["response_format"]["json_schema"]["schema"].dump());
    test::write_file(dir_ / "answers.json", answers.dump());
    std::vector<std::string> out;
    // Standard error is merged in, so a crash of the script appears as extra lines in the failed
    // comparison instead of vanishing.
    std::string lines =
        command_output("node '" + validate.string() + "' '" + (dir_ / "schema.json").string() +
                       "' '" + (dir_ / "answers.json").string() + "' 2>&1");
    // Splits at newlines without adding an empty last entry: "valid\ninvalid\n" has 14 characters,
    // the second newline is at 13, and `at` becomes 14 and ends the loop. If the last line has no
    // newline, `end` is npos, `substr` takes the rest and the loop stops.
    for (std::size_t at = 0; at < lines.size();) {
      const auto end = lines.find('\n', at);
      out.push_back(lines.substr(at, end - at));
      at = end == std::string::npos ? lines.size() : end + 1;
    }
    return out;
  }
  bool have_ajv() const {
    return fs::exists(fs::path(QV_SOURCE_DIR) / "tests/ajv/node_modules/ajv/dist/2020.js");
  }
};

// Two labels share the name 插画 under different ids, to show that the schema has one item per label
// and does not merge equal names. The three data URLs differ, so the order of the pictures can be
// read back.
TEST_F(ChatBodyTest, JudgeBodyKeepsByteOrderButNameEvidenceMatchInItems) {
  ChatQuestion q;
  q.target = "data:image/jpeg;base64,VA==";
  q.labels = {label("id-a", "插画"), label("id-b", "插画"), label("id-c", "Logo")};
  q.examples = {{"data:image/jpeg;base64,UA==", true}, {"data:image/jpeg;base64,Tg==", false}};
  const std::string body = chat_request_body(q);
  // Compact: jq's compact form, which keeps the written order, is the body itself.
  EXPECT_EQ(jq(".", body), body + "\n");
  // jq keeps the written order: every object but the item properties is sorted.
  EXPECT_EQ(
      jq("keys_unsorted", body),
      R"(["chat_template_kwargs","max_tokens","messages","response_format","stream","temperature"])"
      "\n");
  EXPECT_EQ(jq(".temperature, .max_tokens, .stream, .chat_template_kwargs", body),
            "0\n1200\nfalse\n{\"enable_thinking\":false}\n");
  EXPECT_EQ(
      jq(".response_format | keys_unsorted, (.json_schema | keys_unsorted, .name, .strict)", body),
      "[\"json_schema\",\"type\"]\n[\"name\",\"schema\",\"strict\"]\n\"classification\"\ntrue\n");
  EXPECT_EQ(jq(".response_format.json_schema.schema | keys_unsorted", body),
            "[\"additionalProperties\",\"properties\",\"required\",\"type\"]\n");
  // Equal lower and upper bounds, both the number of labels, leave no room for a missing or an
  // extra decision.
  EXPECT_EQ(jq(".response_format.json_schema.schema.properties.decisions | keys_unsorted, "
               ".minItems, .maxItems",
               body),
            "[\"maxItems\",\"minItems\",\"prefixItems\",\"type\"]\n3\n3\n");
  // Sorted order would be evidence, match, name; here the name comes first and `match` last. The
  // constants follow the order of `q.labels`.
  EXPECT_EQ(
      jq("[.response_format.json_schema.schema.properties.decisions.prefixItems[] | "
         "(.properties | keys_unsorted), .properties.name.const, (.properties.name | "
         "keys_unsorted)]",
         body),
      R"([["name","evidence","match"],"插画",["const","type"],["name","evidence","match"],"插画",["const","type"],["name","evidence","match"],"Logo",["const","type"]])"
      "\n");
  // `paths` leaves out the root, whose keys are compared above, and visits the nested objects. An
  // empty list means that none breaks sorted order except the item properties, which the filter
  // lets through by name.
  EXPECT_EQ(jq("[paths(objects) as $p | getpath($p) | keys_unsorted | select(. != sort and "
               ". != [\"name\",\"evidence\",\"match\"])]",
               body),
            "[]\n");
  // The `//` operator falls back to the image URL for parts that have no text, so one list shows
  // captions and pictures in order. The target has to come last, since the instruction speaks of
  // the last picture.
  EXPECT_EQ(
      jq(".messages | length, (.[0] | keys_unsorted, .role), [.[0].content[] | .type, "
         "(.text // .image_url.url)]",
         body),
      "1\n[\"content\",\"role\"]\n\"user\"\n"
      "[\"text\"," +
          json(instruction_text(q.labels, false)).dump() +
          ",\"text\",\"这是用户归入该标签的参考示例：\",\"image_url\","
          "\"data:image/jpeg;base64,UA==\",\"text\",\"这是用户明确排除的反例，不要据此扩大分类：\","
          "\"image_url\",\"data:image/jpeg;base64,Tg==\",\"text\",\"以下是唯一待分类的目标图片："
          "\",\"image_url\",\"data:image/jpeg;base64,VA==\"]\n");
  EXPECT_EQ(jq("has(\"model\")", body), "false\n");
}

TEST_F(ChatBodyTest, SchemasMeanWhatTheChecksExpect) {
  if (!have_ajv()) GTEST_SKIP() << "tests/ajv is not installed (scripts/install-deps)";
  ChatQuestion judge;
  judge.target = "data:image/jpeg;base64,VA==";
  judge.labels = {label("id-a", "插画"), label("id-c", "Logo")};
  const auto d = [](std::string name, json match) {
    return json{{"name", std::move(name)}, {"evidence", "e"}, {"match", std::move(match)}};
  };
  // The three rows without a note fail for one reason each: three decisions for two labels, a
  // string where `match` must be boolean, and a member beside `decisions`. The swapped order that
  // fails here is accepted by `read_chat_answer`.
  const json judge_answers = json::array({
      json{{"decisions", json::array({d("插画", true), d("Logo", false)})}},  // valid
      json{{"decisions", json::array({d("Logo", true), d("插画", false)})}},  // order is fixed
      json{{"decisions", json::array({d("插画", true)})}},                    // minItems
      json{{"decisions", json::array({d("插画", true), d("Logo", false), d("Logo", false)})}},
      json{{"decisions", json::array({d("插画", "yes"), d("Logo", false)})}},
      json{{"decisions", json::array({d("插画", true), d("Logo", false)})}, {"x", 1}},
  });
  EXPECT_EQ(
      ajv(chat_request_body(judge), judge_answers),
      (std::vector<std::string>{"valid", "invalid", "invalid", "invalid", "invalid", "invalid"}));
  ChatQuestion propose = judge;
  propose.propose = true;
  // The schema is tighter than the reader: four tags pass and five fail here, while
  // `read_chat_answer` takes up to six. An added `matches` is refused here too, though the reader
  // tolerates it.
  const json propose_answers = json::array({
      json{{"description", "图"}, {"tags", json::array()}},
      json{{"description", "图"}, {"tags", json::array({"a", "b", "c", "d"})}},
      json{{"description", "图"}, {"tags", json::array({"a", "b", "c", "d", "e"})}},
      json{{"description", "图"}},
      json{{"description", "图"}, {"tags", json::array()}, {"matches", json::array()}},
  });
  EXPECT_EQ(ajv(chat_request_body(propose), propose_answers),
            (std::vector<std::string>{"valid", "valid", "invalid", "invalid", "invalid"}));
}

}  // namespace
}  // namespace qv::core::local_classification
