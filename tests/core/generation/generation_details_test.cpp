/*
 * Checks how stored generation_meta records become a session's history: which rows count, how they
 * group into turns, and which values belong to the session and which to a turn. The fixture
 * inserts assets and their records into a test library, then reads them through
 * generation_session_details, which starts from a session id, or asset_generation_history, which
 * starts from an asset. Project and annotations folder are optional inputs that change what is
 * found. The last test holds asset_generation_history_json to the same bytes, or the same error,
 * as writing the history value.
 */
#include "core/generation/generation_details.h"

#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/scratch_dir.h"
#include "core/assets/library_test_util.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

namespace fs = std::filesystem;
using assets::testing::make_asset;
using generation::asset_generation_history;
using generation::generation_session_details;
using generation::GenerationSessionDetails;
using nlohmann::json;
using qv::test::GenerationMeta;
using qv::test::TestLibrary;
using Paths = std::vector<std::string>;

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// Has to match the store path make_asset gives an asset with this id, because references are
// looked up by that path and turn images are compared with it.
std::string stored(const std::string& id) { return "/lib/images/" + id + ".png"; }

class GenerationDetailsTest : public ::testing::Test {
 protected:
  // The session is stored on the asset row here, apart from the session_id inside a record's
  // payload. A failed ASSERT ends this helper but not the test that called it.
  void add_asset(const std::string& id, std::optional<std::string> session = std::nullopt) {
    assets::Asset a = make_asset(id, id);
    a.generation_session_id = std::move(session);
    ASSERT_TRUE(assets::insert_asset(lib_.db(), a));
  }
  // A produced file with its generation record, `created_at` seconds into the session.
  void add_generated(const std::string& id, const GenerationMeta& meta, std::int64_t created_at) {
    // Uses one session id for both the asset row and the payload, so the two agree.
    add_generated_raw(id, meta.session_id, qv::test::generation_meta_payload(meta), created_at);
  }
  // Takes the session apart from the payload, since some tests store payloads that cannot be
  // parsed.
  void add_generated_raw(const std::string& id, const std::string& session,
                         const std::string& payload, std::int64_t created_at) {
    add_asset(id, session);
    // The record id is "an-" plus the asset id. Tests rely on this for the order of records with
    // equal times and for changing a record by SQL.
    qv::test::insert_analysis_at(lib_.db(), "an-" + id, id, "generation_meta", payload, created_at);
  }
  // The session query runs on a connection locked here, while asset_generation_history is handed
  // the database itself. A failure is reported and an empty value returned, so the caller goes on
  // and may report further mismatches.
  GenerationSessionDetails details(const std::string& session,
                                   std::optional<std::string> project = std::nullopt,
                                   std::optional<fs::path> annotations = std::nullopt) {
    auto conn = lib_.db().lock();
    auto r = generation_session_details(conn, session, project, annotations);
    EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error()));
    return r ? *r : GenerationSessionDetails{};
  }
  // Keeps one inner list per turn, so a comparison checks the grouping and the order together.
  static std::vector<Paths> images(const GenerationSessionDetails& d) {
    std::vector<Paths> out;
    for (const auto& t : d.turns) out.push_back(t.images);
    return out;
  }
  static Paths ids(const std::vector<assets::AssetWithCaption>& items) {
    Paths out;
    for (const auto& i : items) out.push_back(i.asset.id);
    return out;
  }

  TestLibrary lib_;
};

