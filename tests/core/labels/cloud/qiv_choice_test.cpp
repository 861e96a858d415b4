// The judge's wire form and the strict reading of its answer, without a transport.
#include "core/labels/cloud/qiv_choice.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/base64.h"

namespace qv::core::labels::cloud {
namespace {

using ojson = nlohmann::ordered_json;

// {"type":"choice","confidence":c,"probabilities":{...},"choice":k} for n labels.
ojson answer(const std::vector<double>& p, const std::string& choice, double confidence = 0.9) {
  // The last entry of p is the probability of no_match and those before it belong to label_0,
  // label_1 and so on, so p must not be empty. Nothing is checked here, which lets the tests build
  // answers with bad sums or choices.
  ojson probabilities = ojson::object();
  // Written as i + 1 < size to leave out the last entry without subtracting from an unsigned size.
  // With p = {1.0} the loop does not run and only no_match is written.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) probabilities["label_" + std::to_string(i)] = p[i];
  probabilities["no_match"] = p.back();
  return {{"type", "choice"},
          {"confidence", confidence},
          {"probabilities", probabilities},
          {"choice", choice}};
}

TEST(QivJudgeRequest, KeysImagesAndTextsAreExact) {
  std::vector<JudgedLabel> labels;
  // Eleven labels are the fewest that produce label_10, the key whose place shows whether the
  // order is by bytes or by number.
  for (int i = 0; i < 11; ++i) {
    labels.push_back({"标签" + std::to_string(i), i == 0 ? "" : "说明", {}});
  }
  labels[0].examples = {{"pos-a", true}, {"pos-b", true}, {"neg", false}};
  labels[10].examples = {{"pos-a", true}};  // the same picture serves two labels
  const auto built = build_qiv_judge_request("target", labels);
  // One target, three examples of label 0 and one of label 10 make five images; the shared "pos-a"
  // is not merged.
  ASSERT_EQ(built.images.size(), 5u);
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> keys;
  for (std::size_t i = 0; i < built.images.size(); ++i) {
    EXPECT_EQ(built.images[i].part, "image" + std::to_string(i));
    EXPECT_TRUE(std::regex_match(built.images[i].key, uuid)) << built.images[i].key;
    keys.insert(built.images[i].key);
  }
  EXPECT_EQ(keys.size(), 5u) << "an example used twice gets two keys";
  // The target comes first and the examples follow in label order, so images 1 to 3 belong to
  // label_0 and image 4 to label_10. The key checks further down rely on these positions.
  EXPECT_EQ(built.images[0].jpeg, "target");
  EXPECT_EQ(built.images[4].jpeg, "pos-a");

  const std::string body = qiv_judge_body(built, true, "01JABCDEFGHJKMNPQRSTVWXYZ0");
  const auto parsed = ojson::parse(body);  // keeps the order the body was written in
  std::vector<std::string> top;
  for (const auto& [k, v] : parsed.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"action", "allow_discovery", "idempotency_key", "images",
                                           "matching_version", "request"}));
  EXPECT_EQ(parsed["matching_version"], 8);
  // The body carries the images as a list in the same order as built.images, so a position in one
  // is valid in the other.
  EXPECT_EQ(parsed["images"][0], b64::encode(std::string_view("target")));
  EXPECT_EQ(parsed["images"][4], "cG9zLWE=") << "padded standard Base64";

