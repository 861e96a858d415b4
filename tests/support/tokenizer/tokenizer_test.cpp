/*
 * Checks that a tokenizer loaded from tokenizer.json text yields the right ids, and that
 * unsupported files are refused at load. One test compares 500 generated texts with the ids
 * SentencePiece gives and is skipped where that is not installed. The others start from a small
 * hand-written file whose scores can be added up by hand; each case edits its own fresh copy, so
 * no change reaches the next case.
 */
#include "support/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "fakes/onnxruntime/tokenizer_fixture.h"

namespace qv::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(TokenizerOracle, AgreesWithSpmEncodeOnMixedTexts) {
  if (!test::have_sentencepiece()) GTEST_SKIP() << "sentencepiece is not installed";
  test::ScratchDir dir;
  ASSERT_TRUE(test::make_spm_tokenizer(dir.path()));
  auto tok = Tokenizer::from_json(test::read_file(dir / "tokenizer.json"));
  ASSERT_TRUE(tok) << tok.error();

  const auto texts = test::mixed_texts(dir.path(), 500, 11);
  ASSERT_EQ(texts.size(), 500u);
  const auto oracle = test::spm_encode_ids(dir.path(), texts);
  // The loop below indexes both lists with one counter, so a short answer from the oracle has to
  // stop the test here.
  ASSERT_EQ(oracle.size(), texts.size());
  int differ = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ids = tok->encode(texts[i], false);
    ASSERT_TRUE(ids) << ids.error();
    // The counter moves only on a mismatch, because && skips it otherwise. The first five
    // differing texts are printed, and the check after the loop reports the total.
    if (*ids != oracle[i] && ++differ <= 5) ADD_FAILURE() << "text: " << texts[i];
  }
  EXPECT_EQ(differ, 0);

  // With special tokens the template wraps the same ids; the empty text is just the two.
  auto wrapped = tok->encode(texts[0], true);
  ASSERT_TRUE(wrapped);
  Ids expect = {1};
  expect.insert(expect.end(), oracle[0].begin(), oracle[0].end());
  expect.push_back(2);
  EXPECT_EQ(*wrapped, expect);
  EXPECT_EQ(tok->encode("", true).value(), (Ids{1, 2}));
  EXPECT_EQ(tok->encode("", false).value(), Ids{});
}

// A small hand-made file: pieces ▁ (id 3), ▁a (4), a (5), b (6), ab (7), c (8), <0x63> (9).
nlohmann::json small_file() {
  return nlohmann::json::parse(R"({
    "added_tokens": [
      {"id": 0, "content": "<unk>", "special": true},
      {"id": 1, "content": "<s>", "special": true},
      {"id": 2, "content": "</s>", "special": true},
      {"id": 10, "content": "<mask>", "special": true, "lstrip": true}
    ],
    "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "NFKC"}, {"type": "Replace", "pattern": {"String": "x"}, "content": "a"}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always",
                      "split": true},
    "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 1]},
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false, "vocab": [
      ["<unk>", 0], ["<s>", 0], ["</s>", 0], ["▁", -2], ["▁a", -1], ["a", -2], ["b", -2],
      ["ab", -0.5], ["c", -9], ["<0x63>", -1]]}
  })");
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
// failed load or encode is reported and gives an empty list, so the caller goes on with its
// remaining cases.
Ids encode(const nlohmann::json& file, std::string_view text, bool specials = true) {
  auto tok = Tokenizer::from_json(file.dump());
  EXPECT_TRUE(tok) << tok.error();
  if (!tok) return {};
  auto ids = tok->encode(text, specials);
  EXPECT_TRUE(ids) << ids.error();
  return ids.value_or(Ids{});
}

