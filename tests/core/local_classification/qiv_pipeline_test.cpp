// The Qiv pipeline through the engine's start and task, with a real library, the real account
// client signed in on the fake backend and its "qiv-proxy" answering by body: judging, cloud
// discovery over both transports, the hand-off queue and what ends up in the database.
#include "core/local_classification/qiv_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "core/labels/labels.h"
#include "core/local_classification/qiv_judge.h"
#include "engine_fixture.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/ids.h"

namespace qv::core::local_classification::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Works on a library of six pictures, two enabled labels and one disabled label, and checks what a
// run leaves in the database, in the shared classifier status and in the recorded requests. Tests
// enter at three depths: run() goes through the engine's start, run_pending() calls the run
// function itself, and two tests call qiv_classify_asset for a single judge. A judge reply without
// a match leads to a "discover" request to the same proxy, while pictures that skip the judge go
// to ScriptedUnderstand instead. Replies, label rows and classifier flags have to be in place
// before the call that uses them.
const std::string kQivPath = test::CloudAccount::function_path("qiv-proxy");

// `p`: the first labels' probabilities, then "no match"; labels beyond them (made by discovery
// during the run) get 0.
json judge_answer(const std::vector<double>& p, const std::string& choice,
                  std::optional<std::string> classification_id, std::size_t n = 0) {
  json probabilities = json::object();
  // `p` must hold at least the no-match entry, because size() - 1 is unsigned and would wrap on an
  // empty vector. Taking the maximum keeps a small `n` from dropping given values.
  n = std::max(n, p.size() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    // With p = {0.05, 0.9, 0.05} and n = 3 this gives label_0 0.05, label_1 0.9, label_2 0.0 and
    // no_match 0.05, so the padding leaves the sum unchanged.
    probabilities["label_" + std::to_string(i)] = i + 1 < p.size() ? p[i] : 0.0;
  }
  probabilities["no_match"] = p.back();
  json reply = {{"answers",
                 {{"labels",
                   {{"type", "choice"},
                    {"confidence", 0.8},
                    {"probabilities", probabilities},
                    {"choice", choice}}}}}};
  // Without an id the key is left out altogether, not sent as null; the sixth asset of the first
  // test depends on that.
  if (classification_id) reply["classification_id"] = *classification_id;
  return reply;
}

// Discovery through the understanding transport: answers from a list, prompts recorded.
class ScriptedUnderstand final : public labels::cloud::CloudUnderstandProvider {
 public:
  // Both parameters are taken by value, so they live in the coroutine frame and stay valid across
  // suspensions.
  asio::awaitable<Result<std::string>> understand(std::string prompt,
                                                  std::filesystem::path image) override {
    {
      // The inner block releases the mutex before the first co_await. A std::mutex held across a
      // suspension could be unlocked on another thread than the one that locked it.
      std::lock_guard lock(mu);
      prompts.push_back(std::move(prompt));
      images.push_back(std::move(image));
    }
    // Checked after recording, so a blocked call still counts in `prompts`; the stop test relies
    // on this to tell sent pictures from queued ones.
    if (block) {
      // Never answers: only an abandoning caller ends it.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Each wait is a point where cancellation can arrive: a cancelled async_wait throws through
      // use_awaitable and so leaves the endless loop.
      for (;;) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return answer;
  }
  std::atomic<bool> block{false};
  std::mutex mu;
  // Tests read both lists without the lock, which holds because they do so after the run has gone
  // idle.
  std::vector<std::string> prompts;
  std::vector<std::filesystem::path> images;
  // Copied into each reply and not guarded by the mutex, so a test has to change it before
  // starting the run.
  Result<std::string> answer = std::string(R"({"status":"matched","label_ids":["L1"]})");
};

class QivPipelineTest : public EngineTest {
 protected:
  QivPipelineTest() {
    // Clears the table first, so that label counts and listing order depend on these three rows
    // alone.
    lib.exec("DELETE FROM tags");
    lib.exec(
        "INSERT INTO tags(id,name,source,classification_enabled) VALUES"
        "('L1','猫','manual',1),('L2','狗','manual',1),('L3','旧','manual',0)");
    // The run takes the pictures in the order a1 to a6, so the k-th judge request belongs to
    // picture a<k>; the tests that script replies by count rest on this.
    for (int i = 1; i <= 6; ++i) add_picture("a" + std::to_string(i), 100 + i);
  }

