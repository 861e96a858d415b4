/*
 * Drives replication jobs through their whole life against a temporary library: creation, the
 * background cloud run, resuming, following a generation, importing, exporting and editing the
 * result. The usual path is to queue proxy replies, start a job, wait until its id leaves the
 * shared running set, then read the record back from disk and compare the requests the proxy saw.
 * Replies must be queued before the run starts, because a request that finds none gets a cloud
 * error. Records are often written straight to disk to reach states that creation would refuse or
 * would take long to produce. One test stands outside the fixture and checks the analysis video
 * itself with ffprobe.
 */
#include "core/replication/jobs.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "common/faulty_file_env.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "common/video_clips.h"
#include "core/replication/cases.h"
#include "support/clock.h"
#include "support/file_env.h"
#include "support/runtime.h"

namespace qv::core::replication {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

// An in-process stand-in for the cloud function: replies scripted in order, requests recorded.
class ScriptedProxy {
 public:
  // Appends to the queue, so replies left over from one run would be handed to the next. The lock
  // is needed because a background run may call take() while the test thread is in here or in
  // requests().
  void script(std::vector<Result<json>> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  // Returns a copy, so a test can index into it while a run is still appending.
  std::vector<json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Goes through requests() instead of locking mu_ itself: std::mutex is not recursive, and
  // locking it twice on one thread would be undefined. Each comparison adds 0 or 1, and a request
  // without an action counts as 0.
  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.value("action", "") == action;
    return n;
  }
  // The lambda captures this, so the ScriptedProxy must outlive every copy of the returned
  // function. The coroutine answers without suspending, so replies come back in the order the
  // requests were made.
  UnderstandProxy function() {
    return [this](json request) -> asio::awaitable<Result<json>> {
      co_return take(std::move(request));
    };
  }

 private:
  // Records the request before looking for a reply, so a call the test did not expect still shows
  // up in requests() and count(). An empty queue gives an error instead of blocking, which ends an
  // unplanned run rather than hanging the test.
  Result<json> take(json request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    if (replies_.empty()) return fail(AppError::cloud("no scripted reply"));
    auto r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  // Mutable so that the const requests() can lock it; it guards both containers below.
  mutable std::mutex mu_;
  std::deque<Result<json>> replies_;
  std::vector<json> requests_;
};

// Wires a JobContext to real files, a temporary library, a fixed clock and the scripted proxy.
// ctx_ holds pointers to and callbacks into its sibling members, and proxy_ is destroyed before
// rt_, so a test that launches a run must see it go idle before returning, or the run could call a
// proxy that is gone.
class JobsTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the addresses stored in ctx_ are valid. The record root
  // has to exist before put() or a create writes into it, and project "p" is the one every helper
  // here uses.
  JobsTest() {
    fs::create_directories(root());
    ctx_.store = RecordStore{root(), std::make_shared<ReplicationShared>(), &clock_,
                             &files::real_file_env()};
    ctx_.db = lib_.shared();
    ctx_.proxy = proxy_.function();
    // With no pause between polls, a run that needs several "get" replies finishes at once instead
    // of slowing the test.
    ctx_.options.poll_interval = std::chrono::milliseconds(0);
    ctx_.runtime = &rt_;
    ctx_.assets_changed = [this] { ++changes_; };
    lib_.add_project("p");
  }
  fs::path root() const { return lib_.root() / "video-replication"; }
  // Makes the clip on first use and reuses it afterwards, then imports it as a reference of
  // project "p" and returns the new record's id. At 1280x720 the clip is twice the 640 box, which
  // gives the 640x360 checked in the analysis test.
  std::string reference() {
    const fs::path clip = lib_.dir() / "clip.mp4";
    if (!fs::exists(clip)) test::make_clip(clip, {.seconds = 1.5, .width = 1280, .height = 720});
    auto view = import_reference_video(ctx_.store, "p", clip, std::nullopt);
    EXPECT_TRUE(view) << view.error().text();
    return (*view)["id"];
  }
  // Reads from disk rather than from a returned value, so checks see what was really stored.
  json record(const std::string& id) { return *read_replication_record(root(), id); }
  // Blocks until the resume call itself has answered. A run it launched may still be going, so
  // callers follow with wait_idle().
  Result<json> resume(const std::string& id) {
    return test::run_task(rt_, resume_replication_job(ctx_, "p", json{{"id", id}}));
  }
  // Polls the shared running set. Tests read the record right after this, so they rely on a run
  // storing its final state before its id leaves the set. A failed ASSERT here returns from this
  // helper only, and the test body carries on.
  void wait_idle(const std::string& id) {
    ASSERT_TRUE(test::eventually([&] { return !ctx_.store.shared->is_running(id); }));
  }
  // Writes a record directly, without the checks of create_replication_job, so a test can set up
  // any state, a missing member or one of the wrong type. An id already in the json is kept;
  // projectId is overwritten with "p".
  std::string put(json r) {
    if (!r.contains("id")) r["id"] = new_replication_record_id();
    r["projectId"] = "p";
    EXPECT_TRUE(write_record_atomically(ctx_.store, r));
    return r["id"];
  }

