// The Dreamina engine as the generation job sees it: the fake CLI behind the real launcher.
#include "providers/dreamina/dreamina_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "core/generation/running_jobs.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using core::generation::GenerationEvent;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the engine through its provider interface, with the fake CLI behind it and a 1 ms pause
// between polls. The progress channel belongs to the fixture, and a test gives its sender to the
// task it starts.
class DreaminaEngineTest : public ::testing::Test {
 protected:
  DreaminaEngineTest() {
    DreaminaLimits fast;
    fast.poll_wait = 1ms;
    // The version given here shows up as --model_version in image runs; video runs take theirs
    // from the options.
    engine =
        std::move(make_dreamina_cli_provider(test::fake_dreamina_path(), "5.0Pro", fast).value());
  }
  // Stops the runtime while engine and channel, both declared after it, still exist.
  ~DreaminaEngineTest() override { rt.shutdown(); }

  static std::string error(const auto& r) { return r ? "<ok>" : format_app_error(r.error()); }
  // The submit ids the engine announced on the channel, once the senders are gone.
  std::vector<std::string> announced() {
    // Moves the receiver out of the fixture, so it can be called once in a test. The loop ends
    // when receive yields nothing, which needs the sender to have been moved into a finished task;
    // a copy left in the fixture would keep it waiting.
    return test::run_task(rt,
                          [](core::generation::ProgressReceiver r)
                              -> boost::asio::awaitable<std::vector<std::string>> {
                            std::vector<std::string> ids;
                            while (auto e = co_await r.receive()) {
                              // Other kinds of progress event are read and dropped, so the result
                              // holds submit ids in the order they were sent.
                              if (auto* s = std::get_if<GenerationEvent::Submit>(&e->value))
                                ids.push_back(s->submit_id);
                            }
                            co_return ids;
                          }(std::move(channel.second)));
  }

  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  std::unique_ptr<core::generation::GenerationProvider> engine;
  std::pair<core::generation::ProgressSender, core::generation::ProgressReceiver> channel =
      core::generation::make_progress_channel();
};

TEST_F(DreaminaEngineTest, MakesPicturesAndVideosButHasNoTextConversation) {
  EXPECT_EQ(engine->id(), "jimeng");
  const auto caps = engine->capabilities();
  EXPECT_FALSE(caps.continues_sessions);
  EXPECT_FALSE(caps.answers_text);
  EXPECT_TRUE(caps.generates_images);

  auto text = test::run_task(rt, engine->text_request({"describe", {}}));
  EXPECT_EQ(error(text), "即梦: 即梦无文本对话能力（仅生成；理解类走 codex）");
  // The refusal comes from the engine itself: no CLI run was recorded.
  EXPECT_TRUE(box.records().empty());
}

TEST_F(DreaminaEngineTest, AnImageRunTakesTheRequestAndAnnouncesItsSubmitOnTheChannel) {
  const std::string png = "not decoded here";
  // The submit answers "querying", which sends the engine on to query_result, where the two files
  // are delivered.
  box.scenario({{"image2image", {{{"stdout", R"({"submit_id":"S1","gen_status":"querying"})"}}}},
                {"query_result", {{{"files", {{"1.png", png}, {"2.png", png}}}}}}});
  core::generation::ProviderRequest request;
  request.prompt = "猫";
  // Deliberately not in alphabetical order: the command line below must list b.png before a.png,
  // because the caller's order is kept. The extra input must not appear there at all.
  request.references = {"/lib/b.png", "/lib/a.png"};
  request.extra_inputs = {"/lib/never-sent.png"};
  request.ratio = "3:4";
  request.count = 2;
  request.transparent = true;
  // The sender is moved and not copied, so the channel closes with the task and announced() can
  // finish.
  auto got = test::run_task(rt, engine->generate(request, std::move(channel.first), std::nullopt));
  ASSERT_TRUE(got) << error(got);
  EXPECT_EQ(announced(), std::vector<std::string>{"S1"});
  EXPECT_EQ(got->text, "[即梦] 生成 2 张图");
  ASSERT_EQ(got->files.size(), 2u);
  EXPECT_EQ(got->submit_id, "S1");
  EXPECT_EQ(got->session_id, "S1");  // no session of the caller's: the submit id
  ASSERT_TRUE(got->temp_dir);
  // The folder is the one that holds the files, and the caller has to remove it, as the last line
  // of the test does.
  EXPECT_EQ(*got->temp_dir, got->files[0].parent_path());
  // Transparency has no flag of its own; it is added to the prompt as a second line.
  EXPECT_EQ(box.runs_of("image2image").at(0),
            (std::vector<std::string>{
                "image2image", "--images", "/lib/b.png", "--images", "/lib/a.png", "--prompt",
                "猫\n（透明背景）", "--model_version", "5.0Pro", "--ratio", "3:4",
                "--resolution_type", "2k", "--generate_num", "2", "--poll", "1"}));
  fs::remove_all(*got->temp_dir);
}