  void run(StartRequest request) {
    auto e = engine();
    // The pipeline is put into a local copy of the engine's parts. Its wait function returns at
    // once, so waits the pipeline asks for cost the test no time.
    e.peers.pipelines.qiv =
        make_qiv_pipeline({account.access(), understand,
                           [](std::chrono::seconds) -> asio::awaitable<void> { co_return; }});
    // Set here for every caller, so a test passes just the fields it varies and `{}` means a full
    // Qiv run.
    request.use_qiv = true;
    auto refused = start_local_classification(e, std::move(request));
    // A failed ASSERT returns from this helper but not from the test that called it; the test body
    // then goes on to its own checks.
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(wait_idle());
  }
  // A pending-only Qiv run straight through the run function, on `record` when given; how the
  // run ended.
  std::optional<std::string> run_pending(std::shared_ptr<FolderRecordTarget> record) {
    // Nothing passes through the engine's start here, so the caller sets flags such as
    // automatic_run on the classifier itself.
    ClassificationPipelines pipelines{.qiv = make_qiv_pipeline({account.access(), understand, {}}),
                                      .local = nullptr};
    ClassificationRunRequest request{.tag_id = std::nullopt,
                                     .use_qiv = true,
                                     .pending_only = true,
                                     .folder_record = std::move(record),
                                     .asset_filter = std::nullopt};
    auto env = engine().env;
    // Blocks until the run has ended. An empty result means it ended without a run error, which
    // includes giving way to other work.
    return test::run_task(runtime, run_local_classification(env, pipelines, std::move(request)));
  }
  std::vector<json> bodies(const std::string& action) const {
    std::vector<json> out;
    for (const auto& r : account.backend().requests_to(kQivPath)) {
      auto body = json::parse(r.body);
      // Judge and discover requests share one function path, so the action in the body is what
      // separates them. The order of the recorded requests is kept.
      if (body["action"] == action) out.push_back(std::move(body));
    }
    return out;
  }

