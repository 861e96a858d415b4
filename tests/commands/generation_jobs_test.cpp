// The generation panel's job commands over a real library, with the recovery peers the program
// wires at start-up: the real Dreamina resumption and queries (the fake CLI behind the real
// launcher) and a scripted cloud.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/generation/running_jobs.h"
#include "core/generation/task_store.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/dreamina_queries.h"
#include "shell/generation_tasks.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using core::generation::GenJob;
using nlohmann::json;

// The cloud's side: lookups answered from a script, runs recorded.
class ScriptedCloud : public providers::cloud::CloudJobs {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) override {
    // Held until the coroutine ends, which is fine as nothing in the body suspends. The lookup is
    // recorded whatever answer was scripted.
    std::lock_guard lock(mu_);
    lookups.push_back(job_id + "/" + turn_key);
    co_return lookup_answer;
  }
  boost::asio::awaitable<void> run_cloud_job(GenJob job,
                                             std::optional<std::string> cloud_job_id) override {
    {
      // The inner scope frees the mutex before the notify, so a woken waiter can take it at once.
      // A run without a cloud job id is recorded as "-".
      std::lock_guard lock(mu_);
      runs.emplace_back(std::move(job), cloud_job_id.value_or("-"));
    }
    cv_.notify_all();
    co_return;
  }
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string) override { co_return; }

  // True once at least n runs are recorded, including those that came before the call; false after
  // 60 seconds. It does not notice extra runs, so tests compare the contents afterwards.
  bool wait_for_runs(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return runs.size() >= n; });
  }

  // By default the lookup succeeds and finds nothing, which is different from a failed lookup.
  // Tests write it without the mutex, so set it before the command that triggers a lookup.
  Result<std::optional<std::string>> lookup_answer = std::optional<std::string>();
  std::vector<std::string> lookups;
  std::vector<std::pair<GenJob, std::string>> runs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Puts the job commands on top of a scratch library, a recording host, the scripted cloud and the
// fake CLI. Member order matters: ctx_ is built from lib_, runtime_ and host_, so these have to be
// declared before it.
class GenerationJobCommands : public ::testing::Test {
 protected:
  GenerationJobCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    providers::dreamina::DreaminaLimits fast;
    // Keeps the pause between polls at one millisecond so that tests are not slowed by it.
    fast.poll_wait = std::chrono::milliseconds(1);
    // The peers get the same job registry and CLI lock as the commands, so a recovered run and a
    // command see each other.
    shell::GenerationPeers peers{cloud_, providers::dreamina::dreamina_cli_queries(fast),
                                 app_.deps->running_jobs, app_.deps->dreamina_cli_lock};
    app_.deps->recovery_peers = shell::make_recovery_peers(ctx_, peers);
    app_.deps->generation = std::make_shared<core::generation::GenerationContext>(ctx_);
    app_.attach_generation();
    // The project and thread that on_canvas() puts its jobs into.
    lib_.add_project("P");
    lib_.add_thread("P", "T");
  }
  ~GenerationJobCommands() override { runtime_.shutdown(); }

  // A job stored with job status `status` and then row status `row`.
  GenJob store(const std::string& id, std::int64_t created_at, const std::string& status,
               const std::string& row, const std::function<void(GenJob&)>& edit = {}) {
    GenJob j = test::make_job(id, created_at);
    j.status = status;
    // Runs after the status is set, so an edit may override it. An edit that passes the job
    // through a helper, such as cloud_video, keeps the status and the id.
    if (edit) edit(j);
    EXPECT_TRUE(core::generation::upsert_generation_job(lib_.db(), j));
    // Written straight into the row, leaving the payload alone, so the two statuses can disagree:
    // "stale" below has job status done in a row that says running.
    lib_.exec("UPDATE task_queue SET status='" + row + "' WHERE id='" + id + "'");
    return j;
  }
  // Fills in the ids that tie a job to the canvas. For job J the turn key is "K-J", which shows up
  // again in the event payload.
  GenJob on_canvas(GenJob j) {
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "K-" + j.id;
    return j;
  }
  // Gives status and error as one string, with "-" for a null error: "failed|-" is a failure that
  // has no message.
  std::string row(const std::string& id) {
    return lib_.text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='" + id +
                     "'");
  }
  // Reads the status shown on the job's prompt card in the canvas, which is stored apart from the
  // task row.
  std::string card(const std::string& id) {
    return lib_.text(
        "SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE kind='prompt' AND "
        "json_extract(payload_json,'$.job_id')='" +
        id + "'");
  }
  test::CallResult call(const std::string& name, json args) {
    return test::call(dispatcher_, name, std::move(args));
  }

  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
  core::generation::GenerationContext ctx_ = test::test_generation_context(lib_, runtime_, host_);
  std::shared_ptr<ScriptedCloud> cloud_ = std::make_shared<ScriptedCloud>();
  // A query answer that waits for release() first.
  json gated(json answer) const {
    // The answer is held back until a file exists at this path, and release() creates it. This
    // lets a test look at a job while its query is still open.
    answer["gate"] = (box_.scratch() / "gate").string();
    return answer;
  }
  void release() const { test::write_file(box_.scratch() / "gate", ""); }
  // Counts the query_result runs the sandbox recorded, so zero means that no query reached the
  // CLI.
  std::size_t queries() const { return box_.runs_of("query_result").size(); }
  // Waits for at least n queries. Tests that must rule out an extra one compare queries() exactly
  // as well.
  bool wait_for_queries(std::size_t n) const {
    return test::eventually([&] { return queries() >= n; });
  }

  test::DreaminaSandbox box_;
};

