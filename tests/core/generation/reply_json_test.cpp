// The exact texts of the history, recent-session, library-view and captioned-asset replies, built
// from records filled by hand: member order, null against absent, empty lists, integer against
// float and nested objects are what the pages parse.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/assets/asset.h"
#include "core/assets/library_view.h"
#include "core/generation/generation_details.h"
#include "core/generation/recent_tasks.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

using generation::GenerationSessionDetails;
using generation::GenerationTurn;
using generation::RecentGenSession;

// A failed write comes back as text starting with "error: ", so the comparison that follows prints
// the reason instead of reading an empty result.
std::string text(const nlohmann::ordered_json& value) {
  auto t = json::write_compact(value);
  return t ? *t : "error: " + t.error();
}

// Sets only the id and a name derived from it, so bare("A") is named "nA". bare_text() spells out
// the same rule, and the two have to change together.
assets::Asset bare(const std::string& id) {
  assets::Asset a;
  a.id = id;
  a.name = "n" + id;
  return a;
}

// Every member null but the ones without an absent form.
std::string bare_text(const std::string& id, const std::string& duration = "null") {
  // The closing brace is left off so that callers can append the caption members or just "}". The
  // duration is pasted in as raw JSON, which lets a caller ask for "2.0" and so tell a real from
  // an integer.
  return R"({"id":")" + id + R"(","name":"n)" + id +
         R"(","ext":null,"origin_path":null,"store_path":null,"thumb_path":null,"size":null,)"
         R"("width":null,"height":null,"duration":)" +
         duration +
         R"(,"phash":null,"colors":null,"rating":null,"source":null,"source_url":null,)"
         R"("folder_id":null,"created_at":null,"file_mtime":null,"generation_session_id":null,)"
         R"("reference_count":0,"library_hidden":false)";
}

// Fills each caption member. The first section has no id and the second has one, which pins that a
// missing section id is left out rather than written as null.
assets::AssetWithCaption captioned() {
  assets::AssetWithCaption c;
  c.asset = bare("C");
  // A whole number held as a double has to keep its fraction, 2.0 and not 2.
  c.asset.duration = 2.0;
  c.caption = "cap";
  c.sections =
      std::vector<assets::CaptionSection>{{"构图", "居中", std::nullopt}, {"标注", "a", "an1"}};
  // std::map orders its keys, so "composition" is written before "mood" although it is listed
  // second here.
  c.dimensions = std::map<std::string, std::string>{{"mood", "静"}, {"composition", "居中"}};
  c.parse_status = "structured";
  return c;
}

// Strings at namespace scope are built in the order they are defined in the file, so this one has
// to stay above kFullTurnText, which copies it.
const std::string kCaptionedText =
    bare_text("C", "2.0") +
    R"(,"caption":"cap","sections":[{"title":"构图","body":"居中"},{"title":"标注","body":"a",)"
    R"("id":"an1"}],"dimensions":{"composition":"居中","mood":"静"},"parse_status":"structured"})";

assets::AssetWithCaption uncaptioned(const std::string& id) {
  assets::AssetWithCaption c;
  c.asset = bare(id);
  // JSON has no infinity. The expected text takes bare_text()'s default, so this value has to come
  // out as null.
  c.asset.duration = std::numeric_limits<double>::infinity();
  return c;
}

// Without a caption the four members are still written, as null. Contrast the section id, which
// disappears.
std::string uncaptioned_text(const std::string& id) {
  return bare_text(id) +
         R"(,"caption":null,"sections":null,"dimensions":null,"parse_status":null})";
}

// Leaves the scope hash, prefer, avoid and theme members at their defaults. kCapsuleText expects
// those as an empty string and empty lists, not as null or absent.
visual_profile::VisualProfileCapsule capsule() {
  visual_profile::VisualProfileCapsule c;
  c.profile_id = "VP";
  c.version = 3;
  c.summary = "s";
  c.must.push_back({"palette", "暖色", "must"});
  c.hash = "h";
  return c;
}

