/*
 * Exercises the task_queue table through the life of a generation job. A job is upserted as a row
 * plus a serialized payload, marked done, failed or cancelled, perhaps re-armed by turn key or
 * submit id, and deleted once finished. The row status and the status inside the payload are
 * separate values that may differ, so the tests read both with plain SQL. The closing tests cover
 * the list of active rows, its order, and the job list built from it.
 */
#include "core/generation/task_store.h"

#include <gtest/gtest.h>

#include <future>

#include "common/generation_records.h"
#include "common/providers.h"
#include "common/test_library.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;
using test::kProviders;

class TaskStore : public ::testing::Test {
 protected:
  // These are the owners that the jobs below refer to. The last thread id is t\1, with one real
  // backslash, for the test of how owners are escaped in messages.
  void SetUp() override {
    lib.add_project("P");
    lib.add_project("P2");
    for (const char* t : {"T", "T2", "t\\1"}) lib.add_thread("P", t);
  }
  // Holds the database lock for this one query and gives it back on return, so calls can be mixed
  // freely with the store functions. A failed query records a test failure and yields "<error>",
  // which lets the comparison around it still run.
  std::string text(const std::string& sql) {
    auto conn = lib.db().lock();
    auto v = conn.query_value<std::string>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or("<error>");
  }
  // A job owned by P and T, created at 100 and not finished. Its turn key K ends up in the
  // creative_launch_id column.
  GenJob job(const std::string& id, std::string status = "running") {
    GenJob j = qv::test::make_job(id, 100);
    j.status = std::move(status);
    j.finished_at = std::nullopt;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "K";
    return j;
  }
  // Gives status, error and finish time as one string, for example "running|-|-". In SQL, joining
  // with NULL makes the whole result NULL, so COALESCE puts a dash in place of an absent error or
  // finish time.
  std::string row(const std::string& id) {
    return text(
        "SELECT status||'|'||COALESCE(error,'-')||'|'||COALESCE(finished_at,'-') FROM "
        "task_queue WHERE id='" +
        id + "'");
  }

  qv::test::TestLibrary lib;
};

TEST(RowStatus, JobStatusesMapToTheFiveRowStates) {
  // Several job statuses share one row state: submitting is still queued, and cancelled_local is
  // stored as cancelled. A status without a mapping of its own, such as paused or the empty one,
  // falls back to running, so its row stays active.
  const std::pair<const char*, const char*> cases[] = {
      {"done", "done"},         {"failed", "failed"},       {"queued", "queued"},
      {"submitting", "queued"}, {"cancelled", "cancelled"}, {"cancelled_local", "cancelled"},
      {"running", "running"},   {"querying", "running"},    {"downloading", "running"},
      {"ingesting", "running"}, {"paused", "running"},      {"", "running"},
  };
  for (auto [job, row] : cases) EXPECT_EQ(row_status_for_job_status(job), row) << job;
}

TEST_F(TaskStore, UpsertInsertsThenUpdatesKeepingKindCreationAndAttempts) {
  GenJob j = job("J", "submitting");
  ASSERT_EQ(upsert_generation_job(lib.db(), j).value(), "J");
  // The start time is expected to be 100 as well, the creation time that the job carries.
  EXPECT_EQ(text("SELECT kind||'|'||status||'|'||created_at||'|'||started_at||'|'||provider||'|'||"
                 "project_id||'|'||thread_id||'|'||creative_launch_id FROM task_queue"),
            "generation|queued|100|100|codex|P|T|K");
  EXPECT_EQ(text("SELECT payload FROM task_queue"), serialize_gen_job_payload(j).value());

  // Plants values in the row that the job does not carry, to see which of them survive the next
  // upsert. The error is cleared, while attempts stays 2 and created_at stays 7.
  lib.exec("UPDATE task_queue SET error='old', attempts=2, kind='generation', created_at=7");
  j.status = "done";
  j.created_at = 999;  // the stored creation time wins
  j.finished_at = 130;
  j.provider = "jimeng";
  // The turn key is not part of the owner, so an upsert may change it.
  j.turn_key = "K2";
  ASSERT_TRUE(upsert_generation_job(lib.db(), j));
  EXPECT_EQ(text("SELECT status||'|'||COALESCE(error,'-')||'|'||attempts||'|'||created_at||'|'||"
                 "finished_at||'|'||provider||'|'||creative_launch_id FROM task_queue"),
            "done|-|2|7|130|jimeng|K2");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM task_queue"), 1);
}