TEST_F(GenerationDetailsTest, RowsGroupIntoTurnsByKeyElseByPromptAndOnlyTheLastTurnCounts) {
  // The table fills these by position: prompt, key, applied prompt, submit id. An empty {} stands
  // for an absent value.
  struct Row {
    std::string prompt;
    std::optional<std::string> key;
    std::optional<std::string> applied = std::nullopt;
    std::optional<std::string> submit = std::nullopt;
  };
  // turn_sizes holds the expected number of images in each turn, in order. For keys k1, k1, k1, k2
  // with one prompt it is {3, 1}; for k1, k2, k1 it is {1, 1, 1}, since a row can join the latest
  // turn but not an earlier one.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::size_t> turn_sizes;
  } cases[] = {
      {"one key thrice, then another key with the same prompt",
       {{"p", "k1"}, {"p", "k1"}, {"p", "k1"}, {"p", "k2"}},
       {3, 1}},
      {"a key seen again after another", {{"a", "k1"}, {"b", "k2"}, {"a", "k1"}}, {1, 1, 1}},
      {"no keys, equal prompts", {{"p", {}}, {"p", {}}}, {2}},
      {"no keys, other submit id", {{"p", {}, {}, "s1"}, {"p", {}, {}, "s2"}}, {1, 1}},
      {"no keys, submit id absent then present", {{"p", {}}, {"p", {}, {}, "s1"}}, {1, 1}},
      {"no keys, same applied prompt and submit id",
       {{"p", {}, "ap", "s"}, {"p", {}, "ap", "s"}},
       {2}},
      {"no keys, other applied prompt", {{"p", {}, "ap1"}, {"p", {}, "ap2"}}, {1, 1}},
      {"no keys, other prompt", {{"p", {}}, {"q", {}}}, {1, 1}},
      {"keyed turn, then an unkeyed row", {{"p", "k1"}, {"p", {}}}, {1, 1}},
      {"unkeyed turn, then a keyed row", {{"p", {}}, {"p", "k1"}}, {1, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own session (S0, S1 and so on), so the cases share one library without
    // mixing their rows.
    const std::string session = "S" + std::to_string(n++);
    Paths all;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Row& r = c.rows[i];
      const std::string id = session + "-" + std::to_string(i);
      // Times rise by one second per row, which makes the table order the order in which the rows
      // are read.
      add_generated(id,
                    {.session_id = session,
                     .prompt = r.prompt,
                     .turn_key = r.key,
                     .applied_prompt = r.applied,
                     .submit_id = r.submit},
                    100 + static_cast<std::int64_t>(i));
      all.push_back(stored(id));
    }
    const auto d = details(session);
    std::vector<std::size_t> sizes;
    Paths flat;
    for (const auto& t : d.turns) {
      sizes.push_back(t.images.size());
      flat.insert(flat.end(), t.images.begin(), t.images.end());
    }
    // The sizes show where turns were split; the flattened paths show that no image was lost,
    // repeated or moved.
    EXPECT_EQ(sizes, c.turn_sizes) << c.name;
    EXPECT_EQ(flat, all) << c.name;
    EXPECT_EQ(d.session_id, session);
  }
}

TEST_F(GenerationDetailsTest, RowsComeOldestFirstThenByRecordIdAndHiddenFilesCount) {
  // x is inserted before w with the same time, so the expected w before x can only come from the
  // record ids an-w and an-x, not from insertion order.
  add_generated_raw("x", "S", qv::test::generation_meta_payload({.turn_key = "k"}), 200);
  add_generated_raw("y", "S", qv::test::generation_meta_payload({.turn_key = "k"}), 100);
  add_generated_raw("w", "S", qv::test::generation_meta_payload({.turn_key = "k"}), 200);
  lib_.exec("UPDATE assets SET library_hidden = 1 WHERE id = 'x'");
  // Another session and another kind of analysis on a session asset stay out.
  add_generated("other", {.session_id = "T", .turn_key = "k"}, 50);
  // This caption names session S and has the earliest time, so it would show up if the kind of
  // analysis were not checked.
  qv::test::insert_analysis_at(lib_.db(), "cap", "y", "caption",
                               R"({"text":"t","session_id":"S","prompt":"p"})", 10);

  EXPECT_EQ(images(details("S")), (std::vector<Paths>{{stored("y"), stored("w"), stored("x")}}));

  // An unknown session is no error: the result repeats the requested id, has no turns and reports
  // "image" as its media.
  const auto empty = details("none");
  EXPECT_EQ(empty.session_id, "none");
  EXPECT_TRUE(empty.turns.empty());
  EXPECT_EQ(empty.media, "image");
  EXPECT_FALSE(empty.ratio);
}