  // Has to stay declared before `account`: members are initialised in declaration order and the
  // account is built from this path.
  test::ScratchDir scratch;
  // Mutable because bodies() is const and still has to reach the backend.
  mutable test::CloudAccount account{scratch.path()};
  std::shared_ptr<ScriptedUnderstand> understand = std::make_shared<ScriptedUnderstand>();
  // Counted inside reply handlers and atomic, so a handler need not run on the test's thread.
  std::atomic<int> judges{0};
};

// One run covers each ending: a1 matches in the judge, a2 to a4 go on to discovery and end
// matched, with a new label and undetermined, while a5 and a6 get judge answers that are refused.
TEST_F(QivPipelineTest, SixAssetsMatchedDiscoveredNewUndeterminedAndFailed) {
  // Labels are offered in listing order: 狗 (L2) is label_0, 猫 (L1) label_1.
  account.backend().respond(kQivPath, [this](const test::RecordedRequest& r) {
    const json body = json::parse(r.body);
    if (body["action"] == "judge") {
      const int k = ++judges;
      const auto cid = "cls-" + std::to_string(k);
      // The criteria hold one entry per offered label plus no_match, so three entries mean two
      // labels. The reply must cover as many labels as the request offered, even if the list grew
      // during the run.
      const std::size_t n = body["request"]["questions"]["labels"]["criteria"].size() - 1;
      json reply;
      switch (k) {
        case 1:
          reply = judge_answer({0.05, 0.9, 0.05}, "label_1", cid, n);
          break;
        case 5:
          // label_0 with 0.5 would pass the 42% threshold, so it is the wrong sum that makes a5
          // fail and leaves it without a tag.
          reply = judge_answer({0.5, 0.3, 0.1}, "label_0", cid, n);
          break;  // sums to 0.9
        case 6:
          // A clear winner at 0.9, yet the answer is refused for its missing classification_id, so
          // L2 gets no row for a6.
          reply = judge_answer({0.9, 0.05, 0.05}, "label_0", std::nullopt, n);
          break;
        default:
          // Both labels stay at 0.3, below the 42% threshold, so nothing is assigned and the
          // picture is handed to discovery.
          reply = judge_answer({0.3, 0.3, 0.4}, "no_match", cid, n);
      }
      return test::ScriptedReply{.body = reply.dump()};
    }
    // Discovery sends back the id its judge reply carried. Choosing the answer by that id ties it
    // to the picture, whatever order the concurrent discover requests arrive in.
    const std::string cid = body["classification_id"];
    if (cid == "cls-2")
      return test::ScriptedReply{.body = R"({"status":"matched","label_ids":["L1"]})"};
    if (cid == "cls-3") {
      return test::ScriptedReply{
          .body =
              R"({"status":"new_label","label":{"name":"鸟","definition":"有羽毛","exclusion":"飞机","reason":"没有鸟类标签"}})"};
    }
    return test::ScriptedReply{.body = R"({"status":"undetermined"})"};
  });
  run({});

  // a2 was matched by discovery and still gets the origin "local", the same as a1's judge match.
  // The ordered subquery fixes the order in which the rows are joined.
  EXPECT_EQ(lib.text("SELECT group_concat(asset_id||':'||tag_id||':'||origin,' ') FROM "
                     "(SELECT * FROM asset_tags WHERE tag_id IN ('L1','L2') ORDER BY asset_id)"),
            "a1:L1:local a2:L1:local");
  EXPECT_EQ(lib.text("SELECT a.asset_id||':'||t.source FROM asset_tags a JOIN tags t ON "
                     "t.id=a.tag_id WHERE t.name='鸟'"),
            "a3:auto");
  const auto provenance =
      json::parse(lib.text("SELECT classification_provenance FROM tags WHERE name='鸟'"));
  EXPECT_EQ(provenance["kind"], "cloud");
  EXPECT_EQ(provenance["reason"], "没有鸟类标签");
  // The stored description joins the definition and the exclusion with a line break and a prefix,
  // while the reason goes into the provenance.
  EXPECT_EQ(lib.text("SELECT classification_description FROM tags WHERE name='鸟'"),
            "有羽毛\n排除：飞机");
  // The failed a5 and a6 leave no observation, so a later pending-only run still selects them.
  EXPECT_EQ(lib.text("SELECT group_concat(asset_id,' ') FROM (SELECT asset_id FROM "
                     "local_visual_observations WHERE model='qiv-choice-flat-top3-42/"
                     "cloud-discovery-v8' ORDER BY asset_id)"),
            "a1 a2 a3 a4");
  EXPECT_EQ(lib.text("SELECT description FROM local_visual_observations WHERE asset_id='a4'"),
            "无法判断");
  // The observation keeps the answer as JSON with a "source" added; the keys are in alphabetical
  // order because nlohmann's default object sorts them.
  EXPECT_EQ(lib.text("SELECT description FROM local_visual_observations WHERE asset_id='a2'"),
            R"({"label_ids":["L1"],"source":"cloud","status":"matched"})");

  const auto s = status();
  EXPECT_EQ(s.phase, "complete");
  // Failed assets count as done too: four written and two failed give 6. qiv_done likewise
  // includes the two refused answers.
  EXPECT_EQ(s.done, 6u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.qiv_done, 6u);
  EXPECT_EQ(s.cloud_running, 0u);
  // a5 failed earlier, so this is the latest failure, with the asset named in front. The progress
  // message below carries the same reason without the name.
  EXPECT_EQ(s.last_error, "素材 a6：Cloud 分类缺少请求凭据");
  ASSERT_EQ(s.recent_cloud_handoffs.size(), 3u);
  // Hand-offs are listed oldest first, and the position is the picture's 1-based place in the
  // whole run, not in the hand-off queue.
  EXPECT_EQ(s.recent_cloud_handoffs[0].id, "a2");
  EXPECT_EQ(s.recent_cloud_handoffs[0].position, 2u);
  ASSERT_TRUE(s.qiv_progress);
  EXPECT_EQ(s.qiv_progress->asset.id, "a6");
  EXPECT_EQ(s.qiv_progress->message, "此图未写入结果：Cloud 分类缺少请求凭据");
  // The report with the probabilities stays readable although the asset itself failed.
  ASSERT_TRUE(s.qiv_progress->report);
  EXPECT_EQ(s.qiv_progress->report->model, "qiv-latest");
  EXPECT_EQ(s.qiv_progress->report->labels[0].key, "label_0");
  EXPECT_EQ(s.recent_results.size(), 6u);

  // The judge bodies: two enabled labels in listing order, one image each, one key per judge.
  const auto judged = bodies("judge");
  ASSERT_EQ(judged.size(), 6u);
  const auto& criteria = judged[0]["request"]["questions"]["labels"]["criteria"];
  EXPECT_EQ(criteria["label_0"]["name"], "狗");
  EXPECT_EQ(criteria["label_1"]["name"], "猫");
  EXPECT_EQ(criteria.size(), 3u);
  EXPECT_EQ(judged[0]["images"].size(), 1u);
  EXPECT_EQ(judged[0]["allow_discovery"], true);
  EXPECT_TRUE(ids::is_ulid(judged[0]["idempotency_key"].get<std::string>()));
  EXPECT_NE(judged[0]["idempotency_key"], judged[1]["idempotency_key"]);
  // The discover bodies: every label, enabled or not, and the judged picture.
  const auto discovered = bodies("discover");
  ASSERT_EQ(discovered.size(), 3u);
  EXPECT_EQ(discovered[0]["labels"].size(), 3u);
  // The first discovery belongs to a2, the second picture judged, hence index 0 here against index
  // 1 there.
  EXPECT_EQ(discovered[0]["image"], judged[1]["images"][0]);
  // Position 1 is right behind the opening brace, so "definition" is the first key of the
  // serialised label.
  EXPECT_EQ(discovered[0]["labels"][0].dump().find("\"definition\""), 1u);
  EXPECT_TRUE(understand->prompts.empty());
  // One announcement for each of the four written assets is the least; further ones are allowed.
  EXPECT_GE(events->count("library://assets-changed"), 4u);
}

// With no enabled label there is nothing to ask the judge, so no classification id comes back
// either, and discovery takes the understanding transport.
TEST_F(QivPipelineTest, WithoutEnabledLabelsQivIsSkippedAndDiscoveryUnderstands) {
  lib.exec("UPDATE tags SET classification_enabled=0");
  understand->answer = std::string(R"({"status":"undetermined"})");
  run({.pending_only = true});
  EXPECT_TRUE(account.backend().requests_to(kQivPath).empty());
  ASSERT_EQ(understand->prompts.size(), 6u);
  // Just the end of the prompt is compared, so the instructions before the word list may change
  // freely. The list holds disabled labels too, in listing order.
  EXPECT_TRUE(understand->prompts[0].ends_with(
      R"(当前完整词表（JSON）：[{"definition":"","enabled":false,"id":"L3","name":"旧"},)"
      R"({"definition":"","enabled":false,"id":"L2","name":"狗"},)"
      R"({"definition":"","enabled":false,"id":"L1","name":"猫"}])"))
      << understand->prompts[0];
  // Discovery tasks run concurrently, so the pictures reach the provider in no promised order:
  // each thumbnail exactly once.
  auto images = understand->images;
  std::sort(images.begin(), images.end());
  std::vector<std::filesystem::path> thumbnails;
  for (int i = 1; i <= 6; ++i) thumbnails.push_back(lib.thumb_path("a" + std::to_string(i)));
  // Comparing sorted vectors, not sets, also catches a picture sent twice or left out.
  EXPECT_EQ(images, thumbnails);
  const auto s = status();
  // An undetermined answer is a result, not a failure: it is counted as done and leaves an
  // observation.
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.recent_cloud_handoffs.size(), 6u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_visual_observations"), 6);
}

TEST_F(QivPipelineTest, AOneLabelRunFinishesEveryAssetInline) {
  lib.exec("INSERT INTO local_label_jobs(tag_id) VALUES('L1')");
  account.backend().respond(kQivPath, [this](const test::RecordedRequest&) {
    const int k = ++judges;
    // Odd calls match with 0.9 and even calls answer no_match with 0.9, so six pictures give
    // exactly three assignments.
    return test::ScriptedReply{
        .body = judge_answer(k % 2 ? std::vector<double>{0.9, 0.1} : std::vector<double>{0.1, 0.9},
                             k % 2 ? "label_0" : "no_match", "c" + std::to_string(k))
                    .dump()};
  });
  run({.tag_id = "L1"});
  EXPECT_TRUE(bodies("discover").empty());
  for (const auto& body : bodies("judge")) {
    EXPECT_EQ(body["allow_discovery"], false);
    // Two entries are the one label of the run plus no_match; L2, though enabled, is not offered.
    EXPECT_EQ(body["request"]["questions"]["labels"]["criteria"].size(), 2u);
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='L1'"), 3);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_visual_observations"), 0)
      << "a one-label run records no observation";
  EXPECT_TRUE(status().recent_cloud_handoffs.empty());
  // No picture failed and none was left out, so the run removes the label's job at its end.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_label_jobs"), 0);
}