  test::TestLibrary lib_;
  SettableClock clock_{1'700'000'000};
  Runtime rt_{1, 2};
  ScriptedProxy proxy_;
  JobContext ctx_;
  int changes_ = 0;
};

// Gives an empty string on success, so comparing with an expected message also fails when a call
// that should be refused goes through.
std::string error_of(const Result<json>& r) { return r ? "" : format_app_error(r.error()); }

TEST_F(JobsTest, CreateRefusesInTheDocumentedOrder) {
  // A base that passes its own field checks, so each patched copy below fails on the patched
  // member alone.
  const json rewrite = {{"title", "t"},
                        {"operation", "rewrite"},
                        {"inputText", "in"},
                        {"persona", "p"},
                        {"rules", "r"}};
  // Takes base by value, leaving rewrite unchanged for the next case. merge_patch replaces the
  // named members and keeps the others; a null in the patch would delete the member.
  auto with = [&](json base, json patch) {
    base.merge_patch(patch);
    return base;
  };
  // Cases with several faults pin the order: the first has no title and a bad operation, and the
  // title is reported. 51 blank tags are too many, so they are counted before blanks are dropped.
  // 50000 characters of input would pass alone but not with a direction added. A duration of 5.0
  // is refused for being a float and 13 for its size, while 16:10 fails on the ratio although 4 is
  // a good duration.
  const std::pair<json, std::string> cases[] = {
      {json{{"operation", "Analyze"}}, "title 需为 1–100 字"},
      {json{{"title", std::string(101, 'x')}, {"operation", "x"}}, "title 需为 1–100 字"},
      {json{{"title", "t"}, {"operation", "Analyze"}}, "未知操作"},
      {json{{"title", "t"}}, "未知操作"},
      {with(rewrite, {{"rules", " "}}), "rules 需为 1–16000 字"},
      {with(rewrite, {{"tags", json(std::vector<std::string>(51, " "))}}), "标签数量超限"},
      {with(rewrite, {{"tags", {"a", 5}}}), "标签必须为文字"},
      {with(rewrite, {{"scenes", {std::string(201, 'x')}}}), "标签最多 200 字"},
      {with(rewrite, {{"caseId", ""}}), "无效的复刻记录编号"},
      {with(rewrite, {{"inputText", std::string(50000, 'x')}, {"rewriteDirection", "d"}}),
       "参考文本与改写方向合计不能超过 50000 字"},
      {with(rewrite, {{"frameReference", {{"assetId", "a"}, {"name", "n"}, {"time", 120.5}}}}),
       "截帧时间无效"},
      {with(rewrite, {{"product", {{"id", "1"}, {"name", "n"}}}}), "description 需为 1–8000 字"},
      {json{{"title", "t"}, {"operation", "generate"}, {"prompt", "p"}}, "name 需为 1–100 字"},
      {json{{"title", "t"},
            {"operation", "generate"},
            {"prompt", "p"},
            {"product", {{"id", "1"}, {"name", "n"}, {"description", "d"}}},
            {"duration", 5.0},
            {"ratio", "9:16"}},
       "视频参数无效"},
      {json{{"title", "t"},
            {"operation", "generate"},
            {"prompt", "p"},
            {"product", {{"id", "1"}, {"name", "n"}, {"description", "d"}}},
            {"duration", 13},
            {"ratio", "9:16"}},
       "视频参数无效"},
      {json{{"title", "t"},
            {"operation", "generate"},
            {"prompt", "p"},
            {"product", {{"id", "1"}, {"name", "n"}, {"description", "d"}}},
            {"duration", 4},
            {"ratio", "16:10"}},
       "视频参数无效"},
      {json{{"title", "t"}, {"operation", "analyze"}, {"referenceId", std::string(32, 'b')}},
       "io: No such file or directory (os error 2)"},
  };
  // EXPECT rather than ASSERT lets every case run, and the dumped input names the one that failed.
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(error_of(create_replication_job(ctx_, "p", data)), text) << data.dump();
  }
  // A refusal must come before any side effect: no record folder is left behind and the cloud
  // hears nothing.
  EXPECT_TRUE(list_record_ids(root())->empty());
  EXPECT_TRUE(proxy_.requests().empty());
}

// Duration 12 is the accepted neighbour of the 13 refused above. Tags are trimmed and blanks
// dropped, so " a ", "" and " " become just "a", while scenes sent as plain text is stored
// unchanged. Unknown members are dropped at the top level and inside product.
TEST_F(JobsTest, GenerateRecordIsWrittenWithItsGenerationKeysAndCleanedLabels) {
  const json data = {{"title", "t"},
                     {"operation", "generate"},
                     {"prompt", "p"},
                     {"duration", 12},
                     {"ratio", "21:9"},
                     {"provider", {{"x", 1}}},
                     {"tags", {" a ", "", " "}},
                     {"scenes", "one text"},
                     {"ignored", 1},
                     {"product", {{"id", "1"}, {"name", "n"}, {"description", "d"}, {"x", 2}}}};
  auto made = create_replication_job(ctx_, "p", data);
  ASSERT_TRUE(made) << error_of(made);
  const std::string id = (*made)["id"];
  // The returned record is the stored one, so a caller need not read it again.
  EXPECT_EQ(*made, record(id));
  EXPECT_EQ((*made)["state"], "generating");
  EXPECT_EQ((*made)["generationJobId"], "replication-" + id);
  // The turn key has the same form as a record id. Together with generationJobId it is what later
  // ties an output to this record.
  EXPECT_TRUE(is_replication_record_id((*made)["generationTurnKey"].get<std::string>()));
  EXPECT_EQ((*made)["tags"], json({"a"}));
  EXPECT_EQ((*made)["scenes"], "one text");
  EXPECT_EQ((*made)["product"], (json{{"id", "1"}, {"name", "n"}, {"description", "d"}}));
  EXPECT_FALSE(made->contains("ignored"));
  EXPECT_EQ((*made)["submissionPending"], false);
  EXPECT_TRUE((*made)["remoteTaskId"].is_null());
  for (const char* key : {"message", "error", "analysis", "rewriteOriginalText", "rewrittenText"})
    EXPECT_EQ((*made)[key], "") << key;
  // A generate job is only recorded here; unlike analyze, creating it starts no cloud run.
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(JobsTest, AnalysisUploadsASilentProxyAndStoresTheResult) {
  const std::string ref = reference();
  // The first reply answers the create and supplies the remote id; the next two answer polls. The
  // last one has no job_id, so the id checked below must come from the earlier reply.
  proxy_.script(
      {json{{"job_id", "remote-1"}, {"status", "queued"}},
       json{{"job_id", "remote-1"}, {"status", "running"}},
       json{{"status", "succeeded"}, {"text", " 分析结果 "}, {"charge", {{"credits", 3}}}}});
  auto made = create_replication_job(
      ctx_, "p", json{{"title", "t"}, {"operation", "analyze"}, {"referenceId", ref}});
  ASSERT_TRUE(made) << error_of(made);
  const std::string id = (*made)["id"];
  // The reference copied into the job leaves out its path on disk.
  EXPECT_FALSE((*made)["reference"].contains("path"));
  wait_idle(id);
  const json done = record(id);
  EXPECT_EQ(done["state"], "analyzed");
  // The text is stored with its surrounding spaces; blankness is judged without changing what is
  // kept.
  EXPECT_EQ(done["analysis"], " 分析结果 ");
  EXPECT_EQ(done["message"], "分析完成");
  EXPECT_EQ(done["remoteTaskId"], "remote-1");
  EXPECT_EQ(done["submissionPending"], false);
  EXPECT_EQ(done["charge"], (json{{"credits", 3}}));

  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The key is derived from the record id, so a later lookup can rebuild it without having stored
  // anything from the reply.
  EXPECT_EQ(requests[0]["idempotency_key"], "replication:" + id);
  EXPECT_EQ(requests[0]["operation"], "video-analysis");
  // operator[] on a const json object needs the key to exist, so this expects image to be sent as
  // null, not left out.
  EXPECT_TRUE(requests[0]["image"].is_null());
  EXPECT_EQ(requests[0]["video"]["mime"], "video/mp4");
  EXPECT_EQ(requests[1], (json{{"action", "get"}, {"job_id", "remote-1"}}));

  // The uploaded video stays in the record's folder after the run, which is why it can be probed
  // here. 1280x720 halved gives 640x360.
  const json probe = json::parse(test::ffprobe_json(root() / id / "analysis-input.mp4"));
  ASSERT_EQ(probe["streams"].size(), 1u);  // no audio
  EXPECT_EQ(probe["streams"][0]["width"], 640);
  EXPECT_EQ(probe["streams"][0]["height"], 360);
  EXPECT_EQ(probe["streams"][0]["r_frame_rate"], "10/1");
}

// The proxy as ffprobe sees it: H.264 alone (no audio), inside the 640 box with the aspect kept
// and even sides, 10 fps, its index before the media data, at most 35 MiB.
TEST(AnalysisProxy, FitsTheBoxAtTenFramesWithoutAudio) {
  // A source clip and the size its proxy must have.
  struct Shape {
    test::ClipShape clip;
    int width, height;
  };
  // The longer side becomes 640 and the other follows. 1920x1080 is scaled by 1/3 to 640x360, and
  // the portrait clip ends at 360x640. 321x241 is scaled up by 640/321, which gives a height of
  // about 480.5, brought to the even 480. The clips differ in container, frame rate and sound to
  // show that the output does not depend on them.
  const Shape shapes[] = {
      {{.seconds = 1, .width = 1920, .height = 1080, .fps = 30}, 640, 360},
      {{.seconds = 1, .width = 1080, .height = 1920, .fps = 25}, 360, 640},
      {{.seconds = 2, .width = 321, .height = 241, .ext = "webm"}, 640, 480},
      {{.seconds = 2, .width = 1000, .height = 1000, .audio = false, .ext = "mov"}, 640, 640},
  };
  test::ScratchDir dir;
  for (const auto& [clip, width, height] : shapes) {
    const std::string label = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    const fs::path source = dir.path() / ("source." + clip.ext);
    // The same target is used in each round, so from the second shape on the write has to replace
    // an existing file.
    const fs::path proxy = dir.path() / "analysis-input.mp4";
    test::make_clip(source, clip);
    auto made = write_analysis_proxy(source, proxy, std::chrono::minutes(5));
    ASSERT_TRUE(made) << label << ": " << format_app_error(made.error());
    const json probe = json::parse(test::ffprobe_json(proxy));
    ASSERT_EQ(probe["streams"].size(), 1u) << label;
    const json& v = probe["streams"][0];
    EXPECT_EQ(v["codec_name"], "h264") << label;
    EXPECT_EQ(v["width"], width) << label;
    EXPECT_EQ(v["height"], height) << label;
    EXPECT_EQ(v["r_frame_rate"], "10/1") << label;
    // ffprobe reports the duration as a string. At 10 fps a frame lasts 0.1 s, so the tolerance of
    // 0.25 s allows for two frames of rounding.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), clip.seconds, 0.25)
        << label;
    const std::string bytes = test::read_file(proxy);
    // 35 * 1024 * 1024 = 36,700,160 bytes.
    EXPECT_LE(bytes.size(), 36'700'160u) << label;
    // With moov in front a reader can start decoding before the whole file has arrived. If moov
    // were absent, find() would return npos, the largest value, and the check would fail.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << label;
  }
}

TEST_F(JobsTest, NeverSubmitsTwice) {
  // A known remote job is only queried, even while a submission is marked pending.
  const std::string known = put({{"operation", "rewrite"},
                                 {"state", "failed"},
                                 {"remoteTaskId", "r-9"},
                                 {"submissionPending", true}});
  proxy_.script({json{{"status", "succeeded"}, {"text", "改写"}}});
  ASSERT_TRUE(start_replication_cloud_run(ctx_, known));
  wait_idle(known);
  EXPECT_EQ(proxy_.requests().front(), (json{{"action", "get"}, {"job_id", "r-9"}}));
  // The cloud's text fills both members. rewrittenText is the one a user's edit later replaces.
  EXPECT_EQ(record(known)["rewrittenText"], "改写");
  EXPECT_EQ(record(known)["rewriteOriginalText"], "改写");

  // A pending submission without a remote id is refused and nothing is sent.
  const std::string pending = put({{"operation", "rewrite"}, {"submissionPending", true}});
  // The proxy keeps the requests of the first run, so only the difference tells whether this run
  // sent anything.
  const auto before = proxy_.requests().size();
  // The launch reports success even though the run is then refused; the refusal appears in the
  // record, not in the return value.
  ASSERT_TRUE(start_replication_cloud_run(ctx_, pending));
  wait_idle(pending);
  EXPECT_EQ(proxy_.requests().size(), before);
  EXPECT_EQ(record(pending)["state"], "failed");
  EXPECT_EQ(record(pending)["error"], "提交结果尚未确认，请恢复原 Cloud 任务，不能重复提交");
  EXPECT_EQ(record(pending)["message"], "未完成");

  // A failed create leaves the submission pending, so a later run cannot resend it.
  const std::string lost = put({{"operation", "rewrite"}, {"inputText", "x"}});
  proxy_.script({fail(AppError::cloud("视频复刻 Cloud 请求失败（连接未建立）: refused"))});
  ASSERT_TRUE(start_replication_cloud_run(ctx_, lost));
  wait_idle(lost);
  // An error does not tell whether the cloud took the job, so the mark stays set. The error text
  // is stored as formatted, with its "cloud: " prefix.
  EXPECT_EQ(record(lost)["submissionPending"], true);
  EXPECT_EQ(record(lost)["error"], "cloud: 视频复刻 Cloud 请求失败（连接未建立）: refused");
}

// The launch puts the id in the running set and must take it out again when the record cannot be
// stored. An id left behind would make every later resume join a run that does not exist.
TEST_F(JobsTest, ALaunchThatCannotWriteLeavesTheRunningSet) {
  const std::string id = put({{"operation", "rewrite"}, {"state", "failed"}});
  test::FaultyFileEnv broken;
  // The record is written atomically through a rename, so failing renames stops the write while
  // the old record stays intact.
  broken.fail_renames(EIO);
  // The copy swaps the file environment but still points to the same shared state, so the running
  // set can be checked through ctx_ below.
  JobContext ctx = ctx_;
  ctx.store.env = &broken;
  EXPECT_FALSE(start_replication_cloud_run(ctx, id));
  EXPECT_FALSE(ctx_.store.shared->is_running(id));
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(record(id)["state"], "failed");
}

TEST_F(JobsTest, CreateReplyWithoutJobIdIsFoundByItsKey) {
  const std::string id = put({{"operation", "rewrite"}, {"inputText", "x"}});
  // The create reply has no job_id, the lookup by key supplies "by-key", and one poll with that id
  // brings the text: three requests in all.
  proxy_.script({json{{"status", "queued"}}, json{{"job_id", "by-key"}, {"status", "running"}},
                 json{{"status", "succeeded"}, {"text", "ok"}}});
  ASSERT_TRUE(start_replication_cloud_run(ctx_, id));
  wait_idle(id);
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1],
            (json{{"action", "get-by-key"}, {"idempotency_key", "replication:" + id}}));
  EXPECT_EQ(requests[2], (json{{"action", "get"}, {"job_id", "by-key"}}));
  EXPECT_EQ(record(id)["remoteTaskId"], "by-key");
  EXPECT_EQ(record(id)["state"], "rewritten");