TEST_F(GenerationJobCommands, ActiveJobsAreListedOldestFirstWithRunningFromTheJobStatus) {
  store("newer", 300, "querying", "running");
  store("stale", 100, "done", "running");  // the row lags behind the job
  store("queued", 200, "submitting", "queued");
  store("finished", 50, "done", "done");
  store("agent", 150, "running", "running", [](GenJob& j) { j.internal_agent = true; });
  test::insert_task(lib_.db(), "other-kind", "classify", "{}", "running", 120);
  // A payload that cannot be parsed must drop out of the list without failing the whole reply.
  test::insert_task(lib_.db(), "unreadable", "generation", "{not json", "running", 130);

  auto r = call("list_gen_jobs", json::object());
  ASSERT_TRUE(r.ok) << r.text;
  const json list = r.value();
  // Seven rows were stored. "finished" drops out by its row status, "agent" by its flag,
  // "other-kind" by its kind and "unreadable" by its payload. The rest come back by creation time:
  // 100, 200, 300.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "stale");
  // The row says running, but the flag follows the job status, which is done.
  EXPECT_EQ(list[0]["running"], false);
  EXPECT_EQ(list[1]["id"], "queued");
  EXPECT_EQ(list[1]["running"], true);
  EXPECT_EQ(list[2]["id"], "newer");
  EXPECT_EQ(list[2]["running"], true);

  std::vector<std::string> keys;
  // An ordered parse keeps the keys as the reply wrote them; plain json would sort them and the
  // check of the order would prove nothing.
  const auto first = nlohmann::ordered_json::parse(r.text)[0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "media",
                                            "video_options",
                                            "provider",
                                            "status",
                                            "prompt",
                                            "applied_prompt",
                                            "submit_id",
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
                                            "references",
                                            "reference_node_ids",
                                            "created_at",
                                            "running"}));
}