TEST_F(GenerationDetailsTest, SessionValuesComeFromTheFirstRecordOnly) {
  for (const char* id : {"R1", "R2", "D1"}) add_asset(id);
  // S: the first record has no prompt, so it adds no turn, yet it alone names the session's
  // provider, capsule, references and dimension sources.
  json first = json::parse(qv::test::generation_meta_payload(
      {.provider = "jimeng",
       .references = {stored("R1"), stored("R1"), "/gone.png"},
       .dimension_sources = std::vector<std::string>{"D1", "missing", "D1"},
       .capsule = qv::test::sample_capsule("VP1")}));
  first["prompt"] = nullptr;
  add_generated_raw("g1", "S", first.dump(), 100);
  add_generated("g2",
                {.session_id = "S",
                 .turn_key = "k",
                 .provider = "codex",
                 .references = {stored("R2")},
                 .dimension_sources = std::vector<std::string>{"R2"},
                 .capsule = qv::test::sample_capsule("VP2")},
                101);

  const auto s = details("S");
  // The record without a prompt gives no turn, so g2 stands alone even though the session's values
  // come from g1.
  EXPECT_EQ(images(s), std::vector<Paths>{{stored("g2")}});
  EXPECT_EQ(s.provider, "jimeng");
  ASSERT_TRUE(s.visual_profile);
  EXPECT_EQ(s.visual_profile->profile_id, "VP1");
  EXPECT_EQ(s.visual_profile->version, 3);
  ASSERT_EQ(s.visual_profile->must.size(), 1u);
  EXPECT_EQ(s.visual_profile->must[0].value, "暖色");
  EXPECT_EQ(ids(s.references), Paths{"R1"});
  EXPECT_EQ(ids(s.dimension_assets), Paths{"D1"});

  // T: a first record the engine can store but that does not parse (a number beyond the double
  // range) leaves the session values empty even though the next record carries them.
  add_generated_raw("t1", "T", R"({"session_id":"T","prompt":"p","provider":"codex","huge":1e999})",
                    100);
  add_generated("t2",
                {.session_id = "T",
                 .turn_key = "k",
                 .references = {stored("R1")},
                 .capsule = qv::test::sample_capsule("VP1")},
                101);
  const auto t = details("T");
  // The record that does not parse still makes a turn; what is lost is the set of session values.
  // The second turn also resolves its own references as usual.
  EXPECT_EQ(t.turns.size(), 2u);
  EXPECT_FALSE(t.provider);
  EXPECT_FALSE(t.visual_profile);
  EXPECT_TRUE(t.references.empty());
  EXPECT_EQ(ids(t.turns[1].ref_assets), Paths{"R1"});

  // U: a capsule that misses a member, or whose schema version is out of range, is absent.
  json bad = qv::test::sample_capsule("VP1");
  bad.erase("hash");
  add_generated("u1", {.session_id = "U", .capsule = bad}, 100);
  EXPECT_FALSE(details("U").visual_profile);
  bad = qv::test::sample_capsule("VP1");
  bad["schemaVersion"] = 256;
  // Stored under its own session because the capsule is taken from a session's first record; in U
  // it would come second and go untested.
  add_generated("v1", {.session_id = "V", .capsule = bad}, 100);
  EXPECT_FALSE(details("V").visual_profile);
}