TEST_F(TaskStore, OwnerNeverChangesThroughAnUpsert) {
  // The owner is the pair of project and thread, compared as a whole. Filling in an absent half is
  // refused just like replacing or clearing one. A null message marks a case that must succeed.
  struct Case {
    std::optional<std::string> stored_project, stored_thread, project, thread;
    const char* message;
  };
  // The messages are raw strings, so their backslashes are literal: the thread t\1 is expected
  // with its backslash doubled.
  const Case cases[] = {
      {"P", "T", "P", "T2",
       R"(generation job J owner cannot change from (Some("P"), Some("T")) to (Some("P"), Some("T2")))"},
      {std::nullopt, std::nullopt, "P", std::nullopt,
       R"(generation job J owner cannot change from (None, None) to (Some("P"), None))"},
      {"P", "t\\1", std::nullopt, "t\\1",
       R"(generation job J owner cannot change from (Some("P"), Some("t\\1")) to (None, Some("t\\1")))"},
      {"P", "T", "P", "T", nullptr},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    lib.exec("DELETE FROM task_queue");
    GenJob stored = job("J");
    stored.project_id = c.stored_project;
    stored.thread_id = c.stored_thread;
    ASSERT_TRUE(upsert_generation_job(lib.db(), stored));
    const std::string before = text("SELECT payload FROM task_queue");

    GenJob next = stored;
    next.project_id = c.project;
    next.thread_id = c.thread;
    // A changed prompt makes the new payload differ from the stored one, so a refused upsert that
    // had still written something would show in the comparison below.
    next.prompt = "changed";
    auto r = upsert_generation_job(lib.db(), next);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(format_app_error(r.error()), c.message);
      EXPECT_EQ(text("SELECT payload FROM task_queue"), before);
    } else {
      EXPECT_TRUE(r) << format_app_error(r.error());
    }
  }
  // A quotation mark inside the owner is escaped too.
  lib.exec("DELETE FROM task_queue");
  lib.add_project("p\"q");
  GenJob q = job("J");
  q.project_id = "p\"q";
  q.thread_id = std::nullopt;
  ASSERT_TRUE(upsert_generation_job(lib.db(), q));
  q.project_id = std::nullopt;
  EXPECT_EQ(format_app_error(upsert_generation_job(lib.db(), q).error()),
            R"(generation job J owner cannot change from (Some("p\"q"), None) to (None, None))");
}

// The marks do not look at the current status: the same row goes from done to failed, cancelled
// and done again. An error once stored stays through the later marks, and the payload is left as
// it was.
TEST_F(TaskStore, MarksChangeOnlyStatusFinishAndErrorOfAnyRow) {
  ASSERT_TRUE(upsert_generation_job(lib.db(), job("J", "done")));
  const std::string payload = text("SELECT payload FROM task_queue");
  ASSERT_TRUE(mark_task_failed(lib.db(), "J", "坏了"));
  // Only the start is compared because the finish time after the last bar is not a value fixed by
  // the test.
  EXPECT_TRUE(row("J").starts_with("failed|坏了|"));
  ASSERT_TRUE(mark_task_cancelled(lib.db(), "J"));
  EXPECT_TRUE(row("J").starts_with("cancelled|坏了|"));
  ASSERT_TRUE(mark_task_done(lib.db(), "J"));
  EXPECT_TRUE(row("J").starts_with("done|坏了|"));
  // Takes the text after the last bar, the finish time; a dash there would mean that it is still
  // NULL.
  EXPECT_NE(row("J").substr(row("J").rfind('|') + 1), "-");
  EXPECT_EQ(text("SELECT payload FROM task_queue"), payload);

  // The unary plus turns each lambda into a plain function pointer, which gives the four one
  // common type for the list. An unknown id counts as success for each of them and creates no row.
  for (auto* f : {+[](db::Database& d) { return mark_task_failed(d, "nobody", "x"); },
                  +[](db::Database& d) { return mark_task_done(d, "nobody"); },
                  +[](db::Database& d) { return mark_task_cancelled(d, "nobody"); },
                  +[](db::Database& d) { return delete_finished_task(d, "nobody"); }}) {
    EXPECT_TRUE(f(lib.db()));
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM task_queue"), 1);
}

TEST_F(TaskStore, DeleteTakesOnlyFinishedRows) {
  for (const char* s : {"running", "queued", "done", "failed", "cancelled"}) {
    ASSERT_TRUE(upsert_generation_job(lib.db(), job(s, s)));
    // The call succeeds for running and queued rows too; it just leaves them in place. The count
    // of survivors below is what tells the cases apart.
    ASSERT_TRUE(delete_finished_task(lib.db(), s));
  }
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM task_queue ORDER BY id)"),
            "queued,running");
}