// The whole reply, byte for byte: only queued and running rows, oldest first, every member
// written as the panel reads it (escapes, nulls, the profile and the video options included).
TEST_F(GenerationJobCommands, TheJobListReplyTextOfActiveJobs) {
  store("failed", 10, "failed", "failed");
  store("cancelled", 20, "cancelled", "cancelled");
  store("done", 30, "done", "done");
  store("rich", 200, "querying", "running", [](GenJob& j) {
    j.media = "video";
    j.provider = "jimeng";
    j.prompt = "海边的猫\n\"暖色\"";
    j.applied_prompt = "applied";
    j.references = {"/lib/a.png", "/lib/b.png"};
    // The missing second id has to stay in place as null, so that the positions in the list do not
    // shift.
    j.reference_node_ids = {"n1", std::nullopt};
    j.submit_id = "SUB";
    j.session_id = "S";
    j.conversation_id = "C";
    j.thread_id = "T";
    j.creative_session_id = "CS";
    j.turn_key = "K";
    j.parent_node_id = "PN";
    j.parent_asset_path = "/lib/p.png";
    j.creative_relation = core::canvas::CreativeRelation::kRetry;
    j.project_id = "P";
    j.ratio = "16:9";
    j.visual_profile =
        core::visual_profile::read_capsule_value(test::sample_capsule("VP", 2)).value();
    // Given out of order on purpose of the check: the reply lists duration, kind,
    // video_resolution, since json objects keep their keys sorted.
    j.video_options = json{{"video_resolution", "720p"}, {"duration", 5}, {"kind", "t2v"}};
  });
  // Stored after "rich" but created earlier, at 100 against 200, so it comes first in the reply.
  store("plain", 100, "submitting", "queued");

  auto r = call("list_gen_jobs", json::object());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text,
      R"([{"id":"plain","media":"image","video_options":null,"provider":"codex",)"
      R"("status":"submitting","prompt":"prompt of plain","applied_prompt":null,"submit_id":null,)"
      R"("session_id":null,"conversation_id":null,"thread_id":null,"creative_session_id":null,)"
      R"("turn_key":null,"parent_node_id":null,"parent_asset_path":null,"creative_relation":null,)"
      R"("project_id":null,"ratio":null,"visual_profile":null,"references":[],)"
      R"("reference_node_ids":[],"created_at":100,"running":true},)"
      R"({"id":"rich","media":"video","video_options":{"duration":5,"kind":"t2v",)"
      R"("video_resolution":"720p"},"provider":"jimeng","status":"querying",)"
      R"("prompt":"海边的猫\n\"暖色\"","applied_prompt":"applied","submit_id":"SUB",)"
      R"("session_id":"S","conversation_id":"C","thread_id":"T","creative_session_id":"CS",)"
      R"("turn_key":"K","parent_node_id":"PN","parent_asset_path":"/lib/p.png",)"
      R"("creative_relation":"retry","project_id":"P","ratio":"16:9",)"
      R"("visual_profile":{"schemaVersion":1,"profileId":"VP","version":2,)"
      R"("sourceScopeHash":"scope","summary":"温暖的海边",)"
      R"("must":[{"category":"palette","value":"暖色","polarity":"must"}],"prefer":[],)"
      R"("avoid":[],"contentThemes":["海边"],"hash":")" +
          std::string(64, 'a') +
          R"("},"references":["/lib/a.png","/lib/b.png"],"reference_node_ids":["n1",null],)"
          R"("created_at":200,"running":true}])");
}