TEST_F(GenerationDetailsTest, PayloadMembersOfTheWrongTypeCountAsMissing) {
  // Starts from a valid payload with ratio 16:9 and overwrites the given members, so each row
  // departs from a good record only where the test says so.
  auto row = [&](const std::string& id, const std::string& key, json extra, std::int64_t at) {
    json p = json::parse(qv::test::generation_meta_payload({.turn_key = key, .ratio = "16:9"}));
    for (auto& [k, v] : extra.items()) p[k] = v;
    add_generated_raw(id, "S", p.dump(), at);
  };
  // References drop just the member that is not a string, giving r1 and r2. In the node ids a null
  // is valid and keeps its place.
  row("a", "k1", {{"references", {"r1", 5, "r2"}}, {"reference_node_ids", {"n1", nullptr}}}, 1);
  // A number among the node ids empties the whole list, unlike in references, where the other
  // members stay.
  row("b", "k2", {{"reference_node_ids", {"n1", 3}}}, 2);
  row("c", "k3", {{"media", "video"}, {"video_options", {{"kind", "text2video"}, {"duration", 5}}}},
      3);
  row("d", "k4",
      {{"media", 7},
       {"ratio", 5},
       {"submit_id", 9},
       {"applied_prompt", false},
       {"provider", json::array()}},
      4);
  // An empty media string is still a string, so it is kept as it is and not replaced by "image"
  // like the number in the row before.
  row("e", "k5", {{"media", ""}, {"video_options", nullptr}, {"prompt_raw", "原话"}}, 5);

  const auto d = details("S");
  ASSERT_EQ(d.turns.size(), 5u);
  EXPECT_EQ(d.turns[0].references, (Paths{"r1", "r2"}));
  EXPECT_EQ(d.turns[0].reference_node_ids,
            (std::vector<std::optional<std::string>>{"n1", std::nullopt}));
  EXPECT_TRUE(d.turns[1].reference_node_ids.empty());
  EXPECT_EQ(d.turns[2].media, "video");
  EXPECT_EQ(d.turns[2].video_options, (json{{"kind", "text2video"}, {"duration", 5}}));
  EXPECT_EQ(d.turns[3].media, "image");
  EXPECT_FALSE(d.turns[3].ratio);
  EXPECT_FALSE(d.turns[3].submit_id);
  EXPECT_FALSE(d.turns[3].applied_prompt);
  EXPECT_FALSE(d.turns[3].provider);
  EXPECT_EQ(d.turns[4].media, "");
  EXPECT_FALSE(d.turns[4].video_options);
  EXPECT_EQ(d.turns[4].prompt_raw, "原话");
  // The session's media settings are the first turn's.
  EXPECT_EQ(d.media, "image");
  EXPECT_EQ(d.ratio, "16:9");
  EXPECT_FALSE(d.video_options);
}