  const auto& question = parsed["request"]["questions"]["labels"];
  std::vector<std::string> criteria;
  for (const auto& [k, v] : question["criteria"].items()) criteria.push_back(k);
  // Eleven labels plus no_match. In byte order no_match stays at the end, because "n" sorts after
  // "l".
  ASSERT_EQ(criteria.size(), 12u);
  EXPECT_EQ(criteria[1], "label_1");
  EXPECT_EQ(criteria[2], "label_10") << "byte order: label_10 before label_2";
  EXPECT_EQ(criteria[3], "label_2");
  EXPECT_EQ(criteria.back(), "no_match");
  EXPECT_EQ(question["instructions"]["question"], kQivQuestion);
  EXPECT_EQ(question["instructions"]["rule"], kQivRule);
  EXPECT_EQ(
      question["criteria"]["no_match"].dump(),
      R"({"description":"没有候选标签符合目标图片的可见内容和各自说明时选择此项，不勉强匹配。","name":"无明显匹配项"})");
  const auto& first = question["criteria"]["label_0"];
  // Criteria name their examples by image key, never by content. Positive and negative examples go
  // into separate lists, each in the order given.
  EXPECT_EQ(first["positive_examples"], (ojson{built.images[1].key, built.images[2].key}));
  EXPECT_EQ(first["negative_examples"], ojson{built.images[3].key});
  // A label without examples still gets the list, empty, rather than lacking the key.
  EXPECT_EQ(question["criteria"]["label_5"]["positive_examples"], ojson::array());
  EXPECT_EQ(parsed["request"]["state"]["target"], built.images[0].key);
  EXPECT_EQ(parsed["request"]["model"], "qiv-latest");
  // The assets entry ties the key used in the criteria to the part name of the image, here the
  // negative example at position 3.
  EXPECT_EQ(parsed["request"]["assets"][built.images[3].key].dump(),
            R"({"part":"image3","type":"image"})");
  // These are two different texts for no_match and must not be merged; qiv_candidates below
  // reports kNoMatchDescription.
  EXPECT_NE(kNoMatchCriterion, kNoMatchDescription);
}

TEST(QivJudgeRequest, NoLabelOffersOnlyNoMatch) {
  // An empty vocabulary is still a valid request: the target is the only image and no_match the
  // only criterion.
  const auto built = build_qiv_judge_request("t", {});
  EXPECT_EQ(built.images.size(), 1u);
  EXPECT_EQ(built.request["questions"]["labels"]["criteria"].size(), 1u);
  EXPECT_EQ(built.request["assets"].size(), 1u);
}

