/*
 * Checks the JSON text that serialize_gen_job_payload writes for a GenJob, and that
 * parse_gen_job_json reads it back. A sparse job and a well-filled job are built by helpers; the
 * first is compared with one exact string, the second by fragments, by a second write after
 * parsing, and by Python's own JSON module. Key order and raw UTF-8 are part of the contract, so a
 * reordered field or an extra escape fails here. The last test covers the strict reading of
 * VideoOptions on its own.
 */
#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/python_oracle.h"
#include "core/generation/gen_job.h"
#include "support/json_read.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

// Order matters: the Python test joins these with commas and compares the result with the key
// order found in the text. A key added to the writer has to be added here at the same position.
constexpr const char* kKeys[] = {"internal_agent",
                                 "id",
                                 "media",
                                 "provider",
                                 "status",
                                 "prompt",
                                 "applied_prompt",
                                 "references",
                                 "reference_node_ids",
                                 "session_id",
                                 "conversation_id",
                                 "thread_id",
                                 "creative_session_id",
                                 "turn_key",
                                 "parent_node_id",
                                 "parent_asset_path",
                                 "creative_relation",
                                 "project_id",
                                 "ratio",
                                 "visual_profile",
                                 "submit_id",
                                 "video_options",
                                 "turns",
                                 "error",
                                 "queue_idx",
                                 "created_at",
                                 "started_at",
                                 "finished_at"};

// Sets five fields and leaves the rest at their defaults, so the expected "media":"image" and
// "internal_agent":false come from GenJob itself.
GenJob bare() {
  GenJob job;
  job.id = "J";
  job.provider = "codex";
  job.status = "running";
  job.prompt = "p";
  job.created_at = 5;
  return job;
}

GenJob full() {
  GenJob job = qv::test::make_job("J2", 1700000000);
  job.media = "video";
  // Mixes what must be escaped (quote, backslash, newline, control byte) with what must stay raw
  // (Chinese, é). The space after \x01 ends the hex escape.
  job.prompt = "海边的猫 \"quoted\" \\ back\nline\x01 é";
  job.applied_prompt = "应用";
  job.references = {"/库/a.png"};
  // One null entry, to show that a missing node id keeps its place in the list.
  job.reference_node_ids = {std::nullopt};
  job.session_id = "S";
  job.turn_key = "T";
  job.creative_relation = CreativeRelation::kRetry;
  job.project_id = "P";
  job.thread_id = "TH";
  job.visual_profile =
      visual_profile::read_capsule_value(qv::test::sample_capsule("VP", 7)).value();
  job.video_options = video_options_to_json({"text2video", "seedance2.5", 5, "720p"});
  // The members are given out of order at both levels, so that sorted output can be told from
  // insertion order.
  job.turns = json::array({json{{"zeta", 1}, {"alpha", {{"y", 2}, {"x", 1}}}}});
  job.error = "错误";
  job.queue_idx = -3;
  return job;
}

TEST(GenJobWriting, EveryKeyIsWrittenInOrderWithNullForAbsentValues) {
  auto text = serialize_gen_job_payload(bare());
  ASSERT_TRUE(text) << format_app_error(text.error());
  // Compares the whole text, so spacing, key order and the difference between [] for empty lists
  // and null for absent values are all fixed.
  EXPECT_EQ(
      *text,
      R"({"internal_agent":false,"id":"J","media":"image","provider":"codex","status":)"
      R"("running","prompt":"p","applied_prompt":null,"references":[],)"
      R"("reference_node_ids":[],"session_id":null,"conversation_id":null,"thread_id":null,)"
      R"("creative_session_id":null,"turn_key":null,"parent_node_id":null,)"
      R"("parent_asset_path":null,"creative_relation":null,"project_id":null,"ratio":null,)"
      R"("visual_profile":null,"submit_id":null,"video_options":null,"turns":null,)"
      R"("error":null,"queue_idx":null,"created_at":5,"started_at":null,"finished_at":null})");
}

