/*
 * Covers the search for generation tasks that a remote listing knows and the library does not.
 * Task records are first collected from a JSON listing of any shape, then filtered by type, status
 * and the submit ids already known. Those ids come from the library's generation jobs and from its
 * stored generation records. The walk and the filter work on plain values; only the last test
 * needs a database.
 */
#include "core/generation/dreamina_orphans.h"

#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/test_library.h"
#include "core/generation/task_store.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

// Keeps order and repeats, so the comparisons check both.
std::vector<std::string> ids(const std::vector<DreaminaOrphan>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.submit_id);
  return out;
}

// An object is a record only if both the submit id and the status are there and the id is a
// string; otherwise the walk goes on inside it. Equal ids are not merged.
TEST(OrphanWalk, TaskRecordsAreFoundAtAnyDepthInWalkOrder) {
  const struct {
    const char* listing;
    std::vector<std::string> found;
  } cases[] = {
      {R"({"data":{"list":[{"submit_id":"a","gen_status":"success"},[{"submit_id":"b","gen_status":"querying"}]]}})",
       {"a", "b"}},
      // Members are walked in ascending order of their keys, whatever their order in the text.
      {R"({"z":{"submit_id":"z1","gen_status":"s"},"a":{"submit_id":"a1","gen_status":"s"}})",
       {"a1", "z1"}},
      // A record is not looked into; a non-record is.
      {R"({"submit_id":"outer","gen_status":"s","inner":{"submit_id":"x","gen_status":"s"}})",
       {"outer"}},
      {R"({"submit_id":"no-status","tasks":[{"submit_id":"in","gen_status":"s"}]})", {"in"}},
      {R"([{"submit_id":5,"gen_status":"s","x":{"submit_id":"deep","gen_status":"s"}}])", {"deep"}},
      {R"([{"submit_id":"d","gen_status":"s"},{"submit_id":"d","gen_status":"s"}])", {"d", "d"}},
      {R"("text")", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(collect_task_records(json::parse(c.listing))), c.found) << c.listing;
  }
  const auto one = collect_task_records(json::parse(
      R"({"submit_id":"s","gen_status":"success","prompt":3,"gen_task_type":"text2image"})"));
  ASSERT_EQ(one.size(), 1u);
  // A prompt that is not a string becomes empty and does not cost the record.
  EXPECT_EQ(one[0], (DreaminaOrphan{"s", "", "text2image", "success"}));
}

// Types and statuses are matched with their case, so records 6 and 7 fall out. image2video stays
// while text2video goes, and the last record is dropped only because its id is known.
TEST(OrphanWalk, OnlyUnknownImageTasksThatSucceededOrQueryAreKept) {
  const std::vector<DreaminaOrphan> records = {
      {"1", "p", "text2image", "success"},   {"2", "p", "image2image", "querying"},
      {"3", "p", "image2video", "querying"}, {"4", "p", "text2video", "success"},
      {"5", "p", "text2image", "fail"},      {"6", "p", "Text2Image", "success"},
      {"7", "p", "text2image", "Success"},   {"known", "p", "text2image", "success"},
  };
  EXPECT_EQ(ids(filter_orphans(records, {"known"})), (std::vector<std::string>{"1", "2", "3"}));
}

// A job counts whatever became of it, so failed and cancelled ones are known too. Payloads that
// cannot be read or hold no string id are passed over without an error, and ids in other kinds of
// rows do not count.
TEST(OrphanWalk, KnownSubmitIdsComeFromEveryJobAndEveryRecord) {
  qv::test::TestLibrary lib;
  GenJob failed = qv::test::make_job("F", 1);
  failed.submit_id = "S-failed";
  GenJob cancelled = qv::test::make_job("C", 2);
  cancelled.submit_id = "S-cancelled";
  GenJob none = qv::test::make_job("N", 3);
  for (const auto* j : {&failed, &cancelled, &none})
    ASSERT_TRUE(upsert_generation_job(lib.db(), *j));
  ASSERT_TRUE(mark_task_failed(lib.db(), "F", "x"));
  ASSERT_TRUE(mark_task_cancelled(lib.db(), "C"));
  qv::test::insert_task(lib.db(), "bad", "generation", "{broken", "done", 4);
  qv::test::insert_task(lib.db(), "other", "classify", R"({"submit_id":"S-other"})", "done", 5);

  lib.add_asset_row({.id = "a"});
  qv::test::GenerationMeta meta;
  meta.submit_id = "S-record";
  qv::test::insert_analysis_at(lib.db(), "m1", "a", "generation_meta",
                               qv::test::generation_meta_payload(meta), 1);
  qv::test::insert_analysis_at(lib.db(), "m2", "a", "generation_meta", "not json", 1);
  qv::test::insert_analysis_at(lib.db(), "m3", "a", "generation_meta", R"({"submit_id":7})", 1);
  qv::test::insert_analysis_at(lib.db(), "m4", "a", "caption", R"({"submit_id":"S-caption"})", 1);

  auto known = known_submit_ids(lib.db());
  ASSERT_TRUE(known) << format_app_error(known.error());
  EXPECT_EQ(*known, (std::unordered_set<std::string>{"S-failed", "S-cancelled", "S-record"}));

  // A failed query must not look like an empty set: with no known ids, the filter would take the
  // library's own tasks for orphans.
  lib.exec("DROP TABLE analyses");
  auto broken = known_submit_ids(lib.db());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(format_app_error(broken.error()).starts_with("db: "));
}

}  // namespace
}  // namespace qv::core::generation