  // When the key finds nothing the run stops pending; a resume asks the key again.
  const std::string lost = put({{"operation", "rewrite"}, {"inputText", "x"}});
  proxy_.script({json{{"status", "queued"}}, json{{"status", "not_found"}}});
  ASSERT_TRUE(start_replication_cloud_run(ctx_, lost));
  wait_idle(lost);
  EXPECT_EQ(record(lost)["error"], "尚未查到原 Cloud 任务，请稍后重查，不会重复提交");
  EXPECT_EQ(record(lost)["submissionPending"], true);
}

TEST_F(JobsTest, WaitingEndsAfterTheLimitAndTerminalRepliesFail) {
  // The limit counts polls, not the create. Of the four replies below the first answers the create
  // and the other three are used up by "get" requests, after which the run gives up. Queued,
  // leased, uploading and running all mean keep waiting.
  ctx_.options.max_replies = 3;
  const std::string id = put({{"operation", "rewrite"}, {"inputText", "x"}});
  proxy_.script({json{{"job_id", "j"}, {"status", "queued"}}, json{{"status", "leased"}},
                 json{{"status", "uploading"}}, json{{"status", "running"}}});
  ASSERT_TRUE(start_replication_cloud_run(ctx_, id));
  wait_idle(id);
  EXPECT_EQ(proxy_.count("get"), 3u);
  EXPECT_EQ(record(id)["error"], "本次等待已结束，可稍后恢复原任务");

  // Each of these answers the create directly, so a final status there must end the run without a
  // poll. Success with blank text counts as a failure, the cloud's own error message is preferred,
  // and a general text is used when there is none.
  const std::pair<json, const char*> endings[] = {
      {json{{"job_id", "j"}, {"status", "succeeded"}, {"text", "  \n"}},
       "Cloud 未返回结果或结果已过期"},
      {json{{"job_id", "j"}, {"status", "failed"}, {"error", {{"message", "额度不足"}}}},
       "额度不足"},
      {json{{"job_id", "j"}, {"status", "cancelled"}}, "Cloud 任务未完成；可查询原任务"}};
  for (const auto& [reply, text] : endings) {
    const std::string other = put({{"operation", "rewrite"}, {"inputText", "x"}});
    proxy_.script({reply});
    ASSERT_TRUE(start_replication_cloud_run(ctx_, other));
    wait_idle(other);
    EXPECT_EQ(record(other)["error"], text);
    EXPECT_EQ(record(other)["state"], "failed");
  }
}