TEST(QivChoiceValidation, NineChecksInOrder) {
  struct Case {
    const char* name;
    // An empty optional stands for a reply with no answer at all and is passed to the check as a
    // null pointer.
    std::optional<ojson> answer;
    // The number of labels without no_match, so a full answer has n + 1 probabilities.
    std::size_t n;
    std::string error;  // empty: valid
  };
  // Both helpers take the answer by value and change their copy, so "good" stays intact from one
  // row to the next.
  auto with = [](ojson a, const char* key, ojson v) {
    a[key] = std::move(v);
    return a;
  };
  auto without = [](ojson a, const char* key) {
    a.erase(key);
    return a;
  };
  const ojson good = answer({0.7, 0.2, 0.1}, "label_0");
  ojson extra = good;
  // The extra key weighs 0.0, so the sum stays right and only the set of keys is wrong.
  extra["probabilities"]["label_9"] = 0.0;
  // One key is swapped for another, so the number of keys is still three. That gives the text for
  // an invalid probability, not the one for an incomplete set.
  ojson misspelt = answer({0.7, 0.2, 0.1}, "label_0");
  misspelt["probabilities"].erase("label_1");
  misspelt["probabilities"]["label_01"] = 0.2;
  // Rows change one thing at a time in an otherwise valid answer. The sum may range from 0.98 to
  // 1.02 with both ends included. The chosen entry may trail the highest by a rounding error: 1e-9
  // passes, 1e-5 does not.
  const std::vector<Case> cases = {
      {"valid", good, 2, ""},
      {"missing", std::nullopt, 2, "Qiv 缺少标签结果或返回类型不是 choice"},
      {"not an object", ojson::array(), 2, "Qiv 缺少标签结果或返回类型不是 choice"},
      {"other type", with(good, "type", "scale"), 2, "Qiv 缺少标签结果或返回类型不是 choice"},
      {"confidence 1", with(good, "confidence", 1), 2, ""},
      {"confidence above 1", with(good, "confidence", 1.0001), 2, "Qiv Choice 置信度无效"},
      {"confidence negative", with(good, "confidence", -0.1), 2, "Qiv Choice 置信度无效"},
      {"confidence text", with(good, "confidence", "0.5"), 2, "Qiv Choice 置信度无效"},
      {"no probabilities", without(good, "probabilities"), 2, "Qiv Choice 缺少候选概率"},
      {"extra key", extra, 2, "Qiv Choice 候选概率不完整"},
      {"misspelt key", misspelt, 2, "Qiv Choice 候选概率无效"},
      {"probability above 1", answer({1.01, 0.0, 0.0}, "label_0"), 2, "Qiv Choice 候选概率无效"},
      {"probability text",
       with(good, "probabilities", {{"label_0", "1"}, {"label_1", 0}, {"no_match", 0}}), 2,
       "Qiv Choice 候选概率无效"},
      {"sum 0.98", answer({0.5, 0.48}, "label_0"), 1, ""},
      {"sum 1.02", answer({0.52, 0.5}, "label_0"), 1, ""},
      {"sum 0.979", answer({0.5, 0.479}, "label_0"), 1, "Qiv Choice 概率总和无效"},
      {"sum 1.021", answer({0.521, 0.5}, "label_0"), 1, "Qiv Choice 概率总和无效"},
      {"no choice", without(good, "choice"), 2, "Qiv Choice 缺少选中候选"},
      {"choice number", with(good, "choice", 0), 2, "Qiv Choice 缺少选中候选"},
      {"unknown choice", with(good, "choice", "label_2"), 2, "Qiv Choice 选择了未知候选"},
      {"no_match chosen below the top", with(good, "choice", "no_match"), 2,
       "Qiv Choice 选中候选不是最高概率项"},
      {"1e-9 below the top", answer({0.5, 0.499999999, 0.000000001}, "label_1"), 2, ""},
      {"1e-5 below the top", answer({0.5, 0.49999, 0.00001}, "label_1"), 2,
       "Qiv Choice 选中候选不是最高概率项"},
      {"no_match may win", answer({0.1, 0.9}, "no_match"), 1, ""},
      {"no labels", answer({1.0}, "no_match"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text is compared in full, so a row also fails when a different check refuses the
    // answer first.
    auto result = validate_qiv_choice(c.answer ? &*c.answer : nullptr, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->probabilities.size(), c.n + 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  auto valid = validate_qiv_choice(&good, 2);
  // The probabilities come back in label order with no_match last, the layout that
  // select_qiv_labels takes.
  EXPECT_EQ(valid->probabilities, (std::vector<double>{0.7, 0.2, 0.1}));
  EXPECT_EQ(valid->confidence, 0.9);
}

TEST(QivChoiceSelection, TopThreeAtFortyTwoPercent) {
  struct Case {
    std::vector<double> p;  // labels then no_match
    std::vector<std::size_t> kept;
  };
  // The limit of 0.42 is inclusive, so 0.4199 is dropped. In the second row four labels pass it
  // and the best three stay, highest first: 0.6, 0.5, 0.45 give 1, 0, 2. Equal values keep label
  // order.
  const Case cases[] = {
      {{0.42, 0.4199, 0.1601}, {0}},
      {{0.5, 0.6, 0.45, 0.43, 0.0}, {1, 0, 2}},
      {{0.45, 0.45, 0.1, 0.0}, {0, 1}},
      {{0.1, 0.2, 0.9}, {}},  // no_match is never kept
  };
  for (const auto& c : cases) {
    // The label count is one less than the size, because the last probability belongs to no_match.
    EXPECT_EQ(select_qiv_labels(c.p, c.p.size() - 1), c.kept);
  }
}

TEST(QivCandidates, SortedByProbabilityWithAbsentLast) {
  std::vector<JudgedLabel> labels = {{"a", "da", {}}, {"b", "db", {}}, {"c", "dc", {}}};
  // Labels 0 and 2 tie at 0.2, which shows that ties keep the label order. The {1} passed below is
  // an index into labels, not into the sorted list, so the mark ends up on sorted[0].
  QivChoice choice{{0.2, 0.5, 0.2, 0.1}, 0.8};
  const auto sorted = qiv_candidates(labels, &choice, {1});
  std::vector<std::string> keys;
  for (const auto& c : sorted) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"label_1", "label_0", "label_2", "no_match"}));
  EXPECT_EQ(sorted[0].selected, true);
  EXPECT_EQ(sorted[1].selected, false);
  EXPECT_EQ(sorted[3].description, kNoMatchDescription);
  // Without a choice the candidates keep label order, no_match stays last at index 3, and the
  // probability is absent rather than zero.
  const auto unsorted = qiv_candidates(labels, nullptr, {});
  EXPECT_EQ(unsorted[0].key, "label_0");
  EXPECT_FALSE(unsorted[0].probability);
  EXPECT_FALSE(unsorted[3].selected);
}

TEST(QivRetryAfter, OnlyPlainDecimalSeconds) {
  // One leading plus is accepted; blanks, units, a minus sign and digits outside ASCII are not.
  // The largest 64-bit value is read, and one more gives no value instead of wrapping round to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"1", 1},
      {"120", 120},
      {"+7", 7},
      {"0", 0},
      {"5s", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5\t", std::nullopt},
      {"\x7f", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(read_retry_after(text), seconds) << text;

  const ojson retryable = {{"error", {{"retryable", true}}}};
  // This call sits on both upper limits: a wait of 120 seconds and a last argument of 2. The
  // refusals below go past a limit (121 or 3), or give a zero or absent wait, another status or an
  // unusable body.
  EXPECT_TRUE(qiv_retry_allowed(429, retryable, 120, 2));
  EXPECT_FALSE(qiv_retry_allowed(429, retryable, 120, 3));
  EXPECT_FALSE(qiv_retry_allowed(429, retryable, 121, 1));
  EXPECT_FALSE(qiv_retry_allowed(429, retryable, 0, 1));
  EXPECT_FALSE(qiv_retry_allowed(429, retryable, std::nullopt, 1));
  EXPECT_FALSE(qiv_retry_allowed(503, retryable, 1, 1));
  // The flag must be a JSON boolean, so the text "true" does not count, and a body that is not an
  // object is refused without an exception.
  EXPECT_FALSE(qiv_retry_allowed(429, ojson{{"error", {{"retryable", "true"}}}}, 1, 1));
  EXPECT_FALSE(qiv_retry_allowed(429, ojson::array(), 1, 1));
}

TEST(QivFailureText, ErrorMessageThenMessageThenFixed) {
  // An "error" that is plain text is passed over in favour of "message". An error object whose
  // message is not text goes straight to the fixed text, even though "message" holds a usable "y".
  const std::pair<ojson, std::string> cases[] = {
      {{{"error", {{"message", "x"}}}}, "x"},
      {{{"message", "y"}}, "y"},
      {{{"error", {{"message", 3}}}, {"message", "y"}},
       "云端分类请求失败（HTTP 500），此图未写入标签"},
      {{{"error", "plain"}, {"message", "y"}}, "y"},
      {ojson::array(), "云端分类请求失败（HTTP 500），此图未写入标签"},
      {{{"message", 1}}, "云端分类请求失败（HTTP 500），此图未写入标签"},
  };
  // The status appears only in the fixed text; a message from the body is returned unchanged.
  for (const auto& [body, text] : cases) EXPECT_EQ(qiv_failure_text(body, 500), text) << body;
}

}  // namespace
}  // namespace qv::core::labels::cloud