TEST_F(GenerationDetailsTest, ReferencesResolveByStoredPathAndFromTheAnnotationsFolder) {
  qv::test::ScratchDir dir;
  const fs::path annotations = dir / "annotations";
  const std::string anno = (annotations / "ANNO1.png").string();
  // The picture exists as a file only; no asset row is added for it, so it can be found through
  // the folder alone.
  qv::test::write_file(anno, kPng);
  for (const char* id : {"R1", "R2"}) add_asset(id);

  // The record leaves session_id at the default of GenerationMeta, which has to be "S" for the
  // query below to find it.
  add_generated(
      "g1", {.turn_key = "k1", .references = {stored("R1"), "/gone.png", stored("R1"), anno}}, 1);
  add_generated("g2", {.turn_key = "k2", .references = {stored("R2")}}, 2);
  add_generated("g3", {.turn_key = "k3", .references = {"/nowhere.png"}}, 3);

  const auto d = details("S", std::nullopt, annotations);
  ASSERT_EQ(d.turns.size(), 3u);
  // A turn keeps the order and the repeats of its references and drops just what cannot be
  // resolved, here /gone.png.
  EXPECT_EQ(ids(d.turns[0].ref_assets), (Paths{"R1", "R1", "ANNO1"}));
  EXPECT_EQ(ids(d.turns[1].ref_assets), Paths{"R2"});
  EXPECT_TRUE(d.turns[2].ref_assets.empty());
  // The raw path stays in the turn even when no asset is found for it.
  EXPECT_EQ(d.turns[2].references, Paths{"/nowhere.png"});
  // The session's list comes from the first record with repeats removed, so R1 appears once and
  // R2, named by the second record, is not in it.
  EXPECT_EQ(ids(d.references), (Paths{"R1", "ANNO1"}));
  EXPECT_EQ(d.references[1].asset.source, "annotation");
  EXPECT_EQ(d.references[1].asset.store_path, anno);

  // The generation history of an asset names the annotated picture "anno:" and its stem.
  auto history = asset_generation_history(lib_.db(), "g1", std::nullopt, annotations);
  ASSERT_TRUE(history) << format_app_error(history.error());
  // The same picture is plain ANNO1 in the session details but anno:ANNO1 here, so the two calls
  // are not interchangeable for a caller that uses the ids.
  EXPECT_EQ(ids(history->turns[0].ref_assets), (Paths{"R1", "R1", "anno:ANNO1"}));
  EXPECT_EQ(ids(history->references), (Paths{"R1", "anno:ANNO1"}));
  EXPECT_EQ(history->references[1].asset.name, "ANNO1");

  // Without the folder, the annotated picture is not found.
  const auto plain = details("S");
  EXPECT_EQ(ids(plain.turns[0].ref_assets), (Paths{"R1", "R1"}));
  EXPECT_EQ(ids(plain.references), Paths{"R1"});
}

TEST_F(GenerationDetailsTest, AProjectFiltersRecordsAndReferencesButNotDimensionAssets) {
  lib_.exec(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
      "VALUES ('P', 'P', '/w/P', 'kP', 1)");
  for (const char* id : {"Rin", "Rout", "Dout"}) add_asset(id);
  // Both records share these references and sources and differ only in turn key, so any difference
  // in the results below comes from project membership.
  const GenerationMeta meta{.references = {stored("Rin"), stored("Rout")},
                            .dimension_sources = std::vector<std::string>{"Dout"}};
  GenerationMeta keyed = meta;
  keyed.turn_key = "k1";
  add_generated("gIn", keyed, 1);
  keyed.turn_key = "k2";
  add_generated("gOut", keyed, 2);
  // Puts one record's asset and one reference into P. gOut, Rout and Dout stay outside.
  lib_.exec(
      "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P', 'gIn', 1), "
      "('P', 'Rin', 1)");

  const auto all = details("S");
  EXPECT_EQ(images(all), (std::vector<Paths>{{stored("gIn")}, {stored("gOut")}}));
  EXPECT_EQ(ids(all.references), (Paths{"Rin", "Rout"}));

  const auto in_p = details("S", "P");
  EXPECT_EQ(images(in_p), std::vector<Paths>{{stored("gIn")}});
  // Rout is in the record but not in P, so it disappears from the session's list and from the
  // turn's.
  EXPECT_EQ(ids(in_p.references), Paths{"Rin"});
  EXPECT_EQ(ids(in_p.turns[0].ref_assets), Paths{"Rin"});
  // Dout is outside P as well and is still returned, because dimension assets are not filtered by
  // project.
  EXPECT_EQ(ids(in_p.dimension_assets), Paths{"Dout"});

  // A project that does not exist gives an empty history, not an error.
  EXPECT_TRUE(details("S", "nope").turns.empty());
}