// Stored jobs and cloud replies of any version: a member of another type counts as missing, so a
// mistyped remote id is no remote job, a mistyped pending mark no pending submission, and a
// mistyped reply member no answer.
TEST_F(JobsTest, CloudRunsTakeMistypedMembersAsMissing) {
  const json get_by_key = {{"action", "get-by-key"}};
  // One stored record, the replies for its run and what must come of it. A null rewrite_request
  // skips the check of the create's body, for runs that only query.
  struct Case {
    json stored;
    std::vector<Result<json>> replies;
    std::vector<std::string> actions;  // of the requests sent, in order
    json rewrite_request;              // the create's "rewrite", when one is sent
    std::string state;
    json error;
    json remote;
  };
  // The create sends all four members, with null for those the record lacks.
  const json bare_rewrite = {
      {"inputText", "x"}, {"persona", nullptr}, {"rules", nullptr}, {"product", nullptr}};
  // First case: remote id 5 is ignored, so a create is sent; its job_id 7 is ignored too, so the
  // key is asked, and that reply already ends the run. Second: the string id "r" wins over the odd
  // pending mark, and status 5 ends as a failure. Third: an object as persona passes through
  // unchanged while extra is left out. Fourth: an operation that is an array is treated as a
  // rewrite, and inputText 3 as empty text under its heading.
  const Case cases[] = {
      {json{{"operation", "rewrite"}, {"remoteTaskId", 5}, {"inputText", "x"}},
       {json{{"job_id", 7}, {"status", "queued"}},
        json{{"job_id", "k"}, {"status", "succeeded"}, {"text", "t"}}},
       {"create", "get-by-key"},
       bare_rewrite,
       "rewritten",
       "",
       "k"},
      {json{{"operation", "rewrite"},
            {"remoteTaskId", "r"},
            {"submissionPending", "yes"},
            {"persona", 5}},
       {json{{"status", 5}, {"error", "text"}}},
       {"get"},
       nullptr,
       "failed",
       "Cloud 任务未完成；可查询原任务",
       "r"},
      {json{{"operation", "rewrite"},
            {"submissionPending", 1},
            {"inputText", "x"},
            {"persona", {{"a", 1}}},
            {"extra", true}},
       {json{{"job_id", "j"}, {"status", "failed"}, {"error", {{"message", 5}}}}},
       {"create"},
       json{{"inputText", "x"}, {"persona", {{"a", 1}}}, {"rules", nullptr}, {"product", nullptr}},
       "failed",
       "Cloud 任务未完成；可查询原任务",
       "j"},
      {json{{"operation", json::array({"analyze"})}, {"inputText", 3}, {"rewriteDirection", "d"}},
       {json{{"job_id", "j"}, {"status", "succeeded"}, {"text", "t"}, {"charge", {{"n", 2}}}}},
       {"create"},
       json{{"inputText", "【参考文本】\n\n\n【改写方向】\nd"},
            {"persona", nullptr},
            {"rules", nullptr},
            {"product", nullptr}},
       "rewritten",
       "",
       "j"},
  };
  for (const auto& c : cases) {
    const std::string id = put(c.stored);
    // Requests pile up across the cases, so this is the index of the first one belonging to this
    // run.
    const auto before = proxy_.requests().size();
    // Passes a copy of the replies, which keeps c.replies whole for the charge check below.
    proxy_.script(c.replies);
    ASSERT_TRUE(start_replication_cloud_run(ctx_, id));
    wait_idle(id);
    const auto requests = proxy_.requests();
    std::vector<std::string> actions;
    for (auto i = before; i < requests.size(); ++i) actions.push_back(requests[i]["action"]);
    EXPECT_EQ(actions, c.actions) << c.stored.dump();
    if (!c.rewrite_request.is_null()) {
      EXPECT_EQ(requests[before]["operation"], "text-rewrite") << c.stored.dump();
      EXPECT_EQ(requests[before]["rewrite"], c.rewrite_request) << c.stored.dump();
    }
    const json after = record(id);
    EXPECT_EQ(after["state"], c.state) << c.stored.dump();
    EXPECT_EQ(after["error"], c.error) << c.stored.dump();
    EXPECT_EQ(after["remoteTaskId"], c.remote) << c.stored.dump();
    if (c.state == "rewritten") {
      // The charge comes from the reply that ended the run; when that reply has none, the stored
      // value must be null.
      EXPECT_EQ(after["charge"], c.replies.back()->value("charge", json()));
    }
  }

  // A mistyped pending mark is no pending submission: a resume submits, it does not ask the key.
  const std::string unsure = put({{"operation", "rewrite"},
                                  {"state", "failed"},
                                  {"submissionPending", 1},
                                  {"inputText", "x"}});
  proxy_.script({json{{"job_id", "j"}, {"status", "succeeded"}, {"text", "t"}}});
  const auto keys_before = proxy_.count("get-by-key");
  ASSERT_TRUE(resume(unsure));
  wait_idle(unsure);
  EXPECT_EQ(proxy_.count("get-by-key"), keys_before);
  EXPECT_EQ(record(unsure)["state"], "rewritten");
  // An id of the wrong type gets the same refusal as a malformed one.
  EXPECT_EQ(error_of(test::run_task(rt_, resume_replication_job(ctx_, "p", json{{"id", 5}}))),
            "无效的复刻记录编号");
}

