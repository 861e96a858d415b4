/*
 * Tests the rules for the JSON result file of a card request, first on parsed values and then on
 * files. is_valid_card_result takes a parsed value and the request id it must carry.
 * read_card_result finds the file by that id and tells apart a missing file, an oversized one,
 * broken JSON and JSON that breaks the rules. Both tests write ID in their bodies and let with_id
 * fill in the real id.
 */
#include "core/local_agents/virid_od/card_result.h"

#include <gtest/gtest.h>

#include "tests/common/error_text.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
using test::error_text;

using testing::kId;

// Replaces the first "ID" in the body. The search is case-sensitive, so the key requestId is not
// hit, and a body without the mark comes back unchanged.
std::string with_id(std::string body) {
  auto at = body.find("ID");
  if (at != std::string::npos) body.replace(at, 2, kId);
  return body;
}

TEST(CardResultFile, EveryRuleOfTheFile) {
  std::string digest64(64, 'a');
  // A name of 240 characters is accepted, and the case that adds one more n is refused.
  std::string name240(240, 'n');
  std::string text16000(16000, 'x');
  // The 8000 emoji take 32,000 bytes but 16,000 UTF-16 units, which just fits. One more makes
  // 16,002 and is refused, so the text limit counts units and not bytes.
  std::string astral8000;
  for (int i = 0; i < 8000; ++i) astral8000 += "\xf0\x9f\x98\x80";  // 2 units each
  // Version 1 needs a text, images or both, or else an error alone; unknown keys are allowed. A
  // key that is present with null is refused, even beside a good text. Version 2 also checks phase
  // and revision, wants a 64-character digest in its commit cases and takes no images, but an
  // error passes there with an unknown phase and no revision.
  struct Case {
    std::string body;
    bool valid;
  } cases[] = {
      {R"({"schemaVersion":1,"requestId":"ID","text":"hi"})", true},
      {R"({"schemaVersion":1,"requestId":"ID","text":"hi","images":["a.png"]})", true},
      {R"({"schemaVersion":1,"requestId":"ID","images":["a.png","b.jpg"]})", true},
      {R"({"schemaVersion":1,"requestId":"ID","error":"失败"})", true},
      {R"({"schemaVersion":1,"requestId":"ID","text":"hi","other":1})", true},
      {R"({"schemaVersion":1,"requestId":"ID","images":[]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":null,"text":"x"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":"a.png"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":["a/b.png"]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":["a\\b.png"]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":["c:x.png"]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":[".."]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":["a\u0085.png"]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":[")" + name240 + R"("]})", true},
      {R"({"schemaVersion":1,"requestId":"ID","images":[")" + name240 + R"(n"]})", false},
      {R"({"schemaVersion":1,"requestId":"ID","text":")" + text16000 + R"("})", true},
      {R"({"schemaVersion":1,"requestId":"ID","text":")" + text16000 + R"(x"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","text":")" + astral8000 + R"("})", true},
      {R"({"schemaVersion":1,"requestId":"ID","text":")" + astral8000 + "\xf0\x9f\x98\x80" +
           R"("})",
       false},
      {R"({"schemaVersion":1,"requestId":"ID","text":"   "})", false},
      {R"({"schemaVersion":1,"requestId":"ID","text":"\u3000"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","error":")" + std::string(2001, 'e') + R"("})",
       false},
      {R"({"schemaVersion":1,"requestId":"ID","text":"a","error":"b"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","images":["a.png"],"error":"b"})", false},
      {R"({"schemaVersion":1,"requestId":"ID"})", false},
      {R"({"schemaVersion":1,"requestId":"ID","text":5})", false},
      {R"({"schemaVersion":1,"requestId":"ID","text":"a","error":null})", false},
      {R"({"schemaVersion":3,"requestId":"ID","text":"a"})", false},
      {R"({"schemaVersion":1.0,"requestId":"ID","text":"a"})", false},
      {R"({"schemaVersion":1,"requestId":"1734300000000-0f8fad5b-d9cb-469f-a165-70867728950f","text":"a"})",
       false},
      {R"([1])", false},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"proposal","revision":1,"text":"{}"})", true},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"commit","revision":3,"text":"{}","digest":")" +
           digest64 + R"("})",
       true},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"commit","revision":3,"text":"{}","digest":")" +
           digest64.substr(1) + R"("})",
       false},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"proposal","revision":4,"text":"{}"})",
       false},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"draft","revision":1,"text":"{}"})", false},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"proposal","revision":1,"text":"{}","images":["a.png"]})",
       false},
      {R"({"schemaVersion":2,"requestId":"ID","phase":"whatever","error":"原因"})", true},
  };
  for (const auto& c : cases) {
    auto v = nlohmann::json::parse(with_id(c.body));
    // The message shows 160 bytes of the body, because some bodies run to tens of thousands.
    EXPECT_EQ(is_valid_card_result(v, kId), c.valid) << c.body.substr(0, 160);
  }
}

TEST(CardResultFile, ReadingTheFile) {
  test::ScratchDir card;
  auto file = card / "results" / (std::string(kId) + ".json");
  // The outer result carries a read error and the inner optional tells whether there is a file, so
  // a result that is not there yet is no failure.
  auto read = [&] { return read_card_result(card.path(), kId); };
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // no file yet

  test::write_file(file, with_id(R"({"schemaVersion":1,"requestId":"ID","text":"好","x":[1]})"));
  r = read();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)["x"][0], 1);  // handed on whole

  // The object itself is valid; the stray x after it must make the whole file fail as JSON.
  test::write_file(file, with_id(R"({"schemaVersion":1,"requestId":"ID","text":"a"} x)"));
  EXPECT_EQ(error_text(read()).rfind("json: ", 0), 0u);
  // Well-formed JSON with neither text, images nor error, so it gets the rule text and no json:
  // prefix.
  test::write_file(file, with_id(R"({"schemaVersion":1,"requestId":"ID"})"));
  EXPECT_EQ(error_text(read()), "Virid OD 结果标识或文本格式无效");
  std::string big = with_id(R"({"schemaVersion":1,"requestId":"ID","text":"a"})");
  // Pads with spaces to exactly 128,000 bytes. Trailing spaces are legal JSON, so the one extra
  // space further down can fail on size alone.
  big += std::string(128000 - big.size(), ' ');
  test::write_file(file, big);
  EXPECT_TRUE(read());
  test::write_file(file, big + " ");
  EXPECT_EQ(error_text(read()), "Virid OD 返回文件过大");
  // The id becomes part of the file name, so one that could climb out of the folder is refused for
  // its form.
  EXPECT_EQ(error_text(read_card_result(card.path(), "../x")), "Virid OD 工作流请求标识无效");
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
