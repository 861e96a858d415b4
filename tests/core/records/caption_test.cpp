/*
 * Checks how caption text becomes titled sections, how those are stored as a JSON payload, and how
 * stored payloads are read and edited. Parsing splits the text into sections; finishing drops
 * those with empty bodies, maps titles to dimensions and sets the parse status. The payload
 * builder then writes the result as one document, which the extras reader takes apart again.
 * Editing works on a stored caption row: it replaces the sections and rebuilds everything derived
 * from them, but keeps the instruction and session. The parsing and reading tests need no
 * database, while the editing tests use a temporary library.
 */
#include "core/records/caption.h"

#include <gtest/gtest.h>

#include "core/assets/library_test_util.h"
#include "core/records/analyses.h"
#include "support/clock.h"
#include "support/ids.h"
#include "support/json_parse.h"

namespace qv::core::records {
namespace {

using Sections = std::vector<std::pair<std::string, std::string>>;

// Leaves out the ids, which parsing generates afresh, so that sections can be compared with fixed
// tables.
Sections titles_and_bodies(const CaptionPayload& p) {
  Sections out;
  for (const auto& s : p.sections) out.emplace_back(s.title, s.body);
  return out;
}

TEST(CaptionParse, TableOfTexts) {
  // The status follows from the dimensions found, not from the number of sections: none gives
  // "raw_fallback", some "partial", all five "structured". A line is split at its first colon, so
  // "画幅: 16:9" has the body "16:9". A label of 17 characters, such as "abcdefghijklmnopq", is too
  // long for a heading, and its line joins the body of the section above.
  struct Case {
    const char* name;
    std::string text;
    Sections sections;
    std::string status;
  } cases[] = {
      {"empty", "", {}, "raw_fallback"},
      {"no heading", "just a description\nof a picture", {}, "raw_fallback"},
      {"hash headings, lines before dropped",
       "intro line\n# 构图\n居中\n第二行\n\n## 光影\r\n侧光\n",
       {{"构图", "居中\n第二行"}, {"光影", "侧光"}},
       "partial"},
      {"numbered hash heading is a body line",
       "# 构图\n居中\n## 1. 构图\n",
       {{"构图", "居中\n## 1. 构图"}},
       "partial"},
      {"bold headings with colon, ascii colon and dash",
       "**光影**：柔和\n**色调**: 暖色\n**氛围** — 安静",
       {{"光影", "柔和"}, {"色调", "暖色"}, {"氛围", "安静"}},
       "partial"},
      {"list markers and numbers",
       "- 色调：暖\n\u2022 构图：居中\n3) 动作：奔跑\n2、氛围：静\n+ 光线：逆光",
       {{"色调", "暖"}, {"构图", "居中"}, {"动作", "奔跑"}, {"氛围", "静"}, {"光线", "逆光"}},
       "structured"},
      {"ascii ratio colon and fullwidth colon first",
       "画幅: 16:9\n比例：16:9",
       {{"画幅", "16:9"}, {"比例", "16:9"}},
       "partial"},
      {"long colon line is a body line",
       "# 构图\n这是一个非常非常长的标签它超过了三十个字符的限制因此不是标题：内容",
       {{"构图", "这是一个非常非常长的标签它超过了三十个字符的限制因此不是标题：内容"}},
       "partial"},
      {"label normalising beyond 16 chars is a body line",
       "# 构图\nabcdefghijklmnopq: x",
       {{"构图", "abcdefghijklmnopq: x"}},
       "partial"},
      {"two headings in a row drop the first",
       "# 光影\n# 构图\n居中",
       {{"构图", "居中"}},
       "partial"},
      {"fences skipped, inside parsed", "```\n# 构图\n居中\n```", {{"构图", "居中"}}, "partial"},
      {"backticked and starred titles cleaned",
       "## **`Mood`**\n calm ",
       {{"Mood", "calm"}},
       "partial"},
  };
  // Section ids are stored with the caption, so they carry the time of the clock handed in.
  const SettableClock clock{1'000'000'000};
  for (const auto& c : cases) {
    // One clock serves all cases, so every section id must carry the same time.
    const CaptionPayload p = parse_caption_sections(c.text, clock);
    EXPECT_EQ(titles_and_bodies(p), c.sections) << c.name;
    EXPECT_EQ(p.parse_status, c.status) << c.name;
    for (const auto& s : p.sections) {
      EXPECT_TRUE(s.id && ids::is_ulid(*s.id)) << c.name;
      // The clock is set in seconds and the id holds milliseconds, hence the three extra zeros.
      // The guard is needed because a failed EXPECT does not stop the test, and an empty id must
      // not be dereferenced.
      if (s.id) EXPECT_EQ(ids::ulid_time_ms(*s.id), 1'000'000'000'000u) << c.name;
    }
  }
}

TEST(CaptionFinish, DimensionsFromTitles) {
  // A title may have up to eight characters besides its keyword. "lighting12345678" has exactly
  // eight and matches, "lightingabcdefghi" has nine and does not; "光影" with eight or nine more
  // behaves the same way. When a title holds several keywords it still gets one dimension, so
  // "构图光影" is composition only.
  struct Case {
    const char* title;
    const char* dimension;  // "" for none
  } cases[] = {
      {"构图", "composition"},
      {"构图 / Ratio", "composition"},
      {"【构图】", "composition"},
      {"Composition", ""},
      {"Palette", ""},
      {"Action", ""},
      {"Mood", "mood"},
      {"Lighting", "light"},
      {"LIGHTING", "light"},
      {"lighting12345678", "light"},
      {"lightingabcdefghi", ""},
      {"光影与色彩氛围", "light"},
      {"光影一二三四五六七八", "light"},
      {"光影一二三四五六七八九", ""},
      {"构图光影", "composition"},
  };
  for (const auto& c : cases) {
    const auto p = finish_caption_sections({{c.title, "body", std::nullopt}});
    // Tests the first character, so the empty string selects the branch that expects no dimension.
    if (*c.dimension) {
      EXPECT_EQ(p.dimensions, (std::map<std::string, std::string>{{c.dimension, "body"}}))
          << c.title;
    } else {
      EXPECT_TRUE(p.dimensions.empty()) << c.title;
    }
  }

  // First section of a dimension wins; later ones stay listed; empty bodies go, blank stay.
  const auto p = finish_caption_sections({{"光线", "a", std::nullopt},
                                          {"光线", "b", std::nullopt},
                                          {"构图", "", std::nullopt},
                                          {"其他", " ", std::nullopt}});
  EXPECT_EQ(p.dimensions, (std::map<std::string, std::string>{{"light", "a"}}));
  // Four sections went in and only the one with the empty body is gone. The second "光线" is still
  // listed although it did not reach the dimensions.
  EXPECT_EQ(p.sections.size(), 3u);
  EXPECT_EQ(p.parse_status, "partial");

  // One title for each of the five dimensions is what it takes to reach "structured". The single
  // unknown title after it maps to none and gives "raw_fallback".
  const auto all = finish_caption_sections({{"构图", "1", {}},
                                            {"光影", "2", {}},
                                            {"色彩", "3", {}},
                                            {"姿态", "4", {}},
                                            {"情绪", "5", {}}});
  EXPECT_EQ(all.parse_status, "structured");
  EXPECT_EQ(finish_caption_sections({{"x", "y", {}}}).parse_status, "raw_fallback");
}

TEST(CaptionPayloadDocument, BuildWritesSortedCompactKeys) {
  CaptionPayload p = finish_caption_sections({{"构图", "居中", "S1"}, {"说明", "x", std::nullopt}});
  // The two missing values are written differently: an absent session becomes an explicit null,
  // while a section without an id has no "id" key at all.
  const std::string doc = build_caption_payload("txt", "describe", std::nullopt, "codex", p);
  EXPECT_EQ(doc,
            R"({"dimensions":{"composition":"居中"},"instruction":"describe",)"
            R"("parse_status":"partial","provider":"codex","schema_version":1,)"
            R"("sections":[{"body":"居中","id":"S1","title":"构图"},{"body":"x","title":"说明"}],)"
            R"("session_id":null,"text":"txt"})");
  // Serialised on their own, sections keep title before body, unlike the sorted keys in the full
  // document above.
  EXPECT_EQ(serialize_caption_sections({{"a", "b", std::nullopt}}).dump(),
            R"([{"title":"a","body":"b"}])");
  EXPECT_EQ(render_caption_text({{"构图", "居中", {}}, {"光影", "柔和", {}}}),
            "- **构图**：居中\n- **光影**：柔和");
  EXPECT_EQ(render_caption_text({}), "");
}

TEST(CaptionExtrasReader, TolerantReading) {
  // Reading is all or nothing for malformed payloads: one section without a body, a repeated key
  // or a dimension that is not text also discards a valid parse status. Empty containers are not
  // malformed. They read as absent, and the status beside them is kept. Unknown members are
  // ignored, and a section may also be an array in the order title, body, id.
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    bool sections, dimensions;
    std::optional<std::string> status;
  } cases[] = {
      {"none", std::nullopt, false, false, std::nullopt},
      {"not json", "{oops", false, false, std::nullopt},
      {"empty containers", R"({"sections":[],"dimensions":{},"parse_status":"partial"})", false,
       false, "partial"},
      {"full with unknown member",
       R"({"x":1,"sections":[{"title":"a","body":"b","id":null}],"dimensions":{"mood":"m"},"parse_status":"partial"})",
       true, true, "partial"},
      {"array section form", R"({"sections":[["a","b"],["c","d","id"]]})", true, false,
       std::nullopt},
      {"section without body", R"({"sections":[{"title":"a"}],"parse_status":"partial"})", false,
       false, std::nullopt},
      {"sections twice", R"({"sections":[],"sections":[],"parse_status":"partial"})", false, false,
       std::nullopt},
      {"dimension not text", R"({"dimensions":{"mood":1},"parse_status":"p"})", false, false,
       std::nullopt},
      {"trailing text", R"({"parse_status":"p"} x)", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = read_caption_extras(c.payload);
    EXPECT_EQ(e.sections.has_value(), c.sections) << c.name;
    EXPECT_EQ(e.dimensions.has_value(), c.dimensions) << c.name;
    EXPECT_EQ(e.parse_status, c.status) << c.name;
  }
}

TEST(CaptionExtrasReader, AnnotationSection) {
  // Shapes that are not objects, or whose token is missing or not text, are skipped one by one.
  // The two texts left are joined with a full-width semicolon, and the given id is passed through
  // unchanged.
  auto s = annotation_shapes_text(
      R"({"shapes":[{"token":"猫"},{"token":3},5,{"token":"狗"},{"x":1}]})", "anno:1");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (assets::CaptionSection{"标注", "猫；狗", "anno:1"}));
  EXPECT_EQ(annotation_shapes_text(R"({"shapes":[{"token":"one"}]})", "i")->body, "one");
  // "shapes" has to be an array. A lone object is refused even though its token is text.
  EXPECT_FALSE(annotation_shapes_text(R"({"shapes":{"token":"x"}})", "i"));
  EXPECT_FALSE(annotation_shapes_text(R"({"shapes":[{"token":1}]})", "i"));
  EXPECT_FALSE(annotation_shapes_text("not json", "i"));
  EXPECT_FALSE(section_as_list(std::nullopt));
  EXPECT_EQ(section_as_list(assets::CaptionSection{"a", "b", {}})->size(), 1u);
}

TEST(CaptionEdit, RewritesSectionsKeepingIdsByTitle) {
  qv::test::TestLibrary lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), assets::testing::make_asset("A1", "a")));
  // These ids are what the edit below has to find again by section title.
  const CaptionPayload original =
      finish_caption_sections({{"构图", "居中", "ID-C"}, {"光影", "柔和", "ID-L"}});
  const std::string payload = build_caption_payload("orig", "ins", "sess", "codex", original);
  ASSERT_TRUE(insert_analysis(lib.db(), {"CAP1", "A1", "caption", payload, "codex", {}}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"NAME1", "A1", "autoname", "{}", {}, {}}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"BAD1", "A1", "caption", "[1]", {}, {}}));

  // The new sections cover each way an id is settled. Both "构图" entries come without one and take
  // "ID-C" from the stored section of that title, "新" keeps the id it brings, and "色调" is dropped
  // because its body is empty.
  auto asset_id = update_caption_sections_blocking(lib.db(), "CAP1",
                                                   {{"构图", "左侧", std::nullopt},
                                                    {"构图", "右侧", std::nullopt},
                                                    {"新", "x", "KEEP"},
                                                    {"色调", "", std::nullopt}});
  ASSERT_TRUE(asset_id) << format_app_error(asset_id.error());
  EXPECT_EQ(*asset_id, "A1");

  auto conn = lib.db().lock();
  const auto stored =
      *conn.query_value<std::string>("SELECT payload FROM analyses WHERE id='CAP1'");
  const auto doc = *json::parse_json(stored);
  EXPECT_EQ(doc["sections"][0]["id"], "ID-C");
  EXPECT_EQ(doc["sections"][1]["id"], "ID-C");
  EXPECT_EQ(doc["sections"][2]["id"], "KEEP");
  EXPECT_EQ(doc["sections"].size(), 3u);
  // The first "构图" section supplies the dimension. The old light entry is gone because its section
  // is not in the new list, so dimensions are rebuilt and not merged.
  EXPECT_EQ(doc["dimensions"], nlohmann::json({{"composition", "左侧"}}));
  EXPECT_EQ(doc["parse_status"], "partial");
  // The text is rendered again from the new sections and replaces "orig", which keeps it in step
  // with them.
  EXPECT_EQ(doc["text"], "- **构图**：左侧\n- **构图**：右侧\n- **新**：x");
  EXPECT_EQ(doc["instruction"], "ins");
  EXPECT_EQ(doc["session_id"], "sess");
  EXPECT_EQ(doc["schema_version"], 1);
}

TEST(CaptionEdit, Refusals) {
  qv::test::TestLibrary lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), assets::testing::make_asset("A1", "a")));
  ASSERT_TRUE(insert_analysis(lib.db(), {"NAME1", "A1", "autoname", "{}", {}, {}}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"BAD1", "A1", "caption", "[1]", {}, {}}));
  // The three refusals are told apart by message: no such row, a row of another kind, and a
  // caption whose payload is valid JSON but not an object.
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {{"missing", "反推结果不存在"},
               {"NAME1", "仅反推（caption）结果支持编辑维度"},
               {"BAD1", "原反推结果无法解析，编辑失败"}};
  for (const auto& c : cases) {
    auto r = update_caption_sections_blocking(lib.db(), c.id, {{"a", "b", {}}});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(format_app_error(r.error()), c.error);
  }
  // Both payloads are still exactly as inserted, so a refused edit writes nothing.
  EXPECT_EQ(lib.count("SELECT count(*) FROM analyses WHERE payload IN ('{}','[1]')"), 2);
}

}  // namespace
}  // namespace qv::core::records
