/*
 * Runs the recovery of generation jobs on a scratch library and checks the queue rows, the prompt
 * cards, the calls made to the providers and the error chunks sent to the host. A test stores its
 * rows first, then calls run(), which drives the recovery coroutine to its end. Jobs handed to the
 * providers are recorded by FakePeers from the runtime's threads, so tests that expect such calls
 * wait for their number before they read anything. The last test compares the one-pass search for
 * a turn's assets with a query per job.
 */
#include "core/generation/recovery.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "core/generation/task_store.h"
#include "platform/process.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

// Records what the recovery hands to the providers; cloud lookups answer from a table.
class FakePeers : public RecoveryPeers {
 public:
  // Keyed by job id. A job without an entry gets a successful answer that says no cloud job was
  // found, which differs from a stored failure. The map is read without the lock, so fill it
  // before run().
  std::map<std::string, Result<std::optional<std::string>>> lookups;

  // The strings are taken by value so that they live in the coroutine's frame; a reference could
  // dangle once the caller has moved on.
  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) override {
    record("find " + job_id + " " + turn_key);
    auto it = lookups.find(job_id);
    co_return it == lookups.end() ? Result<std::optional<std::string>>(std::nullopt) : it->second;
  }
  // Returns without settling the job, so a row handed over here keeps the state the recovery gave
  // it.
  boost::asio::awaitable<void> run_cloud_job(GenJob job, std::string cloud_job_id) override {
    record("cloud " + job.id + " " + cloud_job_id);
    co_return;
  }
  boost::asio::awaitable<void> resume_jimeng_job(GenJob job, std::string submit_id) override {
    // The status is recorded too, so that a test can see in what state the job was handed over.
    record("resume " + job.id + " " + submit_id + " " + job.status);
    co_return;
  }

  // Hands out a copy made under the lock, since calls may still be arriving.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once at least n calls have arrived, counting those made before the wait began; false
  // after sixty seconds. It does not show that no further call will follow.
  bool wait_for(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Notified after the lock is released, so that a woken waiter need not block on it at once.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class Recovery : public ::testing::Test {
 protected:
  // The jobs built by job() name this project and thread, and their cards need both to exist.
  void SetUp() override {
    lib.add_project("P");
    lib.add_thread("P", "T");
  }
  // Builds an unfinished job: running, with no finish time. The turn key follows from the id, so
  // job "A" has "K-A", which is what a cloud lookup must ask for.
  GenJob job(const std::string& id, const std::string& provider, std::int64_t created_at) {
    GenJob j = qv::test::make_job(id, created_at);
    j.provider = provider;
    j.status = "running";
    j.finished_at = std::nullopt;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "K-" + id;
    return j;
  }
  // A failed ASSERT leaves only this helper; the test that called it goes on with the failure
  // recorded.
  void store(const GenJob& j) { ASSERT_TRUE(upsert_generation_job(lib.db(), j)); }
  std::string text(const std::string& sql) {
    auto conn = lib.db().lock();
    return conn.query_value<std::string>(sql).value_or("<none>");
  }
  std::string node_status(const std::string& job_id) {
    return text(
        "SELECT COALESCE(json_extract(payload_json,'$.status'),'-') FROM canvas_nodes "
        "WHERE kind='prompt' AND json_extract(payload_json,'$.job_id')='" +
        job_id + "'");
  }
  std::vector<json> chunks() { return host->payloads("codex://chunk"); }
  void run() { qv::test::run_task(rt, recover_generation_jobs(ctx, peers)); }

  qv::test::TestLibrary lib;
  Runtime rt{2, 2};
  std::shared_ptr<qv::test::RecordingHost> host = std::make_shared<qv::test::RecordingHost>();
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  GenerationContext ctx = qv::test::test_generation_context(lib, rt, host);
};

TEST_F(Recovery, AnEmptyQueueDoesNothing) {
  run();
  EXPECT_TRUE(host->events().empty());
  EXPECT_TRUE(peers->calls().empty());
}

// The jobs cover each way out. Codex sessions cannot be resumed and fail, jimeng and dreamina jobs
// go on only with a submit id, and cloud jobs with an id run on. Without an id a cloud video is
// looked up by its turn key, while a cloud image fails at once. D and G share a provider, so it is
// the media that separates them.
TEST_F(Recovery, EachUnfinishedJobIsReattachedOrFailedOnce) {
  GenJob codex = job("A-codex", "codex", 10);
  GenJob jimeng_no_id = job("B-jimeng", "jimeng", 20);
  GenJob jimeng = job("C-dreamina", "dreamina", 30);
  jimeng.submit_id = "D-SUB";
  GenJob cloud_image = job("D-cloud-image", "quorvelle-cloud", 40);
  GenJob cloud_found = job("E-cloud-found", "quorvelle-cloud-video", 50);
  cloud_found.media = "video";
  GenJob cloud_lost = job("F-cloud-lost", "quorvelle-cloud-video", 60);
  cloud_lost.media = "video";
  GenJob cloud_error = job("G-cloud-error", "quorvelle-cloud", 70);
  cloud_error.media = "video";
  GenJob agent = job("H-agent", "codex", 80);
  agent.internal_agent = true;
  GenJob cloud_with_id = job("I-cloud-id", "quorvelle-cloud-fast", 90);
  cloud_with_id.submit_id = "CJ-9";
  for (const auto* j : {&codex, &jimeng_no_id, &jimeng, &cloud_image, &cloud_found, &cloud_lost,
                        &cloud_error, &agent, &cloud_with_id}) {
    store(*j);
  }
  // Another kind of task, which the recovery must leave running.
  qv::test::insert_task(lib.db(), "Z-other", "classify", "{}", "running", 5);
  peers->lookups.emplace("E-cloud-found", std::optional<std::string>("CJ-5"));
  peers->lookups.emplace("G-cloud-error", fail(AppError::cloud("查询原视频任务失败: 断网")));

  run();
  // Three lookups (E, F, G), two cloud runs (E, I) and one resume (C) make six.
  ASSERT_TRUE(peers->wait_for(6));

  // A "-" for the node means that no card exists at all, as for the internal agent's job. F and G
  // are the odd ones: their rows fail but their cards stay running, because it is still open
  // whether the first submission went through.
  const struct {
    const char* id;
    const char* row;
    const char* node;
  } rows[] = {
      {"A-codex", "failed|app 重启中断，codex 会话不可恢复", "failed"},
      {"B-jimeng", "failed|重启前未拿到 submit_id，无法续查", "failed"},
      {"C-dreamina", "running|-", "running"},
      {"D-cloud-image", "failed|重启前未拿到 submit_id，无法续查", "failed"},
      {"E-cloud-found", "running|-", "running"},
      {"F-cloud-lost", "failed|原视频提交状态待核对，不会自动重新生成", "running"},
      {"G-cloud-error", "failed|原视频提交状态待核对，不会自动重新生成", "running"},
      {"H-agent", "failed|app 重启中断，codex 会话不可恢复", "-"},
      {"I-cloud-id", "running|-", "running"},
      {"Z-other", "running|-", "-"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(
        text(std::string("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='") +
             r.id + "'"),
        r.row)
        << r.id;
    if (std::string(r.node) == "-") {
      EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM canvas_nodes WHERE "
                                      "json_extract(payload_json,'$.job_id')='") +
                          r.id + "'"),
                0)
          << r.id;
    } else {
      EXPECT_EQ(node_status(r.id), r.node) << r.id;
    }
  }
  // The found cloud id is kept on the row before its run starts.
  EXPECT_EQ(text("SELECT json_extract(payload,'$.submit_id') FROM task_queue WHERE "
                 "id='E-cloud-found'"),
            "CJ-5");

  auto calls = peers->calls();
  // The handed-over jobs run side by side, so the order of their calls is not fixed.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "cloud E-cloud-found CJ-5", "cloud I-cloud-id CJ-9",
                       "find E-cloud-found K-E-cloud-found", "find F-cloud-lost K-F-cloud-lost",
                       "find G-cloud-error K-G-cloud-error", "resume C-dreamina D-SUB running"}));

  // Stored and sent texts differ only for the missing submit id.
  std::map<std::string, std::string> sent;
  for (const auto& c : chunks()) {
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c["kind"], "error");
    sent[c["job_id"]] = c["message"];
  }
  // One entry for each failed row: A, B, D, F, G and H. The map is keyed by job, so a second chunk
  // for the same job would not raise this number.
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent["B-jimeng"], "未拿到 submit_id，无法续查");
  EXPECT_EQ(sent["F-cloud-lost"], "原视频提交状态待核对，不会自动重新生成");
  EXPECT_EQ(sent["H-agent"], "app 重启中断，codex 会话不可恢复");
}