TEST_F(GenerationJobCommands, CancelReachesTheLatestRunAndSettlesItsCard) {
  GenJob j = on_canvas(test::make_job("J", 100));
  j.status = "running";
  j.submit_id = "SUB";
  ASSERT_TRUE(core::generation::upsert_generation_job(lib_.db(), j));
  lib_.exec("UPDATE task_queue SET status='running', finished_at=NULL WHERE id='J'");
  // Puts the turn on the canvas, so there is a prompt card for the cancel to settle.
  test::project_turn(lib_.db(), j);

  // A run superseded by a later registration of the same job must not be the one stopped.
  auto& registry = *app_.deps->running_jobs;
  auto [first_handle, first] = core::generation::new_cancel_pair();
  auto [second_handle, second] = core::generation::new_cancel_pair();
  EXPECT_FALSE(registry.register_running_job("J", std::move(first_handle)));
  // Registering a job id again hands back the handle it replaced. Releasing that one ends the
  // first signal with kReleased, which can be told apart from the kFired of a real cancel.
  auto replaced = registry.register_running_job("J", std::move(second_handle));
  ASSERT_TRUE(replaced);
  replaced->release();

  auto r = call("cancel_codex_create", json{{"jobId", "J"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  auto reason = [&](core::generation::CancelSignal& s) {
    return test::run_task(runtime_, s.wait());
  };
  EXPECT_EQ(reason(first), core::generation::CancelReason::kReleased);
  EXPECT_EQ(reason(second), core::generation::CancelReason::kFired);
  EXPECT_EQ(row("J"), "cancelled|-");
  EXPECT_EQ(card("J"), "cancelled");
  // Exactly one event, carrying the ids that locate the turn as well as the new status.
  EXPECT_EQ(host_->payloads("creative://changed"), (std::vector<json>{{{"jobId", "J"},
                                                                       {"projectId", "P"},
                                                                       {"status", "cancelled"},
                                                                       {"threadId", "T"},
                                                                       {"turnKey", "K-J"}}}));

  // The run is gone from the registry: a second cancel changes nothing more.
  lib_.exec("UPDATE task_queue SET status='running' WHERE id='J'");
  // The row was set back to running by hand and stays so: without a registered run the command
  // still succeeds, but touches neither row nor canvas.
  ASSERT_TRUE(call("cancel_codex_create", json{{"jobId", "J"}}).ok);
  EXPECT_EQ(row("J"), "running|-");
  EXPECT_EQ(host_->payloads("creative://changed").size(), 1u);
}

TEST_F(GenerationJobCommands, CancelOfAnAgentsJobMarksTheRowOnly) {
  // The job has a project, a thread and a turn key, so the lack of an event below comes from
  // internal_agent and not from missing ids.
  GenJob j = on_canvas(test::make_job("A", 100));
  j.status = "running";
  j.internal_agent = true;
  ASSERT_TRUE(core::generation::upsert_generation_job(lib_.db(), j));
  lib_.exec("UPDATE task_queue SET status='running' WHERE id='A'");
  auto [handle, signal] = core::generation::new_cancel_pair();
  app_.deps->running_jobs->register_running_job("A", std::move(handle));
  (void)signal;

  ASSERT_TRUE(call("cancel_codex_create", json{{"jobId", "A"}}).ok);
  EXPECT_EQ(row("A"), "cancelled|-");
  EXPECT_TRUE(host_->payloads("creative://changed").empty());
}

TEST_F(GenerationJobCommands, DismissDeletesOnlyFinishedRows) {
  for (const char* status : {"done", "failed", "cancelled", "running", "queued"}) {
    // The job status is done for all five and the id equals the row status, so what is deleted can
    // depend only on the row.
    store(status, 100, "done", status);
  }
  // "missing" has no row at all, and dismissing it still succeeds with null.
  for (const char* id : {"done", "failed", "cancelled", "running", "queued", "missing"}) {
    auto r = call("dismiss_gen_job", json{{"jobId", id}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
  }
  // The inner query sorts the ids before they are joined, which gives the text a fixed order.
  EXPECT_EQ(lib_.text("SELECT group_concat(id, ',') FROM (SELECT id FROM task_queue ORDER BY id)"),
            "queued,running");
}

// Changes the media, the provider and the turn key. The key then appears in the recorded lookups,
// as in "lookup/TK".
GenJob cloud_video(GenJob j) {
  j.media = "video";
  j.provider = "quorvelle-cloud-seedance";
  j.turn_key = "TK";
  return j;
}

TEST_F(GenerationJobCommands, RecoveringACloudVideoReattachesWithoutSubmitting) {
  store("known", 100, "failed", "failed", [](GenJob& j) {
    j = cloud_video(j);
    j.submit_id = "R-1";
  });
  store("lookup", 110, "cancelled", "cancelled", [](GenJob& j) { j = cloud_video(j); });
  // This answer would serve any lookup. If "known" were looked up by mistake, an extra entry would
  // appear in lookups.
  cloud_->lookup_answer = std::optional<std::string>("R-2");

  ASSERT_TRUE(call("recover_cloud_video", json{{"jobId", "known"}}).ok);
  ASSERT_TRUE(call("recover_cloud_video", json{{"jobId", "lookup"}}).ok);
  // The commands may reply before their runs reach the cloud, so wait for both before reading the
  // lists.
  ASSERT_TRUE(cloud_->wait_for_runs(2));
  // A stored submit id is the remote job: no lookup for it.
  EXPECT_EQ(cloud_->lookups, (std::vector<std::string>{"lookup/TK"}));
  std::map<std::string, std::string> runs;
  // Keyed by job id because the two runs may arrive in either order. Both jobs must be handed over
  // as querying, with their old failed or cancelled status gone.
  for (const auto& [job, remote] : cloud_->runs) runs[job.id] = remote + "|" + job.status;
  EXPECT_EQ(runs, (std::map<std::string, std::string>{{"known", "R-1|querying"},
                                                      {"lookup", "R-2|querying"}}));
  EXPECT_EQ(row("lookup"), "running|-");
  // The id that was found is saved in the payload too, so the job now has its remote id stored.
  EXPECT_EQ(lib_.text("SELECT json_extract(payload,'$.submit_id') FROM task_queue WHERE "
                      "id='lookup'"),
            "R-2");

  // Running again, it is left alone.
  auto again = call("recover_cloud_video", json{{"jobId", "lookup"}});
  ASSERT_TRUE(again.ok) << again.text;
  // Still the single lookup from before: a job whose row is running does not ask the cloud again.
  EXPECT_EQ(cloud_->lookups.size(), 1u);
}

TEST_F(GenerationJobCommands, ACloudVideoThatCannotBeFoundFailsAgainAndIsNotSubmitted) {
  store("lost", 100, "failed", "failed", [](GenJob& j) { j = cloud_video(j); });
  store("image", 100, "failed", "failed");
  store("done", 100, "done", "done", [](GenJob& j) { j = cloud_video(j); });
  // "lost" comes twice, first with a lookup that finds nothing and then with one that fails. Both
  // have to end in the same reply, without a new submission.
  const struct {
    const char* job;
    Result<std::optional<std::string>> lookup;
    const char* reply;
  } cases[] = {
      {"lost", std::optional<std::string>(), R"("cloud: 原视频任务状态尚无法确认；不会重新生成")"},
      {"lost", fail(AppError::cloud("查询原视频任务失败")),
       R"("cloud: 原视频任务状态尚无法确认；不会重新生成")"},
      {"image", std::optional<std::string>(), R"("待取回的云视频任务无效")"},
      {"missing", std::optional<std::string>(), R"("原视频任务不存在")"},
      {"done", std::optional<std::string>(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    cloud_->lookup_answer = c.lookup;
    if (std::string(c.job) == "lost") {
      // Puts the row back before both "lost" cases and clears the error, so the message checked at
      // the end was written by the second of them.
      lib_.exec("UPDATE task_queue SET status='failed', error=NULL WHERE id='lost'");
    }
    auto r = call("recover_cloud_video", json{{"jobId", c.job}});
    EXPECT_EQ(r.text, c.reply);
  }
  // The row keeps the bare message, while the reply puts "cloud: " in front of it.
  EXPECT_EQ(row("lost"), "failed|原视频任务状态尚无法确认；不会重新生成");
  EXPECT_EQ(row("done"), "done|-");
  // None of the five cases may hand a job to the cloud, not even the one that replies with null.
  EXPECT_TRUE(cloud_->runs.empty());
}

TEST_F(GenerationJobCommands, AnOrphanBecomesItsOwnJobAndCannotBeRetrievedTwice) {
  // A real image file that the fake CLI copies out as its download, so the import has a picture to
  // read.
  const fs::path picture =
      test::write_photo(lib_.dir() / "out" / "r.png", 48, 48, 1, test::ImageFormat::Png);
  // Two answers in order: the first waits at the gate and then delivers the picture, the second
  // fails. The second is used by the retrieval at the end of the test.
  box_.scenario({{"query_result",
                  {gated({{"files", {{"r.png", {{"copy", picture.string()}}}}}}),
                   {{"exit", 1}, {"stderr", "task fail"}}}}});

  auto r = call("jimeng_retrieve_orphan", json{{"submitId", "S1"}, {"prompt", "一只猫"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  ASSERT_TRUE(wait_for_queries(1));
  EXPECT_EQ(box_.runs_of("query_result").at(0).at(2), "S1");

  // The new row's id is "orphan-" followed by the submit id, so S1 maps to a single row and a
  // repeated request finds it.
  auto job = core::generation::parse_gen_job_json(
      lib_.text("SELECT payload FROM task_queue WHERE id='orphan-S1'"));
  ASSERT_TRUE(job) << format_app_error(job.error());
  EXPECT_EQ(job->media, "image");
  EXPECT_EQ(job->provider, "jimeng");
  EXPECT_EQ(job->status, "querying");
  EXPECT_EQ(job->prompt, "一只猫");
  EXPECT_EQ(job->submit_id, "S1");
  EXPECT_TRUE(job->turns.is_null());
  EXPECT_TRUE(job->references.empty() && job->reference_node_ids.empty());
  // An orphan belongs to no project, thread, turn or session, so these have to stay unset.
  EXPECT_FALSE(job->project_id || job->thread_id || job->turn_key || job->session_id);
  EXPECT_EQ(job->started_at, job->created_at);
  EXPECT_EQ(row("orphan-S1"), "running|-");

  // Queued, running or done, a second retrieval is refused and starts nothing.
  const char* busy = R"("该任务正在查询或已经入库，无需重复取回")";
  EXPECT_EQ(call("jimeng_retrieve_orphan", json{{"submitId", "S1"}, {"prompt", "x"}}).text, busy);
  release();
  ASSERT_TRUE(host_->wait_for_event("library://assets-changed"));
  // Read right after the event without waiting, so the row has to be marked done before the event
  // goes out.
  EXPECT_EQ(row("orphan-S1"), "done|-");
  // Here jobId is an explicit null, which has to act like the missing key in the other calls.
  EXPECT_EQ(
      call("jimeng_retrieve_orphan", json{{"submitId", "S1"}, {"prompt", "x"}, {"jobId", nullptr}})
          .text,
      busy);
  // One query and one asset after three calls: the two refused ones started nothing.
  EXPECT_EQ(queries(), 1u);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 1);

  // After a failure the task may be fetched again.
  lib_.exec("UPDATE task_queue SET status='failed' WHERE id='orphan-S1'");
  ASSERT_TRUE(call("jimeng_retrieve_orphan", json{{"submitId", "S1"}, {"prompt", "x"}}).ok);
  ASSERT_TRUE(wait_for_queries(2));
  // The second scripted answer makes the query fail, and the row turns failed in the background,
  // hence the wait.
  EXPECT_TRUE(test::eventually([&] { return row("orphan-S1").starts_with("failed"); }));
}

TEST_F(GenerationJobCommands, OfRetrievalsRacingForOneOrphanOnlyOneStartsIt) {
  // The gate keeps the winner's query open while the others arrive. Without it the job could fail
  // early, and a late caller would be allowed to fetch it again.
  box_.scenario({{"query_result", {gated({{"exit", 1}, {"stderr", "task fail"}})}}});
  std::vector<std::future<test::CallResult>> calls;
  for (int i = 0; i < 8; ++i) {
    // The async policy puts the calls on threads of their own, so that they overlap; a deferred
    // call would run one at a time inside get().
    calls.push_back(std::async(std::launch::async, [&] {
      return call("jimeng_retrieve_orphan", json{{"submitId", "RACE"}, {"prompt", "p"}});
    }));
  }
  int started = 0;
  for (auto& c : calls) {
    auto r = c.get();
    if (r.ok) {
      ++started;
    } else {
      EXPECT_EQ(r.text, R"("该任务正在查询或已经入库，无需重复取回")");
    }
  }
  // Of eight calls one starts the job and the other seven get the refusal checked above.
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(wait_for_queries(1));
  release();
  EXPECT_TRUE(test::eventually([&] { return !row("orphan-RACE").starts_with("running"); }));
  EXPECT_EQ(queries(), 1u);
}

TEST_F(GenerationJobCommands, AnInvalidSubmitIdIsRefusedBeforeAnyRowOrQuery) {
  // The stored submit id is "-rf" as well, so for that id the job matches and the refusal must
  // come from the check of the id itself.
  store("video", 100, "failed", "failed", [](GenJob& j) {
    j.media = "video";
    j.provider = "jimeng";
    j.submit_id = "-rf";
  });
  const auto rows_before = lib_.count("SELECT COUNT(*) FROM task_queue");
  // Ids the CLI would take as its own options, or that no task has.
  const std::string ids[] = {
      "--download_dir=elsewhere", "", std::string(16 << 20, 'a'), "-rf", "--help", "a b"};
  for (const auto& id : ids) {
    // One of the ids is 16 MiB long (16 << 20 characters), so the trace shows at most its first
    // 30.
    SCOPED_TRACE(id.substr(0, 30));
    // Covers both ways in: null would create an orphan row, "video" would reuse the stored job.
    for (const json& job_id : {json(nullptr), json("video")}) {
      EXPECT_EQ(
          call("jimeng_retrieve_orphan", json{{"submitId", id}, {"prompt", "p"}, {"jobId", job_id}})
              .text,
          R"("即梦: 无效的即梦任务编号")");
    }
  }
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue"), rows_before);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue WHERE id LIKE 'orphan-%'"), 0);
  EXPECT_EQ(row("video"), "failed|-");
  EXPECT_EQ(queries(), 0u);
}

// Sets an error as well, so that a later test can see it cleared when the retrieval starts.
GenJob jimeng_video(GenJob j) {
  j.media = "video";
  j.provider = "jimeng";
  j.submit_id = "SV";
  j.error = "超时";
  return j;
}

TEST_F(GenerationJobCommands, RetrievingAFailedVideoChecksItFirst) {
  store("video", 100, "failed", "failed", [](GenJob& j) { j = jimeng_video(j); });
  store("image", 100, "failed", "failed", [](GenJob& j) {
    j = jimeng_video(j);
    // Differs from "video" only in its id and media, so its refusal is due to the media.
    j.media = "image";
  });
  // The job status is failed but the row says done; the row decides, and the job counts as already
  // in the library.
  store("done", 100, "failed", "done", [](GenJob& j) { j = jimeng_video(j); });
  test::insert_task(lib_.db(), "broken", "generation", "{", "failed", 100);
  // Every case breaks one condition: no such row, a payload that does not parse, another submit
  // id, the wrong media, a row that is done.
  const struct {
    const char* job;
    const char* submit;
    const char* reply;
  } refused[] = {
      {"nope", "SV", R"("未找到待取回视频任务")"},
      {"broken", "SV", R"("任务数据无效")"},
      {"video", "OTHER", R"("待取回任务与原视频提交不匹配")"},
      {"image", "SV", R"("待取回任务与原视频提交不匹配")"},
      {"done", "SV", R"("该视频正在查询或已经入库，无需重复取回")"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(call("jimeng_retrieve_orphan",
                   json{{"submitId", c.submit}, {"prompt", "p"}, {"jobId", c.job}})
                  .text,
              c.reply);
  }
  EXPECT_EQ(row("video"), "failed|-");
  EXPECT_EQ(queries(), 0u);

  // The gate holds the query open, so the job can be inspected and requested again while it is
  // still running.
  box_.scenario({{"query_result", {gated({{"stdout", R"({"gen_status":"fail"})"}})}}});
  auto r = call("jimeng_retrieve_orphan",
                json{{"submitId", "SV"}, {"prompt", "ignored"}, {"jobId", "video"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(wait_for_queries(1));
  auto job = core::generation::parse_gen_job_json(
      lib_.text("SELECT payload FROM task_queue WHERE id='video'"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "querying");
  EXPECT_FALSE(job->error);
  // The prompt sent with the call is dropped; a job that already exists keeps its own.
  EXPECT_EQ(job->prompt, test::make_job("video", 100).prompt);
  EXPECT_EQ(
      call("jimeng_retrieve_orphan", json{{"submitId", "SV"}, {"prompt", "p"}, {"jobId", "video"}})
          .text,
      R"("该视频正在查询或已经入库，无需重复取回")");
  EXPECT_EQ(queries(), 1u);
  release();
  EXPECT_TRUE(test::eventually([&] { return !row("video").starts_with("running"); }));
  // Waits for the fake processes to exit, so that none is left running when the sandbox is torn
  // down.
  EXPECT_TRUE(test::eventually([&] { return box_.no_fake_left(); }));
}

}  // namespace
}  // namespace qv::commands