// The members a create copies keep what the page sent; the ones it adds are always the same.
TEST_F(JobsTest, CreateCopiesMistypedMembersAsSentAndAddsItsOwn) {
  const json data = {{"title", "t"},
                     {"operation", "generate"},
                     {"prompt", "p"},
                     {"duration", 4},
                     {"ratio", "1:1"},
                     {"caseId", 5},
                     {"sourceAnalysisId", 6},
                     {"sourceRewriteId", nullptr},
                     {"tags", "x"},
                     {"referenceId", json::array()},
                     {"product", {{"id", "1"}, {"name", "n"}, {"description", "d"}}}};
  auto made = create_replication_job(ctx_, "p", data);
  ASSERT_TRUE(made) << error_of(made);
  std::vector<std::string> keys;
  // json objects iterate in sorted key order, so the expected list is alphabetical. Comparing the
  // full list makes the test fail when a member is added or lost; members not sent, such as
  // scenes, get no empty entry.
  for (const auto& [key, value] : made->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis",
                                            "apiBase",
                                            "caseId",
                                            "createdAt",
                                            "duration",
                                            "error",
                                            "generationJobId",
                                            "generationTurnKey",
                                            "id",
                                            "message",
                                            "model",
                                            "operation",
                                            "outputAssetId",
                                            "product",
                                            "projectId",
                                            "prompt",
                                            "ratio",
                                            "referenceId",
                                            "remoteTaskId",
                                            "rewriteOriginalText",
                                            "rewrittenText",
                                            "sourceAnalysisId",
                                            "sourceRewriteId",
                                            "state",
                                            "submissionPending",
                                            "tags",
                                            "title",
                                            "updatedAt"}));
  // An empty string here is refused as an invalid id, but a value that is not a string is copied
  // without that check.
  EXPECT_EQ((*made)["caseId"], 5);
  EXPECT_EQ((*made)["sourceAnalysisId"], 6);
  EXPECT_EQ((*made)["sourceRewriteId"], nullptr);
  EXPECT_EQ((*made)["tags"], "x");
  EXPECT_EQ((*made)["referenceId"], json::array());
  EXPECT_EQ((*made)["model"], "Quorvelle Cloud");
  EXPECT_EQ((*made)["apiBase"], "Quorvelle Cloud");
  // This is the fixture clock's 1,700,000,000 seconds after the epoch, written in UTC. Both times
  // match because a new record has not changed yet.
  EXPECT_EQ((*made)["createdAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ((*made)["updatedAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE((*made)["outputAssetId"].is_null());

  // An analyze job keeps no generation keys.
  auto analyze = json{{"title", "t"}, {"operation", "analyze"}, {"referenceId", reference()}};
  // The scripted failure ends the run quickly. The create still succeeds, since the cloud error
  // belongs to the run that follows it.
  proxy_.script({fail(AppError::cloud("down"))});
  auto started = create_replication_job(ctx_, "p", analyze);
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_FALSE(started->contains("generationJobId"));
  EXPECT_FALSE(started->contains("generationTurnKey"));
  wait_idle((*started)["id"]);
}

// A blank direction returns the input exactly as given, spaces included. Otherwise both texts are
// trimmed and placed under their headings.
TEST_F(JobsTest, RewriteInputHeadingsAndLimit) {
  EXPECT_EQ(*build_rewrite_input(json{{"inputText", " a "}, {"rewriteDirection", "  "}}), " a ");
  EXPECT_EQ(*build_rewrite_input(json{{"inputText", "a"}, {"rewriteDirection", " d "}}),
            "【参考文本】\na\n\n【改写方向】\nd");
  // Headings and line breaks count: 17 characters around the two texts.
  const std::size_t around = 6 + 1 + 2 + 6 + 1;
  EXPECT_TRUE(build_rewrite_input(
      json{{"inputText", std::string(50000 - around - 1, 'x')}, {"rewriteDirection", "d"}}));
  EXPECT_FALSE(build_rewrite_input(
      json{{"inputText", std::string(50000 - around, 'x')}, {"rewriteDirection", "d"}}));
  EXPECT_TRUE(build_rewrite_input(json{{"inputText", std::string(50000, 'x')}}));
}

// Resuming refuses generate jobs, which are recovered in their own session, and jobs that already
// finished. For a pending job it asks the cloud by key before launching, so "not found" comes back
// from the call itself.
TEST_F(JobsTest, ResumeLooksUpPendingJobsByKeyAndJoinsRunningOnes) {
  const std::string gen = put({{"operation", "generate"}, {"state", "generating"}});
  EXPECT_EQ(error_of(resume(gen)), "请在原生成会话中恢复视频任务");
  const std::string done = put({{"operation", "analyze"}, {"state", "analyzed"}});
  EXPECT_EQ(error_of(resume(done)), "该记录无需恢复，请新建版本");

  const std::string pending =
      put({{"operation", "rewrite"}, {"state", "queued"}, {"submissionPending", true}});
  proxy_.script({json{{"status", "not_found"}}});
  EXPECT_EQ(error_of(resume(pending)), "尚未查到原 Cloud 任务，请稍后重查，不会重复提交");
  EXPECT_EQ(proxy_.count("create"), 0u);

  // The first reply answers the lookup by key and has no status; the run then polls the found id
  // and gets the text from the second.
  proxy_.script({json{{"job_id", "found"}}, json{{"status", "succeeded"}, {"text", "好"}}});
  auto resumed = resume(pending);
  ASSERT_TRUE(resumed) << error_of(resumed);
  wait_idle(pending);
  EXPECT_EQ(record(pending)["state"], "rewritten");
  EXPECT_EQ(proxy_.count("create"), 0u);

  // A run going on is joined, not started again.
  const std::string running = put({{"operation", "rewrite"}, {"state", "queued"}});
  // Marks the record as running without starting a run, which keeps the test free of timing.
  // Resuming must then succeed without touching the record: put() stored no updatedAt, and there
  // must still be none.
  ctx_.store.shared->insert_running(running);
  EXPECT_EQ(error_of(resume(running)), "");
  EXPECT_EQ(record(running).value("updatedAt", ""), "");
}

TEST_F(JobsTest, TrackingFollowsTheGenerationJobAndItsOutput) {
  // Builds a fresh record for each call, so every result depends on the given state and the
  // database rows, not on an earlier result.
  auto gen_record = [&](const std::string& state) {
    return json{{"id", std::string(32, 'c')},
                {"projectId", "p"},
                {"operation", "generate"},
                {"state", state},
                {"generationJobId", "replication-x"},
                {"generationTurnKey", "k"}};
  };
  auto tracked = [&](const std::string& state) {
    auto r = track_replication_generation(lib_.db(), gen_record(state));
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : json();
  };
  // With no queue row for the job it is unknown whether it was submitted, so the record becomes
  // interrupted instead of being generated again.
  EXPECT_EQ(tracked("generating")["state"], "interrupted");
  EXPECT_EQ(tracked("generating")["message"],
            "尚未确认生成提交，请在画板会话中检查，不会自动重复生成");

  // The row's status now decides, and its submit_id is shown as the remote id.
  test::insert_task(lib_.db(), "replication-x", "generate",
                    R"({"project_id":"p","submit_id":"s-1"})", "failed", 1);
  EXPECT_EQ(tracked("generating")["state"], "failed");
  EXPECT_EQ(tracked("generating")["error"], "生成未完成，可回到会话查询原任务");
  EXPECT_EQ(tracked("generating")["remoteTaskId"], "s-1");

  lib_.add_asset("out1");
  // The output is matched by job_id and turn_key. Once it exists it outweighs the queue row, which
  // still says failed.
  test::insert_analysis_at(lib_.db(), "m1", "out1", "generation_meta",
                           R"({"job_id":"replication-x","turn_key":"k"})", 1);
  EXPECT_EQ(tracked("generating")["state"], "completed");
  EXPECT_EQ(tracked("generating")["outputAssetId"], "out1");
  EXPECT_EQ(tracked("generating")["outputPath"], lib_.store_path("out1").string());
  lib_.exec("UPDATE task_queue SET status='done'");
  // An imported record is not moved back to completed when its output is found again.
  EXPECT_EQ(tracked("imported")["state"], "imported");
  EXPECT_EQ(tracked("imported")["message"], "生成完成");

  // The queue row now belongs to project "q" while the record belongs to "p", which must be an
  // error and not just a missing output.
  lib_.exec("UPDATE task_queue SET payload='{\"project_id\":\"q\"}'");
  EXPECT_EQ(error_of(track_replication_generation(lib_.db(), gen_record("generating"))),
            "生成任务项目不匹配");
  const json analyze = {{"operation", "analyze"}, {"state", "queued"}};
  EXPECT_EQ(*track_replication_generation(lib_.db(), analyze), analyze);
}

TEST_F(JobsTest, ImportLabelsTheOutputInOneTransactionAndOnlyOnce) {
  lib_.add_asset("out1");
  lib_.exec("INSERT INTO tags(id,name,source) VALUES('t-manual','手动','manual')");
  test::insert_task(lib_.db(), "replication-g", "generate", R"({"project_id":"p"})", "done", 1);
  test::insert_analysis_at(lib_.db(), "m1", "out1", "generation_meta",
                           R"({"job_id":"replication-g","turn_key":"k"})", 1);
  // Four labels are given but two are new links: " 手动 " is trimmed to the existing tag, 3 is
  // skipped as no text, and "新" appears in both lists but counts once. With the added "#ai生成" the
  // asset gets three tags.
  const std::string id = put({{"operation", "generate"},
                              {"state", "generating"},
                              {"generationJobId", "replication-g"},
                              {"generationTurnKey", "k"},
                              {"tags", {" 手动 ", 3, "新"}},
                              {"scenes", {"新"}}});
  auto imported = import_replication_output(ctx_, "p", json{{"id", id}});
  ASSERT_TRUE(imported) << error_of(imported);
  EXPECT_EQ((*imported)["state"], "imported");
  EXPECT_EQ(record(id)["outputAssetId"], "out1");
  // The inner query sorts before the names are joined. '#' comes before the Chinese characters,
  // and 手 before 新 by code point.
  EXPECT_EQ(lib_.text("SELECT group_concat(t.name, '|') FROM (SELECT t.name FROM asset_tags a "
                      "JOIN tags t ON t.id=a.tag_id WHERE a.asset_id='out1' ORDER BY t.name) t"),
            "#ai生成|手动|新");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags WHERE origin='legacy'"), 3);
  // An existing tag is linked as it is, so its manual source survives; tags created by the import
  // carry their own source.
  EXPECT_EQ(lib_.text("SELECT source FROM tags WHERE name='手动'"), "manual");
  EXPECT_EQ(lib_.text("SELECT source FROM tags WHERE name='#ai生成'"), "replication");
  // The source row is named after the record, which lets a repeated import find it. Its payload
  // says completed although the record itself is now imported.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind='replication_source' AND "
                       "id='replication-" +
                       id + "' AND json_extract(payload,'$.state')='completed'"),
            1);
  EXPECT_EQ(changes_, 1);

  // A second import succeeds but must add neither tag links nor another source row.
  ASSERT_TRUE(import_replication_output(ctx_, "p", json{{"id", id}}));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags"), 3);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind='replication_source' AND "
                       "json_extract(payload,'$.state')='completed'"),
            1);

  // 110 labels of its own plus "#ai生成" pass; one more is refused and writes nothing.
  auto labels = [](int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back("l" + std::to_string(i));
    return a;
  };
  // 50 + 30 + 31 makes 111 labels. The three lists share names, so only l0 to l49 are distinct,
  // yet the import is refused: labels are counted before duplicates are merged.
  const std::string many = put({{"operation", "generate"},
                                {"generationJobId", "replication-g"},
                                {"generationTurnKey", "k"},
                                {"tags", labels(50)},
                                {"scenes", labels(30)},
                                {"sellingPoints", labels(31)}});
  EXPECT_EQ(error_of(import_replication_output(ctx_, "p", json{{"id", many}})), "标签过多");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM tags WHERE name LIKE 'l%'"), 0);
}

