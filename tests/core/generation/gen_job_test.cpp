/*
 * Checks how a generation job is read from the JSON payload of a task row. One group fixes which
 * payloads are accepted and what missing keys become. Another runs a quick reader beside the full
 * one: the quick one may decline a text, but what it does read has to agree with the full reading.
 * The last tests go from the row to the job and from the database to the row. Jobs are mostly
 * compared through their written text.
 */
#include "core/generation/gen_job.h"

#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/test_library.h"
#include "core/generation/task_queue.h"
#include "support/json_flat_read.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

// The smallest payload that reads: the five required keys.
json minimal() {
  // Built anew for each call, so a test can change or erase keys without touching another case.
  return {{"id", "J1"},
          {"provider", "codex"},
          {"status", "done"},
          {"prompt", "p"},
          {"created_at", 100}};
}

TEST(GenJobReading, MissingKeysTakeTheirDefaults) {
  auto job = parse_gen_job_json(minimal().dump());
  ASSERT_TRUE(job) << format_app_error(job.error());
  EXPECT_FALSE(job->internal_agent);
  EXPECT_EQ(job->media, "image");
  // A missing list of turns reads as null, while the job written further down brings back an empty
  // array: the two stay distinct.
  EXPECT_TRUE(job->turns.is_null());
  EXPECT_TRUE(job->references.empty());
  EXPECT_TRUE(job->reference_node_ids.empty());
  EXPECT_FALSE(job->session_id);
  EXPECT_FALSE(job->visual_profile);
  EXPECT_FALSE(job->creative_relation);
  EXPECT_EQ(job->created_at, 100);

  // A job as written (all 28 keys) reads back with the same values.
  GenJob full = qv::test::make_job("J2", 1700000000);
  full.internal_agent = true;
  full.media = "video";
  full.references = {"/a.png", "/b.png"};
  // An entry without a value is written as null inside the list and has to keep its place there.
  full.reference_node_ids = {"n1", std::nullopt};
  full.session_id = "S";
  full.creative_relation = CreativeRelation::kBranch;
  full.visual_profile =
      visual_profile::read_capsule_value(qv::test::sample_capsule("VP", -4)).value();
  full.video_options = json{{"duration", 5}, {"kind", "text2video"}};
  full.queue_idx = -1;
  const std::string text = qv::test::job_payload(full);
  EXPECT_TRUE(text.starts_with(R"({"internal_agent":true,"id":"J2","media":"video",)")) << text;
  auto back = parse_gen_job_json(text);
  ASSERT_TRUE(back) << format_app_error(back.error());
  EXPECT_TRUE(back->internal_agent);
  EXPECT_EQ(back->reference_node_ids, full.reference_node_ids);
  EXPECT_EQ(back->creative_relation, CreativeRelation::kBranch);
  EXPECT_EQ(back->visual_profile, full.visual_profile);
  EXPECT_EQ(back->video_options, full.video_options);
  EXPECT_EQ(back->turns, json::array());
  EXPECT_EQ(back->queue_idx, -1);
}

TEST(GenJobReading, PayloadsThatReadAndPayloadsThatDoNot) {
  // Both helpers start from the minimal payload, so a case differs from a readable one in a single
  // key.
  auto with = [](const char* key, json value) {
    json j = minimal();
    j[key] = std::move(value);
    return j.dump();
  };
  auto without = [](const char* key) {
    json j = minimal();
    j.erase(key);
    return j.dump();
  };
  // The capsule's values without their keys, in the order of the names listed here. The reader
  // takes this positional form as well as the object, so the order matters.
  json capsule_array = json::array();
  for (const char* k : {"schemaVersion", "profileId", "version", "sourceScopeHash", "summary",
                        "must", "prefer", "avoid", "contentThemes", "hash"}) {
    capsule_array.push_back(qv::test::sample_capsule("VP").at(k));
  }
  json capsule_extra = qv::test::sample_capsule("VP");
  capsule_extra["note"] = "ignored";
  json capsule_no_hash = qv::test::sample_capsule("VP");
  capsule_no_hash.erase("hash");
  json capsule_fraction = qv::test::sample_capsule("VP");
  capsule_fraction["version"] = 1.5;

  // A null is accepted where the member may be absent, as for video_options, and inside
  // reference_node_ids. Unknown keys are ignored, both in the job and in the capsule.
  const std::string readable[] = {
      with("extra_key", {{"x", 1}}),         with("reference_node_ids", {"n", nullptr}),
      with("video_options", nullptr),        with("turns", nullptr),
      with("creative_relation", "retry"),    with("visual_profile", capsule_array),
      with("visual_profile", capsule_extra), " \n" + minimal().dump() + "\t\r\n",
  };
  for (const auto& text : readable) {
    auto job = parse_gen_job_json(text);
    EXPECT_TRUE(job) << text << " -> " << format_app_error(job.error());
  }

  // Times must be integers as written: 1e3 is a floating-point value here and is refused although
  // it is whole, and 18446744073709551615 does not fit a signed 64-bit integer. Null does not
  // stand in for a default, so media may be missing but not null. A key given twice is refused
  // too.
  const std::string refused[] = {
      with("creative_relation", "direct"),
      with("references", nullptr),
      with("references", {"a", 1}),
      with("reference_node_ids", {"n", 3}),
      with("internal_agent", nullptr),
      with("media", nullptr),
      with("created_at", 1.5),
      with("created_at", 1e3),
      with("created_at", "100"),
      with("started_at", 18446744073709551615ull),
      with("session_id", 5),
      with("visual_profile", capsule_no_hash),
      with("visual_profile", capsule_fraction),
      without("id"),
      without("provider"),
      without("status"),
      without("prompt"),
      without("created_at"),
      R"({"id":"J1","id":"J1","provider":"codex","status":"done","prompt":"p","created_at":1})",
      minimal().dump() + " x",
      R"(["J1","codex"])",
      "null",
  };
  for (const auto& text : refused) {
    auto job = parse_gen_job_json(text);
    EXPECT_FALSE(job) << text;
    // The error may be read only when there is one; EXPECT_FALSE does not stop the loop after a
    // payload that was wrongly accepted.
    if (!job) {
      EXPECT_TRUE(format_app_error(job.error()).starts_with("json: ")) << text;
    }
  }
}