TEST_F(GenerationDetailsTest, BrokenRecordsAreLeftOutInsteadOfFailingTheHistory) {
  add_generated("g1", {.turn_key = "k1"}, 1);
  // Text the engine refuses as JSON, in this session's asset and in another one.
  add_generated_raw("g2", "S", R"({"session_id":"S","prompt":"p")", 2);
  // Belongs to another session, yet a query that read the JSON of every record before narrowing to
  // S would trip over it.
  add_generated_raw("other", "T", "not json at all", 3);
  // A prompt that is a number adds no turn; a raw prompt that is a number is left out.
  add_generated_raw("g3", "S", R"({"session_id":"S","prompt":42,"turn_key":"k3"})", 4);
  add_generated_raw("g4", "S", R"({"session_id":"S","prompt":"p","prompt_raw":7,"turn_key":"k4"})",
                    5);

  const auto d = details("S");
  // g2 and g3 leave no empty turn behind, so g4 directly follows g1 and is turn 1 below.
  EXPECT_EQ(images(d), (std::vector<Paths>{{stored("g1")}, {stored("g4")}}));
  EXPECT_FALSE(d.turns[1].prompt_raw);
}

TEST_F(GenerationDetailsTest, AssetHistoryFindsTheSessionOfTheAssetWithinTheProject) {
  add_generated("g1", {.turn_key = "k1"}, 1);
  add_generated("g2", {.turn_key = "k2"}, 2);
  add_asset("plain");
  lib_.exec(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
      "VALUES ('P', 'P', '/w/P', 'kP', 1);"
      "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P', 'g2', 1)");

  auto history = [&](const std::string& asset, std::optional<std::string> project) {
    auto r = asset_generation_history(lib_.db(), asset, project, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error()));
    return r ? *r : GenerationSessionDetails{};
  };
  // No project is given, so starting from g1 returns the whole session, g2 included.
  EXPECT_EQ(history("g1", std::nullopt).turns.size(), 2u);
  // Within the project only its assets' records count.
  EXPECT_EQ(images(history("g2", "P")), std::vector<Paths>{{stored("g2")}});
  for (const auto& [asset, project] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"plain", std::nullopt}, {"unknown", std::nullopt}, {"g1", "P"}}) {
    const auto empty = history(asset, project);
    // Equality with a default value covers the session id too. Unlike a query by session, which
    // repeats the requested id, nothing is filled in here.
    EXPECT_EQ(empty, GenerationSessionDetails{}) << asset;
  }
}