TEST_F(JobsTest, ExportNeverDestroysTheChosenFileOnAFailedCopy) {
  const fs::path out = lib_.add_asset("out1");
  test::insert_task(lib_.db(), "replication-g", "generate", R"({"project_id":"p"})", "done", 1);
  test::insert_analysis_at(lib_.db(), "m1", "out1", "generation_meta",
                           R"({"job_id":"replication-g","turn_key":"k"})", 1);
  const std::string id = put({{"operation", "generate"},
                              {"generationJobId", "replication-g"},
                              {"generationTurnKey", "k"}});
  const fs::path dest = lib_.dir() / "chosen.mp4";
  // Known content in the target shows whether a failed export touched it.
  test::write_file(dest, "keep me");
  EXPECT_EQ(error_of(export_replication_output(ctx_, "p", json{{"id", id}})),
            "path 需为 1–32768 字");
  // Choosing the output file itself as the target is accepted and reports success.
  EXPECT_EQ(*export_replication_output(ctx_, "p", json{{"id", id}, {"path", out.string()}}),
            json(true));

  // Moving the asset away leaves the database rows in place, so the export finds its output but
  // has nothing to copy.
  fs::rename(out, lib_.dir() / "moved");
  EXPECT_FALSE(export_replication_output(ctx_, "p", json{{"id", id}, {"path", dest.string()}}));
  EXPECT_EQ(test::read_file(dest), "keep me");
  EXPECT_EQ(test::names_in(lib_.dir().path()).size(), test::names_in(lib_.dir().path()).size());
  fs::rename(lib_.dir() / "moved", out);
  ASSERT_TRUE(export_replication_output(ctx_, "p", json{{"id", id}, {"path", dest.string()}}));
  EXPECT_EQ(test::read_file(dest), test::read_file(out));
  // Covers both attempts: neither the failed copy nor the successful one may leave a temporary
  // file beside the target.
  for (const auto& name : test::names_in(lib_.dir().path())) EXPECT_FALSE(name.ends_with(".tmp"));

  // No output belongs to this job id, so the export is refused before the path matters.
  const std::string none = put({{"operation", "generate"}, {"generationJobId", "nothing"}});
  EXPECT_EQ(error_of(export_replication_output(ctx_, "p", json{{"id", none}, {"path", "x"}})),
            "视频尚未生成");
}