// Job lists read payloads the quick way first; whatever it reads must be exactly what the full
// reading gives, and anything it cannot judge is left to the full reading.
TEST(GenJobReading, TheQuickReadingAgreesWithTheFullReading) {
  // Ends in a comma, so each case adds just the rest of the object, starting with the part it is
  // about.
  const std::string head = R"({"id":"J1","provider":"codex","status":"done",)";
  // Empty arrays inside each other. With the object around them, the depths 126 and 127 used below
  // come to 127 and 128.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string cases[] = {
      minimal().dump(),
      " \n" + minimal().dump() + "\t\r\n",
      R"({ "id" : "J1" , "provider":"codex","status":"done","prompt":"p","created_at":1 })",
      // Escapes, in values and in keys.
      head + R"("prompt":"line\nnext \"q\" \u4e2d \ud83d\ude00","created_at":1})",
      head + R"("prompt":"p","created_at":1,"\u0069d":"J2"})",
      head + R"("prompt":"\ud800","created_at":1})",
      head + R"("prompt":"bad \x","created_at":1})",
      // Raw bytes a string may not hold.
      head + "\"prompt\":\"\xff\xfe\",\"created_at\":1}",
      head + "\"prompt\":\"\xe4\xb8\",\"created_at\":1}",
      head + "\"prompt\":\"tab\there\",\"created_at\":1}",
      // Keys given twice: known, unknown, nested.
      head + R"("prompt":"p","created_at":1,"prompt":"q"})",
      head + R"("prompt":"p","created_at":1,"x":1,"x":2})",
      head + R"("prompt":"p","created_at":1,"turns":[{"a":1,"a":2}]})",
      head + R"("prompt":"p","created_at":1,"video_options":{"k":1,"k":1}})",
      // Numbers at the edges of the integer reading.
      head + R"("prompt":"p","created_at":-0})",
      head + R"("prompt":"p","created_at":0})",
      head + R"("prompt":"p","created_at":01})",
      head + R"("prompt":"p","created_at":-9223372036854775808})",
      head + R"("prompt":"p","created_at":9223372036854775807})",
      head + R"("prompt":"p","created_at":9223372036854775808})",
      head + R"("prompt":"p","created_at":1.0})",
      head + R"("prompt":"p","created_at":1e2})",
      head + R"("prompt":"p","created_at":-})",
      head + R"("prompt":"p","created_at":1,"queue_idx":-12})",
      // Kinds that differ from the field's.
      head + R"("prompt":null,"created_at":1})",
      head + R"("prompt":"p","created_at":1,"media":null})",
      head + R"("prompt":"p","created_at":1,"internal_agent":null})",
      head + R"("prompt":"p","created_at":1,"internal_agent":"true"})",
      head + R"("prompt":"p","created_at":1,"references":["a",null]})",
      head + R"("prompt":"p","created_at":1,"references":["a",]})",
      head + R"("prompt":"p","created_at":1,"reference_node_ids":[null,"n",null]})",
      head + R"("prompt":"p","created_at":1,"creative_relation":"branch"})",
      head + R"("prompt":"p","created_at":1,"creative_relation":{"retry":null}})",
      head + R"("prompt":"p","created_at":1,"creative_relation":"direct"})",
      head + R"("prompt":"p","created_at":1,"visual_profile":)" +
          qv::test::sample_capsule("VP").dump() + "}",
      head + R"("prompt":"p","created_at":1,"video_options":{"b":[1.5,"x"],"a":null}})",
      head + R"("prompt":"p","created_at":1,"turns":"not a list"})",
      head + R"("prompt":"p","created_at":1,"turns":)" + nested(126) + "}",
      head + R"("prompt":"p","created_at":1,"turns":)" + nested(127) + "}",
      head + R"("prompt":"p","created_at":1,"extra":{"x":[1,{"y":"}"}]}})",
      // Grammar.
      head + R"("prompt":"p","created_at":1,})",
      head + R"("prompt":"p","created_at":1}x)",
      head + R"("prompt":"p","created_at":1)",
      head + R"("prompt":"p","created_at":1,"turns":[1 2]})",
      head + R"("prompt":"p","created_at":nul})",
      head + R"("prompt" "p","created_at":1})",
      R"({"id":"J1"})",
      "{}",
      "[]",
      "",
      "\xef\xbb\xbf" + minimal().dump(),
  };
  for (const auto& text : cases) {
    auto full = qv::json::read_json_text<GenJob>(text);
    auto quick = qv::json::read_flat_json_text<GenJob>(text);
    // Declining is always allowed, so nothing is checked then. A value from the quick reader for a
    // text that the full reader refuses would be an error, hence the check on `full` first.
    if (quick) {
      ASSERT_TRUE(full) << text << " -> " << full.error();
      EXPECT_EQ(qv::json::write_json_text(*quick), qv::json::write_json_text(*full)) << text;
    }
    // The same text goes through the function that lists use. Whichever reader it ends up with, it
    // has to accept and refuse exactly as the full one does and give the same job.
    TaskRow row;
    row.kind = "generation";
    row.payload = text;
    auto job = parse_generation_job(row);
    ASSERT_EQ(job.has_value(), full.has_value()) << text;
    if (job) EXPECT_EQ(qv::json::write_json_text(*job), qv::json::write_json_text(*full)) << text;
  }

  // The payloads this program writes, with every kind of member filled, take the quick way.
  GenJob rich = qv::test::make_job("J2", 1700000000);
  rich.media = "video";
  rich.prompt = "海边的猫\n\"暖色\"\t\\";
  rich.references = {"/a.png", "/b c.png"};
  rich.reference_node_ids = {"n1", std::nullopt};
  rich.creative_relation = CreativeRelation::kContinued;
  rich.visual_profile = visual_profile::read_capsule_value(qv::test::sample_capsule("VP")).value();
  rich.video_options = json{{"duration", 5}, {"kind", "text2video"}, {"ratio", 1.5}};
  rich.queue_idx = 3;
  const std::string written = qv::test::job_payload(rich);
  auto quick = qv::json::read_flat_json_text<GenJob>(written);
  ASSERT_TRUE(quick) << written;
  EXPECT_EQ(qv::json::write_json_text(*quick).value(), written);
}