// A has no submit id and is looked up again, but finding nothing must not replace its error. B has
// an id, so it goes back to running with its error cleared. C is an image and stays failed.
TEST_F(Recovery, FailedCloudVideosAreRearmedButKeepTheirOwnError) {
  GenJob known_reason = job("A", "quorvelle-cloud-video", 10);
  known_reason.media = "video";
  GenJob submitted = job("B", "quorvelle-cloud-video", 20);
  submitted.media = "video";
  submitted.submit_id = "CJ-B";
  GenJob image = job("C", "quorvelle-cloud", 30);
  for (const auto* j : {&known_reason, &submitted, &image}) {
    store(*j);
    ASSERT_TRUE(mark_task_failed(lib.db(), j->id, "额度不足"));
  }
  // A fixed time that a fresh write would not produce, so the check on A also shows that its row
  // was not finished a second time.
  lib.exec("UPDATE task_queue SET finished_at=1234");

  // Two rounds stand for two starts of the app: a lookup that found nothing must be tried again
  // next time.
  for (int start = 0; start < 2; ++start) {
    run();
    // Each start adds one lookup for A and one run for B, so the totals are 2 and then 4.
    ASSERT_TRUE(peers->wait_for(2 + 2 * start));
    EXPECT_EQ(text("SELECT status||'|'||error||'|'||finished_at FROM task_queue WHERE id='A'"),
              "failed|额度不足|1234");
    EXPECT_EQ(text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='B'"),
              "running|-");
    EXPECT_EQ(text("SELECT status FROM task_queue WHERE id='C'"), "failed");
    EXPECT_TRUE(chunks().empty());
    // FakePeers never finishes B, so it is put back to failed by hand for the next start.
    lib.exec(
        "UPDATE task_queue SET status='failed', error='额度不足', finished_at=1234 WHERE "
        "id='B'");
  }
  auto calls = peers->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "find A K-A"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cloud B CJ-B"), 2);
}