GenerationTurn full_turn() {
  GenerationTurn t;
  t.submit_id = "sub";
  t.project_id = "P";
  t.provider = "codex";
  // The empty entry has to keep its place in the list and become null, giving ["n1",null].
  t.reference_node_ids = {"n1", std::nullopt};
  t.prompt = "p";
  t.media = "video";
  // nlohmann::json sorts object keys, so the text reads aspect, fps, seconds. The 5 must stay an
  // integer while 23.5 stays a real.
  t.video_options = nlohmann::json{{"seconds", 5}, {"aspect", "16:9"}, {"fps", 23.5}};
  t.ratio = "16:9";
  t.turn_key = "k";
  t.applied_prompt = "ap";
  t.prompt_raw = "raw";
  t.images = {"/i1.png", "/i2.png"};
  t.references = {"/r.png"};
  t.ref_assets = {captioned(), uncaptioned("R")};
  return t;
}

// The media kind is not set here, yet the expected text says "image", so this also pins the
// default.
GenerationTurn bare_turn() {
  GenerationTurn t;
  t.prompt = "q";
  t.images = {"/i3.png"};
  return t;
}

const std::string kFullTurnText =
    R"({"submit_id":"sub","project_id":"P","provider":"codex","reference_node_ids":["n1",null],)"
    R"("prompt":"p","media":"video","video_options":{"aspect":"16:9","fps":23.5,"seconds":5},)"
    R"("ratio":"16:9","turn_key":"k","applied_prompt":"ap","prompt_raw":"raw",)"
    R"("images":["/i1.png","/i2.png"],"references":["/r.png"],"ref_assets":[)" +
    kCaptionedText + "," + uncaptioned_text("R") + "]}";
// Empty lists differ by member: reference_node_ids is written as [], while references and
// ref_assets are left out of a turn altogether.
const std::string kBareTurnText =
    R"({"submit_id":null,"project_id":null,"provider":null,"reference_node_ids":[],)"
    R"("prompt":"q","media":"image","video_options":null,"ratio":null,"turn_key":null,)"
    R"("applied_prompt":null,"prompt_raw":null,"images":["/i3.png"]})";
const std::string kCapsuleText =
    R"({"schemaVersion":1,"profileId":"VP","version":3,"sourceScopeHash":"","summary":"s",)"
    R"("must":[{"category":"palette","value":"暖色","polarity":"must"}],"prefer":[],"avoid":[],)"
    R"("contentThemes":[],"hash":"h"})";

TEST(ReplyJson, GenerationHistory) {
  // For a session with nothing in it, references is written as [] but dimension_assets is absent.
  // The second half fills dimension_assets to show where it appears, between references and
  // provider.
  EXPECT_EQ(text(json::write_json<GenerationSessionDetails>({})),
            R"({"session_id":null,"media":"image","video_options":null,"ratio":null,"turns":[],)"
            R"("references":[],"provider":null,"visual_profile":null})");

  GenerationSessionDetails d;
  d.session_id = "S";
  d.media = "video";
  // An empty object is a value and comes out as {}, unlike unset options, which come out as null.
  d.video_options = nlohmann::json::object();
  d.ratio = "16:9";
  d.turns = {full_turn(), bare_turn()};
  d.references = {uncaptioned("R")};
  d.dimension_assets = {captioned()};
  d.provider = "codex";
  d.visual_profile = capsule();
  EXPECT_EQ(text(json::write_json<GenerationSessionDetails>(d)),
            R"({"session_id":"S","media":"video","video_options":{},"ratio":"16:9","turns":[)" +
                kFullTurnText + "," + kBareTurnText + R"(],"references":[)" +
                uncaptioned_text("R") + R"(],"dimension_assets":[)" + kCaptionedText +
                R"(],"provider":"codex","visual_profile":)" + kCapsuleText + "}");
}