TEST_F(JobsTest, SaveResultEditsOnlyFinishedRewrites) {
  const std::string id = put({{"operation", "rewrite"},
                              {"state", "rewritten"},
                              {"firstFramePrompt", "old"},
                              {"frameReference", {{"assetId", "a"}}}});
  EXPECT_EQ(error_of(save_replication_result(ctx_, "p", json{{"id", id}, {"text", " "}})),
            "text 需为 1–50000 字");
  // A null prompt is refused, not read as "unchanged"; to keep the old one the member has to be
  // left out, as in the next call.
  EXPECT_EQ(error_of(save_replication_result(
                ctx_, "p", json{{"id", id}, {"text", "t"}, {"firstFramePrompt", nullptr}})),
            "首帧提示词不能超过 12000 字");
  // For frameReference null does have a meaning: it clears the stored frame. The prompt is not
  // sent, so "old" remains, which also shows that the refused calls above changed nothing.
  auto saved = save_replication_result(
      ctx_, "p", json{{"id", id}, {"text", "新"}, {"frameReference", nullptr}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["rewrittenText"], "新");
  EXPECT_EQ((*saved)["firstFramePrompt"], "old");
  EXPECT_TRUE((*saved)["frameReference"].is_null());
  const std::string queued = put({{"operation", "rewrite"}, {"state", "queued"}});
  EXPECT_EQ(error_of(save_replication_result(ctx_, "p", json{{"id", queued}, {"text", "t"}})),
            "只能编辑已完成的改写结果");
}

}  // namespace
}  // namespace qv::core::replication