TEST_F(TaskStore, RearmByTurnKeyMatchesTheStoredRow) {
  GenJob cloud = job("C", "failed");
  cloud.media = "video";
  cloud.provider = "quorvelle-cloud-video";
  ASSERT_TRUE(upsert_generation_job(lib.db(), cloud));
  // Gives the row an error and a finish time, both of which a re-arm has to clear.
  ASSERT_TRUE(mark_task_failed(lib.db(), "C", "boom"));

  GenJob other_key = cloud;
  other_key.turn_key = "other";
  // A row that does not match is a successful call with the value false, not an error, and the row
  // keeps its state.
  EXPECT_FALSE(rearm_generation_task_by_turn_key(lib.db(), kProviders, other_key).value());
  EXPECT_TRUE(row("C").starts_with("failed|boom|"));

  // The job passed in still says failed, yet the row becomes running: the re-arm sets the row
  // state itself and does not derive it from the job's status.
  EXPECT_TRUE(rearm_generation_task_by_turn_key(lib.db(), kProviders, cloud).value());
  EXPECT_EQ(row("C"), "running|-|-");
  // Not failed or cancelled any more: no second re-arm.
  EXPECT_FALSE(rearm_generation_task_by_turn_key(lib.db(), kProviders, cloud).value());
  ASSERT_TRUE(mark_task_done(lib.db(), "C"));
  EXPECT_FALSE(rearm_generation_task_by_turn_key(lib.db(), kProviders, cloud).value());
}

TEST_F(TaskStore, RearmBySubmitIdWritesThePayloadOfTheMatchingRow) {
  GenJob dj = job("D", "failed");
  dj.media = "video";
  dj.provider = "jimeng";
  dj.submit_id = "S1";
  ASSERT_TRUE(upsert_generation_job(lib.db(), dj));
  // Changes the row alone; the payload keeps the status failed that the job was stored with.
  ASSERT_TRUE(mark_task_cancelled(lib.db(), "D"));
  const std::string before = text("SELECT payload FROM task_queue");

  GenJob other = dj;
  other.submit_id = "S2";
  EXPECT_FALSE(rearm_generation_task_by_submit_id(lib.db(), kProviders, other).value());
  EXPECT_EQ(text("SELECT payload FROM task_queue"), before);

  GenJob again = dj;
  // The payload takes over querying word for word, while the row says running.
  again.status = "querying";
  EXPECT_TRUE(rearm_generation_task_by_submit_id(lib.db(), kProviders, again).value());
  EXPECT_EQ(row("D"), "running|-|-");
  EXPECT_EQ(text("SELECT json_extract(payload,'$.status') FROM task_queue"), "querying");
}