TEST(GenJobReading, OnlyGenerationRowsWithReadablePayloadsAreJobs) {
  TaskRow row;
  row.id = "J1";
  row.kind = "generation";
  row.payload = minimal().dump();
  row.status = "done";
  EXPECT_TRUE(parse_generation_job(row));
  // The kind is compared exactly: another case or a trailing blank already makes the row something
  // other than a generation job.
  for (const char* kind : {"Generation", "generation ", "classify"}) {
    TaskRow other = row;
    other.kind = kind;
    EXPECT_FALSE(parse_generation_job(other)) << kind;
  }
  TaskRow broken = row;
  broken.payload = R"({"id":"J1"})";
  EXPECT_FALSE(parse_generation_job(broken));
}

// Compares the row as a whole, so a column read into the wrong member shows up as a difference.
TEST(TaskRows, SingleRowReadMapsEveryColumnAndRefusesBadValues) {
  qv::test::TestLibrary lib;
  auto db = lib.shared();

  qv::test::insert_task(*db, "J1", "generation", minimal().dump(), "failed", 100, "超时");
  auto row = get_task(*db, "J1");
  ASSERT_TRUE(row) << format_app_error(row.error());
  ASSERT_TRUE(*row);
  const TaskRow want{.id = "J1",
                     .kind = "generation",
                     .payload = minimal().dump(),
                     .status = "failed",
                     .attempts = 0,
                     .max_attempts = 3,
                     .error = "超时",
                     .created_at = 100,
                     .started_at = 100,
                     .finished_at = 100,
                     .provider = "codex"};
  EXPECT_EQ(**row, want);

  // An unknown id is no error: the call succeeds and holds an empty value. This is why the results
  // above are checked twice before use.
  auto none = get_task(*db, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A time stored as text is a database error, not a zero.
  {
    // SQLite keeps text that is no number as text even in an integer column, so the row really
    // holds 'soon'. The block gives the connection back before get_task needs it.
    auto conn = db->lock();
    ASSERT_TRUE(conn.execute("UPDATE task_queue SET created_at = 'soon' WHERE id = 'J1'"));
  }
  auto bad = get_task(*db, "J1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Db);
}

}  // namespace
}  // namespace qv::core::generation