TEST(ReplyJson, RecentGenSessions) {
  EXPECT_EQ(text(generation::recent_gen_sessions_json({})), "[]");

  RecentGenSession full;
  full.id = "T1";
  full.media = "video";
  // A null inside the options is kept as a member, and the keys are sorted, so b moves behind a.
  full.video_options = nlohmann::json{{"b", nullptr}, {"a", 1}};
  full.submit_id = "sub";
  full.provider = "codex";
  full.status = "failed";
  full.prompt = "p";
  full.error = "超时";
  full.session_id = "S";
  full.conversation_id = "cv";
  full.thread_id = "th";
  full.creative_session_id = "cs";
  full.turn_key = "k";
  full.project_id = "P";
  full.ratio = "1:1";
  full.visual_profile = capsule();
  full.references = {"/r.png"};
  full.reference_node_ids = {std::nullopt};
  full.created_at = 42;
  full.turns = {bare_turn()};
  full.ref_assets = {captioned()};

  // Sets just four members to pin the defaults of the others: prompt is an empty string,
  // created_at is 0, and turns and ref_assets are empty lists. Here ref_assets stays when empty,
  // unlike in a turn.
  RecentGenSession least;
  least.id = "T2";
  least.media = "image";
  least.provider = "x";
  least.status = "done";

  EXPECT_EQ(
      text(generation::recent_gen_sessions_json({full, least})),
      R"([{"id":"T1","media":"video","video_options":{"a":1,"b":null},"submit_id":"sub",)"
      R"("provider":"codex","status":"failed","prompt":"p","error":"超时","session_id":"S",)"
      R"("conversation_id":"cv","thread_id":"th","creative_session_id":"cs","turn_key":"k",)"
      R"("project_id":"P","ratio":"1:1","visual_profile":)" +
          kCapsuleText +
          R"(,"references":["/r.png"],"reference_node_ids":[null],"created_at":42,"turns":[)" +
          kBareTurnText + R"(],"ref_assets":[)" + kCaptionedText + "]}," +
          R"({"id":"T2","media":"image","video_options":null,"submit_id":null,"provider":"x",)"
          R"("status":"done","prompt":"","error":null,"session_id":null,"conversation_id":null,)"
          R"("thread_id":null,"creative_session_id":null,"turn_key":null,"project_id":null,)"
          R"("ratio":null,"visual_profile":null,"references":[],"reference_node_ids":[],)"
          R"("created_at":0,"turns":[],"ref_assets":[]}])");
}

TEST(ReplyJson, LibraryViewAndCaptionedAssets) {
  EXPECT_EQ(text(json::write_json<assets::LibraryView>({})),
            R"({"assets":[],"memberships":[],"total":0})");
  assets::LibraryView view;
  view.assets = {bare("A")};
  view.assets[0].duration = std::numeric_limits<double>::infinity();
  view.assets.push_back(bare("B"));
  view.assets[1].duration = 3.0;
  view.memberships = {{"A", "P"}, {"B", "Q"}};
  // The total is a number of its own, 7 with two assets listed, so a writer that counted the list
  // would fail.
  view.total = 7;
  EXPECT_EQ(text(json::write_json<assets::LibraryView>(view)),
            R"({"assets":[)" + bare_text("A") + "}," + bare_text("B", "3.0") +
                R"(}],"memberships":[{"assetId":"A","projectId":"P"},)"
                R"({"assetId":"B","projectId":"Q"}],"total":7})");
  // The direct writer of the large reply gives the same text as the record writer, quotes,
  // control characters, Chinese, integers and reals included.
  view.assets[1].name = "引号\"与\\反斜杠\n\x01";
  view.assets[1].size = -5;
  // The colours are text that itself holds brackets and quotes, so both writers have to treat
  // those quotes alike.
  view.assets[1].colors = R"(["#ffffff"])";
  // 0.1 has no exact binary form, so the two writers agree only if they choose the same digits.
  view.assets[1].duration = 0.1;
  view.assets[0].library_hidden = true;
  // The empty view is compared too, since it has no elements to separate or close.
  for (const assets::LibraryView& v : {assets::LibraryView{}, view}) {
    EXPECT_EQ(assets::library_view_json(v), text(json::write_json<assets::LibraryView>(v)));
  }

  EXPECT_EQ(text(assets::asset_with_caption_json(captioned())), kCaptionedText);
  // The uncaptioned asset goes first, so its null members are followed by a comma and another
  // record.
  EXPECT_EQ(text(assets::write_asset_list({uncaptioned("U"), captioned()})),
            "[" + uncaptioned_text("U") + "," + kCaptionedText + "]");
  EXPECT_EQ(text(assets::write_asset_list({})), "[]");
}

}  // namespace
}  // namespace qv::core::generation