TEST_F(Recovery, CanvasIsRepairedForFinishedJobsWithTheirOutputs) {
  GenJob done = job("J", "codex", 10);
  done.status = "done";
  done.session_id = "S";
  done.visual_profile = visual_profile::read_capsule_value(qv::test::sample_capsule("VP", 2));
  store(done);
  lib.exec(
      "INSERT INTO assets (id,name,store_path,created_at) VALUES ('a1','n','/s/a1.png',1),"
      "('a2','n','/s/a2.png',1)");
  // Both records name job J and its turn K-J, which makes a1 and a2 the outputs of that turn.
  for (const char* a : {"a1", "a2"}) {
    qv::test::GenerationMeta meta;
    meta.job_id = "J";
    meta.turn_key = "K-J";
    qv::test::insert_analysis_at(lib.db(), std::string("m-") + a, a, "generation_meta",
                                 qv::test::generation_meta_payload(meta), 5);
  }
  // A record of another turn and one whose asset is gone change nothing.
  qv::test::GenerationMeta other;
  // The job is the same but the turn differs. Matching on the job alone would add b1 and give
  // three output cards instead of two.
  other.job_id = "J";
  other.turn_key = "K-other";
  lib.exec("INSERT INTO assets (id,name,store_path,created_at) VALUES ('b1','n','/s/b1.png',1)");
  qv::test::insert_analysis_at(lib.db(), "m-b1", "b1", "generation_meta",
                               qv::test::generation_meta_payload(other), 5);

  run();
  EXPECT_EQ(node_status("J"), "done");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 2);
  EXPECT_EQ(text("SELECT json_extract(payload_json,'$.visual_profile.profile_id') FROM "
                 "canvas_nodes WHERE kind='prompt'"),
            "VP");
  // The job is already done, so only its canvas is repaired and no provider is asked.
  EXPECT_TRUE(peers->calls().empty());

  // The next start finds the cards current and leaves them (and the canvas's time) alone.
  lib.exec("UPDATE canvas_nodes SET updated_at=7; UPDATE project_canvases SET updated_at=7");
  // The 7 marks every card and the canvas as untouched; any rewrite in this run would replace it
  // with another time.
  run();
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE updated_at<>7"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_canvases WHERE updated_at<>7"), 0);

  // A row that says otherwise than its card, or a missing output card, is repaired.
  ASSERT_TRUE(mark_task_failed(lib.db(), "J", "x"));
  run();
  EXPECT_EQ(node_status("J"), "failed");
  lib.exec("DELETE FROM canvas_nodes WHERE kind='asset' AND asset_id='a2'");
  // With the row done again, one run has two things to repair: the card's status, still "failed",
  // and the missing card for a2.
  ASSERT_TRUE(mark_task_done(lib.db(), "J"));
  run();
  EXPECT_EQ(node_status("J"), "done");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 2);
}