TEST_F(DreaminaEngineTest, AVideoRunTakesItsOptionsAndKeepsTheCallersSession) {
  // The first query still reports "querying" and the second brings the file, which accounts for
  // the two query runs counted below.
  box.scenario({{"text2video", {{{"stdout", R"({"submit_id":"V1"})"}}}},
                {"query_result",
                 {{{"stdout", R"({"gen_status":"querying"})"}},
                  {{"stdout", R"({"gen_status":"success"})"}, {"files", {{"o.mp4", "v"}}}}}}});
  core::generation::ProviderRequest request;
  request.prompt = "海浪";
  // The order here is mode, model, seconds, resolution. DreaminaVideoOptions has the last two the
  // other way round.
  const core::generation::VideoOptions options{"text2video", "seedance2.0", 5, "720p"};
  auto got = test::run_task(
      rt, engine->generate_video(request, options, std::move(channel.first), "own-session"));
  ASSERT_TRUE(got) << error(got);
  EXPECT_EQ(announced(), std::vector<std::string>{"V1"});
  EXPECT_EQ(got->text, "[即梦 seedance2.0] 已生成 1 个视频");
  // A session given by the caller is kept; the submit id stands in for it only when there is none,
  // as in the image run.
  EXPECT_EQ(got->session_id, "own-session");
  EXPECT_EQ(got->submit_id, "V1");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->temp_dir, got->files[0].parent_path());
  // The request sets no ratio, so 16:9 is filled in.
  EXPECT_EQ(box.runs_of("text2video").at(0),
            (std::vector<std::string>{"text2video", "--prompt", "海浪", "--ratio", "16:9",
                                      "--model_version", "seedance2.0", "--duration", "5",
                                      "--video_resolution", "720p", "--poll", "0"}));
  EXPECT_EQ(box.runs_of("query_result").size(), 2u);
  fs::remove_all(*got->temp_dir);

  // A video request the table refuses starts no CLI.
  const auto before = box.records().size();
  // 60 s lies outside the 4 to 15 s that seedance2.0 allows, so the run ends before a launch and
  // the record count stays as it was.
  const core::generation::VideoOptions too_long{"text2video", "seedance2.0", 60, "720p"};
  // Needs a new channel, because the fixture's sender was moved into the first run.
  auto refused = test::run_task(
      rt, engine->generate_video(request, too_long, core::generation::make_progress_channel().first,
                                 {}));
  EXPECT_EQ(error(refused), "即梦: 当前视频模型时长须为 4–15 秒");
  EXPECT_EQ(box.records().size(), before);
}