// The reply text written straight from the records is the text of the history's value: same
// bytes, and the same failure where a string is not UTF-8.
TEST_F(GenerationDetailsTest, HistoryTextIsTheTextOfTheHistoryValue) {
  qv::test::ScratchDir dir;
  const fs::path annotations = dir / "annotations";
  const std::string anno = (annotations / "ANNO1.png").string();
  qv::test::write_file(anno, kPng);
  lib_.exec(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
      "VALUES ('P', 'P', '/w/P', 'kP', 1)");
  for (const char* id : {"R1", "R2", "D1"}) add_asset(id);
  // Gives R1 a caption with sections, so the reference written to the text carries more than its
  // asset row.
  lib_.exec(
      "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('cap-R1', 'R1', "
      "'caption', '{\"text\":\"海边\",\"sections\":[{\"title\":\"构图\",\"body\":\"居中\"}]}', "
      "1)");
  // Mixes a string, an integer, a boolean and a fraction-less double, since 24.0 and 24 are
  // different texts and both writers must choose the same one.
  const json video = {{"resolution", "720p"}, {"duration", 5}, {"audio", true}, {"fps", 24.0}};
  // Brings together a repeated, a missing and an annotated reference, a null node id and an
  // unknown dimension source, so the direct writer meets these cases in one record.
  add_generated("g1",
                {.turn_key = "k1",
                 .references = {stored("R1"), "/gone.png", stored("R1"), anno, stored("R2")},
                 .reference_node_ids = {"n1", std::nullopt},
                 .dimension_sources = std::vector<std::string>{"D1", "missing"},
                 .video_options = video,
                 .capsule = qv::test::sample_capsule("VP1")},
                1);
  // Shares key k1 with g1, so the first turn holds two images.
  add_generated("g2", {.turn_key = "k1", .references = {stored("R1")}}, 2);
  add_generated("g3", {.prompt = "第二轮 \"引号\"\n", .references = {"/nowhere.png"}}, 3);
  add_generated("g4", {.prompt = "第二轮 \"引号\"\n", .ratio = "16:9"}, 4);
  add_generated("solo", {.session_id = "T", .references = {stored("R2")}}, 5);
  lib_.exec("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P', 'g1', 1)");
  add_asset("plain");

  // Builds the expected text from the history value, then compares it with the directly written
  // one. Failures become text with the prefix "error: ", so a failed lookup or a failed write is
  // compared like a success. The expected text is returned so that callers can check which of the
  // two it was.
  const auto expect_same = [&](const std::string& asset, std::optional<std::string> project,
                               std::optional<fs::path> folder, const std::string& label) {
    auto value = asset_generation_history(lib_.db(), asset, project, folder);
    std::string want;
    if (!value) {
      want = "error: " + format_app_error(value.error());
    } else if (auto text = qv::json::write_json_text(*value)) {
      want = *text;
    } else {
      want = "error: " + text.error();
    }
    auto got = asset_generation_history_json(lib_.db(), asset, project, folder);
    EXPECT_EQ(got ? *got : "error: " + format_app_error(got.error()), want) << label;
    return want;
  };
  // Five assets with two projects and two folder settings make 20 comparisons, among them empty
  // histories and assets outside P.
  for (const char* asset : {"g1", "g3", "solo", "plain", "unknown"}) {
    for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("P")}) {
      for (const auto& folder : {std::optional<fs::path>(), std::optional<fs::path>(annotations)}) {
        expect_same(
            asset, project, folder,
            std::string(asset) + (project ? " in P" : "") + (folder ? " with annotations" : ""));
      }
    }
  }
  // Equal texts would also pass if both calls failed or found nothing, so this makes sure that a
  // history with references was really compared.
  EXPECT_NE(expect_same("g1", std::nullopt, annotations, "g1").find("\"ref_assets\""),
            std::string::npos);

  // Bytes that are not UTF-8, in a prompt, in a stored path and in a reference's record: the
  // history fails as its value does.
  struct Damage {
    const char* label;
    std::vector<const char*> sql;  // each step adds to the ones before
  };
  // Where there are two steps, the second damages something that comes earlier in the history: R1
  // precedes R2 among g1's references, and g2 lies in an earlier turn than g4. With both damaged,
  // the two calls must still report the same error.
  const Damage damages[] = {
      {"a reference's name",
       {"UPDATE assets SET name = 'bad ' || x'ff' WHERE id = 'R2'",
        "UPDATE assets SET name = 'R' || x'ff' WHERE id = 'R1'"}},
      {"the stored path of a turn's file",
       {"UPDATE assets SET store_path = '/lib/' || x'c3' || '.png' WHERE id = 'g4'",
        "UPDATE assets SET store_path = '/lib/' || x'c3' || '.png' WHERE id = 'g2'"}},
      {"a prompt",
       {"UPDATE analyses SET payload = replace(payload, '第二轮', '第二轮' || x'e4') WHERE id = "
        "'an-g3'"}},
  };
  for (const auto& d : damages) {
    // The damage is made inside a savepoint so that each entry starts from intact records. The
    // reads in expect_same have to see these uncommitted changes.
    lib_.exec("SAVEPOINT damage");
    for (const char* step : d.sql) {
      lib_.exec(step);
      const std::string want = expect_same("g1", std::nullopt, annotations, d.label);
      // Without this check a step that damaged nothing would pass, as both calls would return the
      // same good text.
      EXPECT_TRUE(want.starts_with("error: ")) << d.label << ": " << want;
    }
    // Rolling back to a savepoint undoes the changes but leaves the savepoint open, so it must be
    // released before the next round opens one with the same name.
    lib_.exec("ROLLBACK TO damage; RELEASE damage");
  }
}

}  // namespace
}  // namespace qv::core::generation