TEST(GenJobWriting, TextsAreRawUtf8AndNestedMembersComeInByteOrder) {
  auto text = serialize_gen_job_payload(full());
  ASSERT_TRUE(text) << format_app_error(text.error());
  EXPECT_NE(text->find(R"("prompt":"海边的猫 \"quoted\" \\ back\nline\u0001 é")"),
            std::string::npos)
      << *text;
  // Looks for a literal backslash sequence: é must not be escaped, while the control byte above
  // has to be.
  EXPECT_EQ(text->find("\\u00e9"), std::string::npos);
  EXPECT_NE(text->find(R"("video_options":{"duration":5,"kind":"text2video",)"
                       R"("model_version":"seedance2.5","video_resolution":"720p"})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("turns":[{"alpha":{"x":1,"y":2},"zeta":1}])"), std::string::npos);
  // The capsule keeps its own compact member order.
  EXPECT_NE(text->find(R"("visual_profile":{"schemaVersion":1,"profileId":"VP","version":7,)"),
            std::string::npos);
  EXPECT_NE(text->find(R"("creative_relation":"retry")"), std::string::npos);

  // Writing, reading and writing again must give identical bytes, which shows that reading loses
  // nothing the writer puts out.
  auto back = parse_gen_job_json(*text);
  ASSERT_TRUE(back) << format_app_error(back.error());
  auto again = serialize_gen_job_payload(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(GenJobWriting, PythonSeesTheTwentyEightKeysAndTheSameText) {
  if (!qv::test::have_python3()) GTEST_SKIP() << "python3 not available";
  auto text = serialize_gen_job_payload(full());
  ASSERT_TRUE(text);
  // Keys in order, then the text Python writes back from the parsed pairs without reordering.
  const std::string out = qv::test::run_python3(
      "import json,sys\n"
      "t=sys.stdin.read()\n"
      "pairs=json.loads(t,object_pairs_hook=lambda p:p)\n"
      "print(','.join(k for k,_ in pairs))\n"
      "v=json.loads(t)\n"
      "sys.stdout.write(json.dumps(v,separators=(',',':'),ensure_ascii=False))\n",
      *text);
  // The first newline ends the key list. A newline inside the prompt is escaped in the JSON, so it
  // cannot be mistaken for this one.
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::string keys;
  for (const char* k : kKeys) keys += std::string(keys.empty() ? "" : ",") + k;
  EXPECT_EQ(out.substr(0, nl), keys);
  // Python writes the value without a trailing newline, so the remainder can be compared byte for
  // byte.
  EXPECT_EQ(out.substr(nl + 1), *text);
}

TEST(GenJobWriting, ExtraKeysAreDroppedAndNullVideoOptionsReadAsAbsent) {
  json j = json::parse(qv::test::job_payload(bare()));
  j["legacy"] = {{"x", 1}};
  j["video_options"] = nullptr;
  // A missing key must read like a null one; it comes back as "turns":null when the job is
  // written.
  j.erase("turns");
  auto job = parse_gen_job_json(j.dump());
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->video_options);
  auto text = serialize_gen_job_payload(*job);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("legacy"), std::string::npos);
  EXPECT_NE(text->find(R"("turns":null)"), std::string::npos);
}

TEST(GenJobWriting, TextThatIsNotUtf8IsAJsonError) {
  GenJob job = bare();
  // The byte 0xff cannot occur in UTF-8, so the writer has to return an error instead of text.
  job.prompt = "bad \xff";
  auto text = serialize_gen_job_payload(job);
  ASSERT_FALSE(text);
  EXPECT_TRUE(format_app_error(text.error()).starts_with("json: "))
      << format_app_error(text.error());
}

TEST(VideoOptionsReading, AllFourKeysAndNoOthers) {
  const json ok = {{"kind", "text2video"},
                   {"model_version", "m"},
                   {"duration", 4},
                   {"video_resolution", "720p"}};
  auto read = qv::json::read_json<VideoOptions>(ok);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (VideoOptions{"text2video", "m", 4, "720p"}));
  EXPECT_EQ(video_options_to_json(*read), ok);

  // Copies the valid object and sets one key, which either replaces a value or adds an unknown
  // key.
  auto with = [&](const char* key, json v) {
    json j = ok;
    j[key] = std::move(v);
    return j;
  };
  json missing = ok;
  missing.erase("duration");
  // Each object differs from the valid one in a single point. 4294967296 is 2^32, one more than 32
  // unsigned bits hold, so it must be refused and not wrapped to 0.
  for (const json& bad :
       {missing, with("extra", 1), with("duration", -1), with("duration", 4294967296LL),
        with("duration", 4.5), with("kind", nullptr)}) {
    EXPECT_FALSE(qv::json::read_json<VideoOptions>(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace qv::core::generation
