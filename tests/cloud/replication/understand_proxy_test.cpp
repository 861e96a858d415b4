/*
 * Runs the proxy call, and the job runner built on it, against a fake cloud account whose backend
 * answers the function path through a scripted route. Direct calls go through post(); the job
 * tests give the runner the same call as jobs_.proxy and keep job records in a scratch directory.
 * A job test writes a record with put(), starts or resumes the run, waits until the shared state
 * no longer counts it as running, then reads the record back. The route's count of created jobs
 * shows whether one submission led to one remote job.
 */
#include "cloud/replication/understand_proxy.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "core/replication/jobs.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/replication_route.h"
#include "support/clock.h"
#include "support/file_env.h"
#include "support/runtime.h"

namespace qv::cloud::replication {
namespace {

namespace fs = std::filesystem;
namespace rep = core::replication;
using nlohmann::json;
using test::ScriptedReply;

constexpr char kUnderstand[] = "/functions/v1/understand-proxy";

class ReplicationCloudTest : public ::testing::Test {
 protected:
  ReplicationCloudTest() : account_(dir_.path() / "cloud"), route_(account_.backend()) {
    fs::create_directories(root());
    jobs_.store = rep::RecordStore{root(), std::make_shared<rep::ReplicationShared>(), &clock_,
                                   &files::real_file_env()};
    auto access = account_.access();
    jobs_.proxy = [access](json request) {
      return post_understand_proxy(*access, std::move(request));
    };
    // With no pause between polls, jobs that take several polls still settle quickly enough for
    // wait_idle().
    jobs_.options.poll_interval = std::chrono::milliseconds(0);
    jobs_.runtime = &rt_;
  }
  fs::path root() const { return dir_.path() / "video-replication"; }
  Result<json> post(json request) {
    return test::run_task(rt_, post_understand_proxy(*account_.access(), std::move(request)));
  }
  // Sets the id and project on its own copy of the record, replacing any that were given. The
  // project "p" is the one the resume test passes to resume_replication_job().
  std::string put(json r) {
    r["id"] = rep::new_replication_record_id();
    r["projectId"] = "p";
    EXPECT_TRUE(rep::write_record_atomically(jobs_.store, r));
    return r["id"];
  }
  json record(const std::string& id) { return *rep::read_replication_record(root(), id); }
  // The fatal assertion leaves only this helper, so after a timeout the calling test still goes on
  // to its own checks.
  void wait_idle(const std::string& id) {
    ASSERT_TRUE(test::eventually([&] { return !jobs_.store.shared->is_running(id); }));
  }

  test::ScratchDir dir_;
  test::CloudAccount account_;
  test::ReplicationRoute route_;
  SettableClock clock_{1'700'000'000};
  Runtime rt_{1, 2};
  rep::JobContext jobs_;
};

std::string error_of(const Result<json>& r) { return r ? "" : format_app_error(r.error()); }

TEST_F(ReplicationCloudTest, RepliesAndFailuresOfTheFunction) {
  auto caps = post(json{{"action", "replication-capabilities"}});
  ASSERT_TRUE(caps) << error_of(caps);
  EXPECT_EQ((*caps)["services"][0]["operation"], "video-analysis");
  const auto sent = account_.backend().requests_to(kUnderstand).back();
  EXPECT_EQ(json::parse(sent.body), (json{{"action", "replication-capabilities"}}));
  EXPECT_TRUE(sent.headers.at("authorization").starts_with("Bearer "));

  // A message inside an error object is passed on as it stands, even when empty, while an error
  // that is a plain string gives the generic text. A body that is not JSON gives the format error
  // whatever the status, here both 200 and 502.
  const std::pair<ScriptedReply, std::string> cases[] = {
      {{.status = 422, .body = R"({"error":{"message":"视频过长"}})"}, "视频过长"},
      {{.status = 500, .body = R"({"error":{"message":""}})"}, ""},
      {{.status = 503, .body = R"({"error":"busy"})"}, "Cloud 请求失败"},
      {{.status = 200, .body = "<html>"}, "Cloud 返回格式无效"},
      {{.status = 502, .body = "Bad Gateway"}, "Cloud 返回格式无效"}};
  for (const auto& [reply, text] : cases) {
    account_.backend().script(kUnderstand, {reply});
    auto r = post(json{{"action", "get"}, {"job_id", "x"}});
    ASSERT_FALSE(r) << reply.body;
    EXPECT_EQ(r.error().text(), text) << reply.body;
  }
}

TEST_F(ReplicationCloudTest, AnInterruptedSubmissionResumesByKeyAndIsCreatedOnce) {
  // A run whose create was sent when the process died: the record says pending, no remote id.
  route_.script_next_job(
      {json{{"status", "running"}}, json{{"status", "succeeded"}, {"text", "改写稿"}}});
  const std::string id = put({{"operation", "rewrite"},
                              {"inputText", "原文"},
                              {"persona", "p"},
                              {"rules", "r"},
                              {"state", "queued"}});
  // The key has to match the one the runner derives from the record id. With a different key the
  // resumed run would not find this job, and creations() would reach 2.
  ASSERT_TRUE(post(json{{"action", "create"}, {"idempotency_key", "replication:" + id}}));
  ASSERT_TRUE(rep::update_replication_record(jobs_.store, id, json{{"submissionPending", true}}));
  EXPECT_EQ(rep::mark_interrupted_jobs(*jobs_.store.shared, record(id))["state"], "interrupted");

  auto resumed = test::run_task(rt_, rep::resume_replication_job(jobs_, "p", json{{"id", id}}));
  ASSERT_TRUE(resumed) << error_of(resumed);
  wait_idle(id);
  EXPECT_EQ(record(id)["state"], "rewritten");
  EXPECT_EQ(record(id)["rewrittenText"], "改写稿");
  EXPECT_EQ(route_.creations(), 1u);
}

TEST_F(ReplicationCloudTest, ACreateAnsweredWithoutJobIdIsFollowedThroughItsKey) {
  // With no id in the create reply, the run has to learn "job-1" through its key. The single
  // creation counted at the end shows that this did not make a second job.
  route_.omit_job_id_on_create(true);
  route_.script_next_job(
      {json{{"status", "queued"}}, json{{"status", "succeeded"}, {"text", "好"}}});
  const std::string id = put({{"operation", "rewrite"}, {"inputText", "原文"}});
  ASSERT_TRUE(rep::start_replication_cloud_run(jobs_, id));
  wait_idle(id);
  EXPECT_EQ(record(id)["state"], "rewritten") << record(id).dump();
  EXPECT_EQ(record(id)["remoteTaskId"], "job-1");
  for (const auto& r : account_.backend().requests_to(kUnderstand)) {
    const json body = json::parse(r.body);
    if (body["action"] == "get") EXPECT_EQ(body["job_id"], "job-1");
  }
  EXPECT_EQ(route_.creations(), 1u);
}

}  // namespace
}  // namespace qv::cloud::replication