TEST_F(QivPipelineTest, AStopCancelsWhatIsInFlightAndKeepsWhatWasWritten) {
  // Every picture goes to discovery, whose answers never come: four run and two wait.
  lib.exec("UPDATE tags SET classification_enabled=0");
  understand->block = true;
  auto e = engine();
  e.peers.pipelines.qiv = make_qiv_pipeline({account.access(), understand, {}});
  ASSERT_FALSE(start_local_classification(e, {.use_qiv = true}));
  // Bounds the polling, so a run that never reaches the expected counts fails the test after 30
  // seconds instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting for both counts makes sure all six pictures have been handed off before the stop: four
  // in flight plus two queued.
  while (!(status().cloud_running == 4 && status().cloud_queued == 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(status().cloud_queued, 2u);
  classifier->stop_requested.store(true);
  // Reaching idle shows that the calls in flight were abandoned, since the blocked provider
  // returns no answer.
  ASSERT_TRUE(wait_idle());
  const auto s = status();
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(s.cloud_running, 0u);
  EXPECT_EQ(s.cloud_queued, 0u);
  ASSERT_TRUE(s.qiv_progress);
  EXPECT_EQ(s.qiv_progress->message, "已停止；已完成结果保留，未完成的补标签任务未写入");
  EXPECT_EQ(understand->prompts.size(), 4u) << "the queued two were never sent";
  EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_visual_observations"), 0);
}

// Judges one asset directly: the request carries each label's examples, an example that cannot
// be prepared fails the judge, and an invalid answer still reaches the progress entry.
TEST_F(QivPipelineTest, TheJudgeSendsExamplesAndReportsInvalidAnswers) {
  // The manual assignment makes a2 a positive example of L1, and the rejection makes a3 a negative
  // one.
  lib.exec("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('a2','L1','manual')");
  lib.exec("INSERT INTO local_tag_rejections(asset_id,tag_id) VALUES('a3','L1')");
  account.backend().respond(kQivPath, [](const test::RecordedRequest&) {
    // The reply names a model but has no confidence and no probabilities, so the checks fail at
    // the confidence while the report still has a model to show.
    return test::ScriptedReply{.body =
                                   R"({"answers":{"labels":{"type":"choice"}},"model":"qiv-2"})"};
  });
  auto connection = labels::cloud::qiv_proxy_call(account.access());
  ASSERT_TRUE(connection);
  auto listed = labels::list_classification_labels(lib.db());
  ASSERT_TRUE(listed);
  const StatusAsset judged{.id = "a1", .name = "a1", .thumb_path = std::nullopt, .position = 1};
  // The judge updates the progress entry of the asset it works on, so an entry for a1 has to exist
  // before the call.
  classifier->status().with([&](ClassifierStatus& s) {
    s.qiv_progress = QivProgress{.asset = judged, .report = std::nullopt, .message = "waiting"};
  });
  auto judge = [&](std::string asset) {
    QivJudgeInput input;
    input.classifier = classifier;
    // A plain pointer into `connection`, which has to outlive the judge; it does, because run_task
    // returns after the coroutine has finished.
    input.connection = &*connection;
    input.database = lib.shared();
    input.library_paths = std::make_shared<assets::LibraryPaths>(lib.paths());
    input.asset_id = std::move(asset);
    input.labels = *listed;
    return test::run_task(runtime, qiv_classify_asset(std::move(input)));
  };
  auto first = judge("a1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Qiv Choice 置信度无效");
  const auto s = status();
  ASSERT_TRUE(s.qiv_progress->report);
  EXPECT_EQ(s.qiv_progress->report->error, "Qiv Choice 置信度无效");
  EXPECT_EQ(s.qiv_progress->report->model, "qiv-2");
  EXPECT_EQ(s.qiv_progress->report->response["model"], "qiv-2");
  // A missing probability stays empty and is not reported as 0, which would look like an answer.
  EXPECT_FALSE(s.qiv_progress->report->labels[0].probability);
  EXPECT_EQ(s.qiv_progress->message,
            "Qiv 已返回全部候选概率，按前三名且不低于 42% 筛选，等待此图处理完成");

  const auto body = bodies("judge").back();
  ASSERT_EQ(body["images"].size(), 3u) << "the target, one positive and one negative";
  // 猫 has an assignment now, so it is listed first.
  const auto& cat = body["request"]["questions"]["labels"]["criteria"]["label_0"];
  EXPECT_EQ(cat["name"], "猫");
  EXPECT_EQ(cat["positive_examples"].size(), 1u);
  EXPECT_EQ(cat["negative_examples"].size(), 1u);
  // The example is a key into "assets", and that entry names the image part: image2, behind the
  // target and the positive example.
  EXPECT_EQ(body["request"]["assets"][cat["negative_examples"][0].get<std::string>()]["part"],
            "image2");

  // Another asset's judgement leaves this progress entry alone.
  classifier->status().with([&](ClassifierStatus& s) { s.qiv_progress->message = "waiting"; });
  // a4 receives the same invalid reply, so its judge gets as far as reporting; what protects a1's
  // entry is that the asset ids differ.
  EXPECT_FALSE(judge("a4"));
  EXPECT_EQ(status().qiv_progress->message, "waiting");

  // An example whose thumbnail is gone fails the judge with its text, before any request.
  const std::size_t sent = bodies("judge").size();
  // a3 is the negative example; the thumbnail of the judged a1 is still there.
  std::filesystem::remove(lib.thumb_path("a3"));
  auto gone = judge("a1");
  ASSERT_FALSE(gone);
  // The system's message may carry more around these words, so part of it is searched for.
  EXPECT_NE(gone.error().find("No such file"), std::string::npos) << gone.error();
  EXPECT_EQ(bodies("judge").size(), sent);
}

// Checks both sides of the limit: 255 labels are refused before any request is sent, and 254 plus
// no_match go through.
TEST_F(QivPipelineTest, TwoHundredFiftyFiveLabelsAreRefusedAfterTheirExamples) {
  lib.exec("DELETE FROM tags");
  std::string values;
  for (int i = 0; i < 255; ++i) {
    values += (i ? "," : "") + std::string("('T") + std::to_string(i) + "','t" + std::to_string(i) +
              "','manual',1)";
  }
  lib.exec("INSERT INTO tags(id,name,source,classification_enabled) VALUES" + values);
  auto connection = labels::cloud::qiv_proxy_call(account.access());
  auto listed = labels::list_classification_labels(lib.db());
  // The snapshot is taken by value, so the first calls leave `listed` whole for the later ones.
  auto judge = [&](std::vector<labels::Label> snapshot) {
    QivJudgeInput input;
    input.classifier = classifier;
    input.connection = &*connection;
    input.database = lib.shared();
    input.library_paths = std::make_shared<assets::LibraryPaths>(lib.paths());
    input.asset_id = "a1";
    input.labels = std::move(snapshot);
    return test::run_task(runtime, qiv_classify_asset(std::move(input)));
  };
  auto refused = judge(*listed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Qiv Choice 最多支持 254 个启用标签加无明显匹配项；请减少启用标签后重试");
  EXPECT_TRUE(bodies("judge").empty());
  // A stop set before the labels' examples wins over the limit.
  classifier->stop_requested.store(true);
  EXPECT_EQ(judge(*listed).error(), "已停止分类");
  classifier->stop_requested.store(false);
  listed->pop_back();
  account.backend().respond(kQivPath, [](const test::RecordedRequest& r) {
    const std::size_t n =
        json::parse(r.body)["request"]["questions"]["labels"]["criteria"].size() - 1;
    // n is 254 here, so all label probabilities are 0.0 and no_match is 1.0, a complete answer
    // that sums to one.
    return test::ScriptedReply{.body = judge_answer({0.0, 1.0}, "no_match", "c", n).dump()};
  });
  auto judged = judge(*listed);
  ASSERT_TRUE(judged) << judged.error();
  EXPECT_TRUE(judged->needs_discovery);
  EXPECT_EQ(judged->snapshot_label_ids.size(), 254u);
  // One prediction per label and one for no_match: 254 + 1 = 255.
  EXPECT_EQ(judged->predictions.size(), 255u);
}

// A folder record that cannot be saved stops the run and becomes its error; the pages are still
// told about the written asset.
class FailingRecord final : public FolderRecordTarget {
 public:
  // A returned text means the save failed; an empty optional would mean success.
  std::optional<std::string> save() override { return "写入分类记录失败"; }
  void announce_unsaved() override { ++announced; }
  std::atomic<int> announced{0};
};

TEST_F(QivPipelineTest, AFailedFolderRecordSaveStopsTheRunWithItsText) {
  account.backend().respond(kQivPath, [](const test::RecordedRequest& r) {
    const std::size_t n =
        json::parse(r.body)["request"]["questions"]["labels"]["criteria"].size() - 1;
    // Each picture would match L1 with 0.9, so the single assignment found at the end shows the
    // run stopped after the first one.
    return test::ScriptedReply{.body = judge_answer({0.05, 0.9, 0.05}, "label_1", "c", n).dump()};
  });
  auto record = std::make_shared<FailingRecord>();
  // The save error is returned although the stop flag is set as well; the flag keeps further
  // pictures from starting.
  EXPECT_EQ(run_pending(record), "写入分类记录失败");
  EXPECT_EQ(record->announced.load(), 1);
  EXPECT_TRUE(classifier->stop_requested.load());
  EXPECT_EQ(status().done, 1u) << "the asset whose result was written is counted";
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='L1'"), 1);
}

TEST_F(QivPipelineTest, AnAutomaticRunGivesWayToAnExplorerAnalysis) {
  lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
  // An automatic run selects from this queue alone, which is why the total is 2 and not 6.
  lib.exec("INSERT INTO local_auto_classification_pending VALUES('a1'),('a2')");
  lib.exec("INSERT INTO local_label_jobs(tag_id) VALUES('L1')");
  classifier->automatic_run.store(true);
  // Set before the run begins, so the run gives way ahead of its first picture and ends without an
  // error.
  classifier->explorer_analyses.store(1);
  EXPECT_EQ(run_pending(nullptr), std::nullopt);
  EXPECT_TRUE(account.backend().requests_to(kQivPath).empty()) << "no picture was started";
  EXPECT_EQ(status().done, 0u);
  EXPECT_EQ(status().total, 2u);
  classifier->explorer_analyses.store(0);
}

}  // namespace
}  // namespace qv::core::local_classification::testing