TEST_F(TaskStore, RearmRefusalsComeBeforeTheDatabase) {
  GenJob image = job("I");
  image.provider = "quorvelle-cloud";
  GenJob no_turn = image;
  no_turn.media = "video";
  no_turn.turn_key = std::nullopt;
  // Has a submit id, but its provider name is not one this call accepts; the test above re-arms
  // the same kind of job under jimeng.
  GenJob dreamina_name = job("D");
  dreamina_name.media = "video";
  dreamina_name.provider = "dreamina";
  dreamina_name.submit_id = "S";
  GenJob no_submit = dreamina_name;
  no_submit.provider = "jimeng";
  no_submit.submit_id = std::nullopt;
  GenJob option_id = no_submit;
  option_id.submit_id = "--download_dir=elsewhere";
  // An orphan's claim would make its row: an id the CLI could misread never gets that far.
  std::vector<GenJob> orphans;
  // No id, an empty one, one that starts with a dash like a command line option, and one of 16
  // MiB. All four must give the same error.
  for (std::optional<std::string> id :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("-rf"),
        std::optional<std::string>(std::string(16 << 20, 'a'))}) {
    GenJob orphan = job("orphan");
    orphan.project_id = orphan.thread_id = orphan.turn_key = std::nullopt;
    orphan.provider = "jimeng";
    orphan.submit_id = std::move(id);
    orphans.push_back(std::move(orphan));
  }

  // The lock stays taken: a call that touched the database would never answer.
  auto held = lib.db().lock();
  // The launch policy matters: a deferred task would run on this thread only when asked for, and
  // wait_for would report it as deferred instead of ready.
  auto refused = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (const GenJob* j : {&image, &no_turn}) {
      auto r = rearm_generation_task_by_turn_key(lib.db(), kProviders, *j);
      out.push_back(r ? "ok" : format_app_error(r.error()));
    }
    for (const GenJob* j : {&dreamina_name, &no_submit, &option_id}) {
      auto r = rearm_generation_task_by_submit_id(lib.db(), kProviders, *j);
      out.push_back(r ? "ok" : format_app_error(r.error()));
    }
    for (const GenJob& j : orphans) {
      auto r = claim_orphan_generation_job(lib.db(), j);
      out.push_back(r ? "ok" : format_app_error(r.error()));
    }
    return out;
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string invalid = "即梦: 无效的即梦任务编号";
  // The answers come in call order: two by turn key, two by submit id, then the option-like id and
  // the four orphans, which share the message for an invalid id.
  EXPECT_EQ(refused.get(),
            (std::vector<std::string>{"待取回的云视频任务无效", "待取回的云视频任务无效",
                                      "待取回的视频任务无效", "待取回的视频任务无效", invalid,
                                      invalid, invalid, invalid, invalid}));
}

TEST_F(TaskStore, ActiveRowsOfEveryKindOldestFirstAndTheJobList) {
  GenJob a = job("A", "querying");
  a.created_at = 30;
  GenJob agent = job("B");
  agent.created_at = 20;
  agent.internal_agent = true;
  GenJob done = job("C", "done");
  done.created_at = 10;
  for (const auto* j : {&a, &agent, &done}) ASSERT_TRUE(upsert_generation_job(lib.db(), *j));
  // X is of another kind, and Y is a generation row whose payload holds nothing but an id. Both
  // belong in the list of active rows, but neither reaches the job list.
  qv::test::insert_task(lib.db(), "X", "classify", "{}", "queued", 25);
  qv::test::insert_task(lib.db(), "Y", "generation", R"({"id":"Y"})", "running", 5);

  auto rows = list_active_tasks(lib.db());
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Creation times order the rows as 5, 20, 25 and 30; C is older than three of them but is done.
  // The job list then keeps A alone, since B is marked as an internal agent.
  EXPECT_EQ(ids, (std::vector<std::string>{"Y", "B", "X", "A"}));

  auto list = collect_active_generation_jobs(*rows);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "A");
  EXPECT_TRUE(list[0].running);
  EXPECT_EQ(list[0].turn_key, "K");
  const json written = json::parse(qv::json::write_json_text(list[0]).value());
  // Pins the number of top-level members in the written JSON, so adding or dropping one has to be
  // matched here.
  EXPECT_EQ(written.size(), 23u);

  // A finished job still listed (row read by id) shows as not running.
  TaskRow finished = *get_task(lib.db(), "C").value();
  EXPECT_FALSE(collect_active_generation_jobs({finished}).at(0).running);
}

// Rows of one second keep a fixed order: queued before running, then the order they were
// written in; finished rows never show, however many there are.
TEST_F(TaskStore, ActiveRowsOfOneSecondKeepQueuedFirstThenWritingOrder) {
  // At second 7 the queued q1, q2 and q4 come first and then r1 and r2, each group in the order
  // written. At second 3, q3 precedes r0 although it was written later.
  const std::tuple<const char*, const char*, std::int64_t> rows[] = {
      {"r1", "running", 7}, {"q1", "queued", 7}, {"d1", "done", 7},      {"r0", "running", 3},
      {"r2", "running", 7}, {"q2", "queued", 7}, {"f1", "failed", 1},    {"q9", "queued", 9},
      {"r9", "running", 9}, {"q3", "queued", 3}, {"c1", "cancelled", 7}, {"q4", "queued", 7},
  };
  for (const auto& [id, status, at] : rows) {
    qv::test::insert_task(lib.db(), id, "generation", "{}", status, at);
  }
  auto listed = list_active_tasks(lib.db());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"q3", "r0", "q1", "q2", "q4", "r1", "r2", "q9", "r9"}));
}

}  // namespace
}  // namespace qv::core::generation
