/*
 * Covers a Dreamina video from request to downloaded files. The table tests check how a request
 * and its options become a command line or a refusal, how the models are read from help text, and
 * which files in a folder count as videos. The run tests then submit and poll against the scripted
 * fake CLI, where answers are used up in order and the recorded runs show how often it was called.
 * A successful query hands its download folder to the caller, while a failed one must leave
 * nothing behind.
 */
#include "providers/dreamina/dreamina_video.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The limits in this text depend on the model: seedance2.5 names 30 pictures and 10 videos
// instead, as one case below shows.
constexpr char kMismatch9[] =
    "即梦: 视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 9 图 / 3 视频";

// The order of the checks decides which error is seen when several things are wrong. In "mode
// before duration" the 99 s are out of range too, but the model is refused first.
TEST(DreaminaVideoArgs, ChecksInOrderAndBuildsTheCommandLine) {
  struct Case {
    const char* name;
    DreaminaRequest request;
    DreaminaVideoOptions options;
    // Holds the full command line for an accepted request, or the error text for a refused one.
    std::variant<Args, std::string> want;
  };
  // Leaving out the ratio differs from giving one: text2video then falls back to 16:9.
  const auto req = [](std::string prompt, std::vector<fs::path> refs = {},
                      std::optional<std::string> ratio = std::nullopt) {
    DreaminaRequest r;
    r.prompt = std::move(prompt);
    r.references = std::move(refs);
    r.ratio = std::move(ratio);
    return r;
  };
  // The cases sit on the limits: 30 s passes for seedance2.5 and 31 s does not, 4 s is one short
  // for seedance1.0fast, and a fourth video is one too many for seedance2.0. File endings ignore
  // case, so b.MP4 becomes --video, and references keep their order even when kinds alternate. The
  // ratio " 9:16 " is trimmed, while frames2video and image2video drop it altogether. A blank
  // prompt is left out for frames2video but refused for text2video.
  const Case cases[] = {
      {"2.5 at 30 s",
       req("p"),
       {"text2video", "seedance2.5", "1080p", 30},
       Args{"text2video", "--prompt", "p", "--ratio", "16:9", "--model_version", "seedance2.5",
            "--duration", "30", "--video_resolution", "1080p", "--poll", "0"}},
      {"2.5 at 31 s",
       req("p"),
       {"text2video", "seedance2.5", "720p", 31},
       "即梦: 当前视频模型时长须为 4–30 秒"},
      {"1.0fast at 4 s",
       req("p", {"a.png"}),
       {"image2video", "seedance1.0fast", "720p", 4},
       "即梦: 当前视频模型时长须为 5–10 秒"},
      {"mode before duration",
       req("p"),
       {"text2video", "seedance1.5pro", "720p", 99},
       "即梦: 当前视频模式不支持此模型"},
      {"unknown model",
       req("p"),
       {"text2video", "seedance9", "720p", 5},
       "即梦: 当前视频模式不支持此模型"},
      {"unknown mode",
       req("p"),
       {"video", "seedance2.0", "720p", 5},
       "即梦: 当前视频模式不支持此模型"},
      {"2.0 at 1080p",
       req("p"),
       {"text2video", "seedance2.0", "1080p", 5},
       "即梦: 当前视频模型不支持此分辨率"},
      {"vip at 4k",
       req("p"),
       {"text2video", "seedance2.0_vip", "4k", 5},
       Args{"text2video", "--prompt", "p", "--ratio", "16:9", "--model_version", "seedance2.0_vip",
            "--duration", "5", "--video_resolution", "4k", "--poll", "0"}},
      {"audio reference",
       req("p", {"a.mp3"}),
       {"multimodal2video", "seedance2.0", "720p", 5},
       "即梦: 视频参考仅支持图片或视频文件；首版不支持音频"},
      {"image2video with a video",
       req("p", {"a.MP4"}),
       {"image2video", "seedance2.0", "720p", 5},
       kMismatch9},
      {"image2video with a video on 2.5",
       req("p", {"a.mov"}),
       {"image2video", "seedance2.5", "720p", 5},
       "即梦: 视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 30 图 / 10 "
       "视频"},
      {"multimodal keeps the order",
       req("p", {"a.png", "b.MP4", "c.jpeg"}, " 9:16 "),
       {"multimodal2video", "seedance2.0", "720p", 5},
       Args{"multimodal2video", "--image", "a.png", "--video", "b.MP4", "--image", "c.jpeg",
            "--prompt", "p", "--ratio", "9:16", "--model_version", "seedance2.0", "--duration", "5",
            "--video_resolution", "720p", "--poll", "0"}},
      {"multimodal with 4 videos",
       req("p", {"1.mp4", "2.mp4", "3.mp4", "4.mp4"}),
       {"multimodal2video", "seedance2.0", "720p", 5},
       kMismatch9},
      {"frames without prompt",
       req("  ", {"a.png", "b.png"}, "1:1"),
       {"frames2video", "seedance2.0", "720p", 5},
       Args{"frames2video", "--first", "a.png", "--last", "b.png", "--model_version", "seedance2.0",
            "--duration", "5", "--video_resolution", "720p", "--poll", "0"}},
      {"text2video with blank prompt",
       req(" \t"),
       {"text2video", "seedance2.0", "720p", 5},
       "即梦: 请填写视频提示词"},
      {"image2video takes no ratio",
       req("p", {"a.webp"}, "1:1"),
       {"image2video", "seedance2.0", "720p", 5},
       Args{"image2video", "--image", "a.webp", "--prompt", "p", "--model_version", "seedance2.0",
            "--duration", "5", "--video_resolution", "720p", "--poll", "0"}},
      {"unlisted ratio",
       req("p", {}, "2:1"),
       {"text2video", "seedance2.0", "720p", 5},
       "即梦: 视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9"},
  };
  for (const auto& c : cases) {
    auto got = build_dreamina_video_args(c.request, c.options);
    if (std::holds_alternative<Args>(c.want)) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(got) << c.name << ": " << format_app_error(got.error());
      EXPECT_EQ(*got, std::get<Args>(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(format_app_error(got.error()), std::get<std::string>(c.want)) << c.name;
    }
  }
}

// The help names seedance1.0fast first, but the result follows the table, with seedance2.0 ahead
// of it; the unknown x is dropped.
TEST(DreaminaVideoModels, HelpTextGivesTheKnownModelsInTableOrder) {
  const std::string help =
      "Usage: dreamina image2video [flags]\n"
      "  --model_version string   model; supported values: seedance1.0fast, seedance2.0 ,x; "
      "default seedance2.0\n"
      "Models:\n"
      "  - seedance2.0 -> video_resolution: 4k, 720p, 1080p\n"
      "  - seedance1.0fast -> 5s to 10s\n";
  const auto models = parse_video_models(help);
  ASSERT_EQ(models.size(), 2u);
  // The resolutions come from the Models section and are put in ascending order: "4k, 720p, 1080p"
  // becomes 720p, 1080p, 4k. No duration is printed for this model, which leaves it at 4 to 15 s.
  EXPECT_EQ(models[0], (DreaminaVideoModel{"seedance2.0", {"720p", "1080p", "4k"}, 4, 15}));
  // This model has a duration line but no resolutions, so it gets 720p alone.
  EXPECT_EQ(models[1], (DreaminaVideoModel{"seedance1.0fast", {"720p"}, 5, 10}));
  // Without the "supported values" part there is nothing to read, and the answer is an empty list
  // and not an error.
  EXPECT_TRUE(parse_video_models("--model_version x\n").empty());
  EXPECT_TRUE(parse_video_models("").empty());
}

TEST(DreaminaVideoFiles, NonEmptyVideosSortedLinksSkipped) {
  test::ScratchDir dir;
  test::write_file(dir / "b" / "2.mp4", "v");
  // The upper-case ending must still count as a video.
  test::write_file(dir / "a.MOV", "v");
  test::write_file(dir / "empty.mp4", "");
  test::write_file(dir / "pic.png", "p");
  fs::create_directories(dir / "other");
  test::write_file(dir / "other" / "3.mp4", "v");
  // Following this link would list 3.mp4 a second time, under link. The next line does the same
  // for a single file, whose target is already in the folder.
  fs::create_directory_symlink(dir / "other", dir / "link");
  fs::create_symlink(dir / "a.MOV", dir / "l.mp4");
  EXPECT_EQ(collect_video_files(dir.path()),
            (std::vector<fs::path>{dir / "a.MOV", dir / "b" / "2.mp4", dir / "other" / "3.mp4"}));
}

// Runs the query and submit functions with a 1 ms pause between polls. Tests count runs and
// compare folders, so each gets its own sandbox.
class DreaminaVideoRuns : public ::testing::Test {
 protected:
  // Room for the fake CLI on a loaded machine; only a call with a run meant to hang gets a
  // shorter limit.
  DreaminaVideoRuns() {
    fast.poll_wait = 1ms;
    fast.task = 60s;
    fast.query = 60s;
  }
  // Ends the runtime's work before the members it may use are destroyed.
  ~DreaminaVideoRuns() override { rt.shutdown(); }
  std::string error(const auto& r) { return r ? "<ok>" : format_app_error(r.error()); }
  // Download folders are made directly under the sandbox's temporary folder, so an empty one shows
  // that a call cleaned up after itself.
  bool tmp_empty() const { return fs::is_empty(box.tmp()); }

  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  DreaminaLimits fast;
  fs::path cli = test::fake_dreamina_path();
};

const json kQuerying = {{"stdout", R"({"gen_status":"querying"})"}};
// Exits with 1 just like the "quota" answer below; it is the stderr text that makes this one worth
// a retry.
const json kReset = {{"exit", 1}, {"stderr", "read: connection reset by peer"}};

TEST_F(DreaminaVideoRuns, QueryingTwiceThenSuccessHandsOverTheFolder) {
  // One video lies in a subfolder and one is empty. The result must find the first, leave out the
  // second and sort by path, so a/b.webm comes before z.mp4.
  const json success = {{"stdout", R"({"gen_status":"success"})"},
                        {"files", {{"z.mp4", "v"}, {"a/b.webm", "v"}, {"empty.mp4", ""}}}};
  box.scenario({{"query_result", json::array({kQuerying, kQuerying, success})}});
  auto got = test::run_task(rt, query_dreamina_video(cli, "S1", fast));
  ASSERT_TRUE(got) << error(got);
  EXPECT_EQ(got->files, (std::vector<fs::path>{got->dir / "a" / "b.webm", got->dir / "z.mp4"}));
  EXPECT_EQ(got->dir.parent_path(), box.tmp());
  EXPECT_TRUE(got->dir.filename().string().starts_with("quorvelle-video-"));
  EXPECT_EQ(box.runs_of("query_result").size(), 3u);
  // The folder is already named in the first query, and it is the same one that the result hands
  // over.
  EXPECT_EQ(box.runs_of("query_result")[0],
            (Args{"query_result", "--submit_id", "S1", "--download_dir", got->dir.string()}));
}

// The retry count belongs to the whole call, and a good answer does not reset it. In "four resets"
// the first reset is followed by a "querying", yet the fourth reset ends the call after three
// retries.
TEST_F(DreaminaVideoRuns, PassingFailuresAreRetriedThreeTimesOverTheWholeCall) {
  struct Case {
    const char* name;
    json answers;
    std::string want;  // "<ok>" or the start of the error
  };
  const json success = {{"stdout", R"({"gen_status":"success"})"}, {"files", {{"v.mp4", "v"}}}};
  // In "other exit" a success is queued behind the failure: a retry would pick it up and turn the
  // expected error into "<ok>". The unknown state keeps its answer as a diagnosis, with the video
  // address hidden.
  const Case cases[] = {
      {"two resets then success", {kReset, kQuerying, kReset, success}, "<ok>"},
      {"four resets",
       {kReset, kQuerying, kReset, kReset, kReset},
       "即梦: 视频结果查询暂时中断，已重试 3 "
       "次；远端生成状态尚未确认。任务编号已保留，可稍后取回原任务，"
       "无需重新生成。最后错误：即梦: dreamina 退出 exit code: 1：read: connection reset by peer"},
      {"other exit is returned at once",
       {{{"exit", 1}, {"stderr", "quota"}}, success},
       "即梦: dreamina 退出 exit code: 1：quota"},
      {"success without videos",
       {{{"stdout", R"({"gen_status":"success"})"}}},
       "即梦: 视频任务成功但未下载到视频文件；保留 submit_id 可取回"},
      {"unknown state",
       {{{"stdout", R"({"gen_status":"weird","video_url":"u"})"}}},
       "即梦: 视频查询返回未知状态；保留 submit_id 可核对取回\n上游诊断："
       R"({"gen_status":"weird","video_url":"[已隐藏]"})"},
      {"failed task",
       {{{"stdout", R"({"gen_status":"fail","fail_reason":"bad"})"}}},
       "即梦: 即梦视频生成失败：bad（不会切换模型）"},
  };
  for (const auto& c : cases) {
    box.scenario({{"query_result", c.answers}});
    auto got = test::run_task(rt, query_dreamina_video(cli, "S", fast));
    // Compares the start alone, as some texts go on with a diagnosis.
    EXPECT_TRUE(error(got).starts_with(c.want)) << c.name << ": " << error(got);
    // On success the folder belongs to the caller, so it is removed here before the check that
    // nothing is left.
    if (got) {
      fs::remove_all(got->dir);
    }
    EXPECT_TRUE(tmp_empty()) << c.name << ": the folder goes on every error";
  }
  // A run past its limit is a passing failure too.
  box.scenario({{"query_result", {{{"hang", true}}, success}}});
  // One limit serves the hung run and the one after it, which must still finish within it.
  DreaminaLimits hung = fast;
  hung.task = 15s;
  auto got = test::run_task(rt, query_dreamina_video(cli, "S", hung));
  EXPECT_TRUE(got) << error(got);
  // The hung run has to be ended when it is given up, not left beside its successor.
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
}

TEST_F(DreaminaVideoRuns, SubmitThenQuery) {
  DreaminaCliProvider provider{cli, "5.0Pro"};
  DreaminaRequest request;
  request.prompt = "海浪";
  const DreaminaVideoOptions options{"text2video", "seedance2.0", "720p", 5};
  std::vector<std::string> announced;
  // The notice is a coroutine that returns whether the submission may go on. It refers to
  // announced, which outlives the run.
  const SubmitNotice notice = [&](std::string id) -> boost::asio::awaitable<bool> {
    announced.push_back(id);
    co_return true;
  };
  // The second submit answer has an empty id and is used by the second call further down.
  box.scenario(
      {{"text2video", {{{"stdout", R"({"submit_id":"V1"})"}}, {{"stdout", R"({"submit_id":""})"}}}},
       {"query_result",
        {{{"stdout", R"({"gen_status":"success"})"}, {"files", {{"o.mp4", "v"}}}}}}});
  auto got = test::run_task(
      rt, submit_dreamina_video(provider, request, options, notice, std::nullopt, fast));
  ASSERT_TRUE(got) << error(got);
  EXPECT_EQ(got->text, "[即梦 seedance2.0] 已生成 1 个视频");
  // No session was passed, so the submit id takes its place.
  EXPECT_EQ(got->session_id, "V1");
  EXPECT_EQ(got->submit_id, "V1");
  EXPECT_EQ(announced, std::vector<std::string>{"V1"});
  EXPECT_EQ(got->output_dir, got->files.at(0).parent_path());
  fs::remove_all(*got->output_dir);

  // An empty id is treated like an absent one. The message tells the user to look up the task
  // first, since it may exist remotely and a second submit would duplicate it.
  got = test::run_task(rt, submit_dreamina_video(provider, request, options, notice, "sess", fast));
  EXPECT_EQ(error(got), "即梦: 视频提交未返回 submit_id；请到即梦核对任务，避免重复提交");

  box.scenario({{"text2video", {{{"stdout", R"({"submit_id":"V2"})"}}}}});
  // Taken after the new scenario is set and just before the run, so the comparison below covers
  // this run alone.
  const auto queried = box.runs_of("query_result").size();
  // Returns false, as a closed channel would. The task has been submitted by then, but the call
  // must stop before its first query.
  const SubmitNotice gone = [](std::string) -> boost::asio::awaitable<bool> { co_return false; };
  got = test::run_task(rt, submit_dreamina_video(provider, request, options, gone, "s", fast));
  EXPECT_EQ(error(got), "即梦: 视频任务状态通道已关闭");
  EXPECT_EQ(box.runs_of("query_result").size(), queried);
}

TEST_F(DreaminaVideoRuns, ModelListThroughTheHelpText) {
  // The first help text names one known model, and the second names none.
  box.scenario({{"image2video --help",
                 {{{"stdout", "--model_version x supported values: seedance2.0\n"}},
                  {{"stdout", "nothing\n"}}}}});
  auto models = test::run_task(rt, dreamina_video_models("image2video", fast));
  ASSERT_TRUE(models) << error(models);
  EXPECT_EQ(*models, (std::vector<DreaminaVideoModel>{{"seedance2.0", {"720p"}, 4, 15}}));
  // Here an empty model list is an error, whereas parse_video_models itself just returns it.
  EXPECT_EQ(error(test::run_task(rt, dreamina_video_models("image2video", fast))),
            "即梦: 无法读取官方视频模型，请更新即梦 CLI");
  // The scenario has no answer for this mode; it is turned down by name, with a different error
  // from that of an unreadable help text.
  EXPECT_EQ(error(test::run_task(rt, dreamina_video_models("video", fast))),
            "即梦: 不支持此视频模式");
}

}  // namespace
}  // namespace qv::providers::dreamina