TEST(TokenizerFile, PipelineCases) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    std::string text;
    Ids ids;
  };
  // With "▁" prepended, "ab" can split as ▁ + ab (-2 - 0.5 = -2.5) or ▁a + b (-1 - 2 = -3), so ids
  // 3, 7 win, and the post-processor puts 1 and 2 around them. In "a zz" the second word is "▁zz":
  // the piece ▁, then both unknown letters as a single 0.
  const std::vector<Case> cases = {
      {"Viterbi prefers the best total score", {}, "ab", {1, 3, 7, 2}},
      {"words split at the replacement", {}, "a ab", {1, 4, 3, 7, 2}},
      {"NFKC then Replace", {}, "ｘｂ", {1, 3, 7, 2}},
      {"unknown runs fuse into one unk", {}, "a zz", {1, 4, 3, 0, 2}},
      {"added token with lstrip eats the space", {}, "a <mask>b", {1, 4, 10, 3, 6, 2}},
      {"special token in the text", {}, "<s>a", {1, 1, 4, 2}},
      {"never prepends",
       [](auto& j) { j["pre_tokenizer"]["prepend_scheme"] = "never"; },
       "ab",
       {1, 7, 2}},
      {"byte fallback",
       [](auto& j) {
         j["model"]["byte_fallback"] = true;
         // Replaces the piece "c" in place, so "c" is no longer in the vocabulary while <0x63>
         // keeps id 9. The letter c is byte 0x63, which makes that piece its fallback.
         j["model"]["vocab"][8] = {"cc", -1};
       },
       "c",
       {1, 3, 9, 2}},
      {"template processing",
       [](auto& j) {
         // "</s>" lists two ids here, so one special token in the template must add both of them
         // to the end.
         j["post_processor"] = nlohmann::json::parse(R"({"type": "TemplateProcessing",
           "single": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}},
                      {"SpecialToken": {"id": "</s>"}}],
           "special_tokens": {"<s>": {"ids": [1]}, "</s>": {"ids": [2, 2]}}})");
       },
       "a",
       {1, 4, 2, 2}},
      {"truncation keeps room for the specials",
       [](auto& j) {
         // The limit counts the specials: 4 less the two of them leaves room for two of the four
         // "▁a" pieces.
         j["truncation"] = {{"max_length", 4}, {"direction", "Right"}};
       },
       "a a a a",
       {1, 4, 4, 2}},
      {"left truncation keeps the end",
       [](auto& j) {
         // One place is left beside the specials, and of the pieces 4, 3, 7 the last one stays.
         j["truncation"] = {{"max_length", 3}, {"direction", "Left"}};
       },
       "a ab",
       {1, 7, 2}},
      {"fixed padding",
       [](auto& j) {
         // The pads follow the closing special: 1, 4, 2 is three ids long, so three pads fill it
         // up to 6.
         j["padding"] = {{"strategy", {{"Fixed", 6}}}, {"pad_id", 5}};
       },
       "a",
       {1, 4, 2, 5, 5, 5}},
      {"padding to a multiple, on the left",
       [](auto& j) {
         // A single text is its own longest, so its three ids are only rounded up to 4, with one
         // pad in front.
         j["padding"] = {{"strategy", "BatchLongest"},
                         {"pad_to_multiple_of", 4},
                         {"direction", "Left"},
                         {"pad_id", 9}};
       },
       "a",
       {9, 1, 4, 2}},
      {"no post-processor", [](auto& j) { j["post_processor"] = nullptr; }, "a", {4}},
  };
  for (const Case& c : cases) {
    auto file = small_file();
    // Cases written with {} hold an empty std::function, and calling one would throw.
    if (c.edit) c.edit(file);
    EXPECT_EQ(encode(file, c.text), c.ids) << c.what;
  }
  EXPECT_EQ(encode(small_file(), "ab", false), (Ids{3, 7}));
}

TEST(TokenizerFile, RefusesWhatItCannotEncode) {
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    std::string names;
  };
  // Each edit breaks one part of a file that otherwise loads, and the second member is text the
  // error must contain, so a refusal for some other reason fails the case.
  const std::vector<Case> cases = {
      {[](auto& j) { j["model"]["type"] = "BPE"; }, "BPE"},
      {[](auto& j) { j["pre_tokenizer"]["type"] = "ByteLevel"; }, "ByteLevel"},
      {[](auto& j) { j["normalizer"]["normalizers"][0]["type"] = "Lowercase"; }, "Lowercase"},
      {[](auto& j) { j["post_processor"]["type"] = "BertProcessing"; }, "BertProcessing"},
      {[](auto& j) {
         j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}};
       },
       "precompiled_charsmap"},
      {[](auto& j) { j["model"]["unk_id"] = 99; }, "unk_id"},
      {[](auto& j) {
         // The score is a string where a number belongs.
         j["model"]["vocab"][3] = {"▁", "high"};
       },
       "词表"},
  };
  for (const Case& c : cases) {
    auto file = small_file();
    c.edit(file);
    auto tok = Tokenizer::from_json(file.dump());
    ASSERT_FALSE(tok) << c.names;
    EXPECT_NE(tok.error().find(c.names), std::string::npos) << tok.error();
  }
  auto not_json = Tokenizer::from_json("{not json");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

}  // namespace
}  // namespace qv::tokenizer