// Calls the check alone, without sandbox or runtime. An empty want means the request is accepted.
// The cases take the ratio and references from the request but the resolution from the options, so
// the check has to combine both: an .mp4 counts as a video and cannot be the one picture of
// image2video.
TEST(DreaminaVideoRequestRules, TheRequestIsJudgedAsTheEngineWouldSubmitIt) {
  struct Case {
    const char* name;
    core::generation::ProviderRequest request;
    core::generation::VideoOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"fits", {.prompt = "海浪", .ratio = "9:16"}, {"text2video", "seedance2.0", 5, "720p"}, ""},
      {"the request's ratio counts",
       {.prompt = "海浪", .ratio = "2:1"},
       {"text2video", "seedance2.0", 5, "720p"},
       "即梦: 视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9"},
      {"references count by kind",
       {.prompt = "p", .references = {"/lib/a.mp4"}},
       {"image2video", "seedance2.0", 5, "720p"},
       "即梦: 视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 9 图 / 3 "
       "视频"},
      {"the options' resolution counts",
       {.prompt = "p"},
       {"text2video", "seedance2.0", 5, "1080p"},
       "即梦: 当前视频模型不支持此分辨率"},
  };
  for (const auto& c : cases) {
    auto got = check_dreamina_video_request(c.request, c.options);
    EXPECT_EQ(got ? "" : format_app_error(got.error()), c.want) << c.name;
  }
}

// Both calls return a coroutine that has not begun. Leaving the block destroys them unawaited, and
// the submit must not have been launched by the mere call. A step moved out of the coroutine into
// the call itself would show up here as a record.
TEST_F(DreaminaEngineTest, ATaskDroppedBeforeItRunsStartsNothing) {
  box.scenario({{"text2image", {{{"stdout", R"({"submit_id":"S"})"}}}}});
  {
    core::generation::ProviderRequest request;
    request.prompt = "p";
    auto image = engine->generate(request, channel.first, std::nullopt);
    auto video = engine->generate_video(request, {"text2video", "seedance2.0", 5, "720p"},
                                        channel.first, std::nullopt);
  }
  EXPECT_TRUE(box.records().empty());
}

// Cancels the engine at its two waiting points, in the submit and in the polling, and expects the
// processes to end with the coroutine.
TEST_F(DreaminaEngineTest, DroppingARunningTaskEndsTheCli) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    json scenario;
    // The command that must have been recorded before the cancel is fired. It differs between the
    // cases, so a run left from the first cannot satisfy the second.
    const char* running_key;
  };
  const Case cases[] = {
      {"during the submit", {{"text2image", {{{"hang", true}}}}}, "text2image"},
      {"while polling",
       {{"text2image", {{{"stdout", R"({"submit_id":"S"})"}}}},
        {"query_result", {{{"hang", true}}}}},
       "query_result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.scenario(c.scenario);
    auto cancel = core::generation::new_cancel_pair();
    core::generation::ProviderRequest request;
    request.prompt = "p";
    // Signal and generation are parameters, so the coroutine frame owns them for as long as it
    // runs.
    auto run = [](core::generation::CancelSignal s,
                  boost::asio::awaitable<Result<core::generation::GenerationOutput>> gen)
        -> boost::asio::awaitable<bool> {
      // The operator cancels the losing side and waits for it to end before it yields. Index 0
      // means the cancel signal won, so a true result also says that the generation has been
      // unwound.
      auto raced = co_await (s.wait() || std::move(gen));
      co_return raced.index() == 0;
    };
    // run_task blocks until the coroutine is done, so it gets a thread of its own while the test
    // watches the sandbox and fires the signal.
    auto ended = std::async(std::launch::async, [&] {
      return test::run_task(
          rt, run(std::move(cancel.second), engine->generate(request, channel.first, {})));
    });
    // Firing before the CLI has started would cancel a run with no process to end and prove
    // nothing.
    ASSERT_TRUE(test::eventually([&] { return !box.runs_of(c.running_key).empty(); }));
    cancel.first.fire();
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
    // Looks for processes started from the app data folder too, since the fake CLI is not the only
    // process of a run.
    EXPECT_TRUE(test::eventually([&] { return !test::process_runs_from(box.app_data()); }));
  }
}

}  // namespace
}  // namespace qv::providers::dreamina
