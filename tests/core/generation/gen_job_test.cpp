#include "core/generation/gen_job.h"

#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/test_library.h"
#include "core/generation/task_queue.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

// The smallest payload that reads: the five required keys.
json minimal() {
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
    if (!job) {
      EXPECT_TRUE(format_app_error(job.error()).starts_with("json: ")) << text;
    }
  }
}

TEST(GenJobReading, OnlyGenerationRowsWithReadablePayloadsAreJobs) {
  TaskRow row;
  row.id = "J1";
  row.kind = "generation";
  row.payload = minimal().dump();
  row.status = "done";
  EXPECT_TRUE(parse_generation_job(row));
  for (const char* kind : {"Generation", "generation ", "classify"}) {
    TaskRow other = row;
    other.kind = kind;
    EXPECT_FALSE(parse_generation_job(other)) << kind;
  }
  TaskRow broken = row;
  broken.payload = R"({"id":"J1"})";
  EXPECT_FALSE(parse_generation_job(broken));
}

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

  auto none = get_task(*db, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A time stored as text is a database error, not a zero.
  {
    auto conn = db->lock();
    ASSERT_TRUE(conn.execute("UPDATE task_queue SET created_at = 'soon' WHERE id = 'J1'"));
  }
  auto bad = get_task(*db, "J1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Db);
}

}  // namespace
}  // namespace qv::core::generation