TEST_F(Recovery, RowsLookRightToSqliteItself) {
  if (!qv::test::have_program("sqlite3")) GTEST_SKIP() << "sqlite3 not available";
  GenJob a = job("A", "codex", 10);
  GenJob b = job("B", "jimeng", 20);
  GenJob c = job("C", "jimeng", 30);
  c.submit_id = "S";
  for (const auto* j : {&a, &b, &c}) store(*j);
  run();
  // Only C has a submit id and is handed over; A and B fail without any call to a provider.
  ASSERT_TRUE(peers->wait_for(1));

  platform::ProcessOptions o;
  o.program = "sqlite3";
  // The separate program opens the same database file, so it sees what was really stored and not
  // what this process's connection believes. The last column is 1 when the payload's turn key
  // equals the row's launch id.
  o.args = {lib.paths().db_path.string(),
            "SELECT id, status, COALESCE(error,'-'), finished_at IS NOT NULL, "
            "json_extract(payload,'$.turn_key') = creative_launch_id FROM task_queue ORDER BY id;"
            "PRAGMA integrity_check;"};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : format_app_error(r.error()));
  // C is still running, so its finished flag is 0 where A and B have 1. The closing "ok" is the
  // answer of integrity_check for a sound file.
  EXPECT_EQ(r->out,
            "A|failed|app 重启中断，codex 会话不可恢复|1|1\n"
            "B|failed|重启前未拿到 submit_id，无法续查|1|1\n"
            "C|running|-|0|1\n"
            "ok\n");
}

// The per-job statement of the recovery's canvas repair, as the single pass replaces it.
std::vector<std::string> per_job_assets(db::Database& db, const std::string& job,
                                        const std::string& turn) {
  // Serves as the expected answer. Records without a time sort as if it were 0, and equal times
  // are ordered by record id, so the single pass has to keep the same order as well as the same
  // assets.
  auto conn = db.lock();
  return conn
      .query_all(
          "SELECT DISTINCT asset_id FROM analyses\n"
          "             WHERE kind='generation_meta'\n"
          "               AND json_extract(payload,'$.job_id')=?1\n"
          "               AND json_extract(payload,'$.turn_key')=?2\n"
          "             ORDER BY COALESCE(created_at,0),id",
          [](const db::Statement& s) { return s.get_text(0); }, job, turn)
      .value();
}

TEST_F(Recovery, OnePassFindsWhatThePerJobStatementFinds) {
  // The numbers of this generator are fixed by the C++ standard, and pick uses a plain remainder
  // instead of a library distribution, so each run draws the same records. pick(n) gives 0 to n-1.
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int a = 0; a < 60; ++a) {
    lib.exec("INSERT INTO assets (id,name,store_path,created_at) VALUES ('a" + std::to_string(a) +
             "','n','/s/" + std::to_string(a) + "',1)");
  }
  // An asset has one record per turn that produced it (which order the engine gives an asset
  // recorded twice for one turn is not defined); records of several turns may share an asset.
  std::set<std::tuple<std::string, std::string, std::string>> used;
  for (int i = 0; i < 400; ++i) {
    qv::test::GenerationMeta meta;
    meta.job_id = "J" + std::to_string(pick(12));
    meta.turn_key = "T" + std::to_string(pick(3));
    // About one record in ten has no turn key. It can match no wanted turn, since a comparison
    // with NULL is never true in SQL.
    if (pick(10) == 0) meta.turn_key = std::nullopt;
    const std::string asset = "a" + std::to_string(pick(60));
    // Skips an asset already drawn for this job and turn, so the order of the expected list stays
    // defined.
    if (!used.emplace(*meta.job_id, meta.turn_key.value_or(""), asset).second) continue;
    // Random ids make the order by id differ from the order of insertion. Should an id come up
    // twice, INSERT OR IGNORE drops the second record, and both searches then go without it.
    const std::string id = "r" + std::to_string(pick(1000000));
    auto conn = lib.db().lock();
    // One record in five has no time and the rest get 0 to 7, so there are many ties, including
    // records without a time against those at 0.
    auto created =
        pick(5) == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(pick(8));
    ASSERT_TRUE(
        conn.execute("INSERT OR IGNORE INTO analyses (id,asset_id,kind,payload,provider,"
                     "created_at) VALUES (?1,?2,'generation_meta',?3,'codex',?4)",
                     id, asset, qv::test::generation_meta_payload(meta), created));
  }
  std::vector<TurnKey> wanted;
  // Asks for 13 jobs with 4 turns each, 52 keys, while the records use only J0 to J11 and T0 to
  // T2. The keys with J12 or T3 must therefore find nothing.
  for (int j = 0; j < 13; ++j) {
    for (int t = 0; t < 4; ++t)
      wanted.emplace_back("J" + std::to_string(j), "T" + std::to_string(t));
  }
  auto map = turn_assets_map(lib.db(), wanted);
  ASSERT_TRUE(map) << format_app_error(map.error());
  for (const auto& [job, turn] : wanted) {
    auto it = map->find({job, turn});
    // A turn without records may be absent from the map, which counts as an empty list. Comparing
    // whole vectors checks the order too.
    const auto ours = it == map->end() ? std::vector<std::string>{} : it->second;
    EXPECT_EQ(ours, per_job_assets(lib.db(), job, turn)) << job << " " << turn;
  }
}

}  // namespace
}  // namespace qv::core::generation
