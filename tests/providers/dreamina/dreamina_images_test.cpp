/*
 * Checks image generation through the CLI, from the arguments built for a request to the
 * downloaded files. A submit run yields a task id, which goes to the notice callback and then into
 * repeated query_result runs until one of them leaves images in its temporary folder. The tests
 * script the fake CLI's answers, then look at the result or error text, the number of runs, and
 * the folders left behind. Polling waits are cut to a millisecond, whereas the limits for a single
 * run stay long unless the fake is meant to hang.
 */
#include "providers/dreamina/dreamina_images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "providers/dreamina/dreamina_queries.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(DreaminaImageArgs, FromTheRequest) {
  const DreaminaCliProvider provider{"/x/dreamina", "5.0Pro"};
  struct Case {
    const char* name;
    DreaminaRequest request;
    Args want;
  };
  const auto req = [](std::vector<fs::path> refs, std::optional<std::string> ratio,
                      std::optional<std::uint32_t> count, std::optional<bool> transparent) {
    DreaminaRequest r;
    r.prompt = "猫";
    r.references = std::move(refs);
    r.ratio = std::move(ratio);
    r.image_count = count;
    r.transparent_background = transparent;
    return r;
  };
  // The ending shared by requests whose count is absent or 0: both ask for one image.
  const Args tail1 = {"--resolution_type", "2k", "--generate_num", "1", "--poll", "1"};
  const auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The count is held within 1 to 10: 0 becomes 1, 4 stays, and 12 becomes 10. References switch
  // the subcommand to image2image and keep their given order, one --images each. A blank ratio
  // drops the option, and " 3:4 " is trimmed. Transparency has no option of its own; it adds a
  // line to the prompt.
  const Case cases[] = {
      {"text, defaults", req({}, std::nullopt, std::nullopt, std::nullopt),
       with({"text2image", "--prompt", "猫", "--model_version", "5.0Pro"}, tail1)},
      {"two references in order, blank ratio, count 0", req({"b.png", "a.png"}, " ", 0, false),
       with({"image2image", "--images", "b.png", "--images", "a.png", "--prompt", "猫",
             "--model_version", "5.0Pro"},
            tail1)},
      {"ratio trimmed, count 12, transparent",
       req({}, " 3:4 ", 12, true),
       {"text2image", "--prompt", "猫\n（透明背景）", "--model_version", "5.0Pro", "--ratio", "3:4",
        "--resolution_type", "2k", "--generate_num", "10", "--poll", "1"}},
      {"count 4",
       req({}, std::nullopt, 4, std::nullopt),
       {"text2image", "--prompt", "猫", "--model_version", "5.0Pro", "--resolution_type", "2k",
        "--generate_num", "4", "--poll", "1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_dreamina_image_args(provider, c.request), c.want) << c.name;
}

class DreaminaImageRuns : public ::testing::Test {
 protected:
  // Room for the fake CLI on a loaded machine; only the runs meant to hang get a short limit.
  DreaminaImageRuns() {
    fast.poll_wait = 1ms;
    fast.task = 60s;
  }
  ~DreaminaImageRuns() override { rt.shutdown(); }
  // A success becomes "<ok>", so a run that should have failed shows up as a plain mismatch
  // instead of an access to a missing error.
  std::string error(const auto& r) { return r ? "<ok>" : format_app_error(r.error()); }

  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  DreaminaLimits fast;
  // Handed straight to the functions under test, so these runs do not depend on the search for the
  // binary.
  fs::path cli = test::fake_dreamina_path();
  std::string png = "not decoded here";
};

TEST_F(DreaminaImageRuns, SubmitAnnouncesThenPollsUntilImagesArrive) {
  // The first query exits normally but brings no file, which counts as a failed attempt. The
  // second one writes two images into a subfolder. The text around the submit answer must not get
  // in the way of reading the id.
  box.scenario(
      {{"text2image", {{{"stdout", "log\n{\"submit_id\":\"T1\",\"gen_status\":\"querying\"} x"}}}},
       {"query_result",
        {{{"stdout", "{}"}}, {{"files", {{"sub/1.png", png}, {"sub/2.png", png}}}}}}});
  std::vector<std::string> announced;
  // A coroutine lambda reaches its captures through the lambda object, so notice and announced
  // have to outlive the task. Both stay in scope until run_task has returned the result.
  const SubmitNotice notice = [&](std::string id) -> boost::asio::awaitable<bool> {
    announced.push_back(id);
    co_return false;  // nobody listens: the generation goes on
  };
  DreaminaRequest request;
  request.prompt = "猫";
  auto got = test::run_task(
      rt, submit_dreamina_images({cli, "5.0Pro"}, request, notice, std::nullopt, fast));
  ASSERT_TRUE(got) << error(got);
  EXPECT_EQ(announced, std::vector<std::string>{"T1"});
  EXPECT_EQ(got->text, "[即梦] 生成 2 张图");
  EXPECT_EQ(got->session_id, "T1");
  ASSERT_EQ(got->files.size(), 2u);
  // The reported folder is the one that holds the images, here "sub", and not the temporary folder
  // above it.
  EXPECT_EQ(got->output_dir, got->files[0].parent_path());
  EXPECT_EQ(got->output_dir->filename(), "sub");
  // The failed first attempt removed its folder; the second's stays for the import.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(box.tmp())) {
    ++folders;
    EXPECT_TRUE(e.path().filename().string().starts_with("quorvelle-dreamina-"));
  }
  EXPECT_EQ(folders, 1u);
}

TEST_F(DreaminaImageRuns, SubmitErrorsQuoteRedactedOutput) {
  struct Case {
    const char* name;
    json answer;
    std::string want;
  };
  // In the first case the link disappears as a whole, query included, and the blanks around it are
  // trimmed. The failed task has no submit_id either, yet reports the failed generation, so
  // gen_status is looked at first. A numeric submit_id counts as missing.
  const Case cases[] = {
      {"exit",
       {{"exit", 2}, {"stderr", " see https://x/y?token=1 "}, {"stdout", "Bearer abc"}},
       "即梦: dreamina 提交退出 exit code: 2 | stderr: see [链接已隐藏] | stdout: "
       "[认证信息已隐藏]"},
      {"links",
       {{"exit", 2}, {"stderr", "at https://h/p"}, {"stdout", ""}},
       "即梦: dreamina 提交退出 exit code: 2 | stderr: at [链接已隐藏] | stdout: "},
      {"no JSON", {{"stdout", "plain"}}, "即梦: dreamina 提交输出无 JSON | stdout: plain"},
      {"malformed", {{"stdout", "{oops"}}, "即梦: dreamina 提交输出 JSON 解析失败: "},
      {"failed task",
       {{"stdout", R"({"gen_status":"fail"})"}},
       "即梦: dreamina 生成失败（gen_status=fail） | stdout: {\"gen_status\":\"fail\"}"},
      {"no submit id",
       {{"stdout", R"({"submit_id":1})"}},
       "即梦: dreamina 提交输出未含 submit_id | stdout: {\"submit_id\":1}"},
      {"time-out", {{"hang", true}}, "即梦: dreamina 提交超时（3s）"},
  };
  DreaminaRequest request;
  request.prompt = "p";
  for (const auto& c : cases) {
    box.scenario({{"text2image", {c.answer}}});
    DreaminaLimits limits = fast;
    // This limit is also the number of seconds quoted in the expected time-out message; change
    // both together.
    if (c.answer.contains("hang")) limits.task = 3s;
    auto got = test::run_task(
        rt, submit_dreamina_images({cli, "m"}, request, nullptr, std::nullopt, limits));
    // Compares the start only, because the message for malformed JSON goes on with details of the
    // parse error.
    EXPECT_TRUE(error(got).starts_with(c.want)) << c.name << ": " << error(got);
  }
  // A submit that fails must not go on to polling.
  EXPECT_TRUE(box.runs_of("query_result").empty());
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
}

TEST_F(DreaminaImageRuns, PollingStopsAtAFinalWordOrWhenAttemptsRunOut) {
  struct Case {
    const char* name;
    json answers;
    unsigned attempts;
    std::string want;
    std::size_t runs;
  };
  // Output that says fail ends the polling after one of 30 attempts. A failing exit code uses up
  // its three attempts on a single scripted answer, so the fake repeats its last one, and the last
  // error is what comes back. With no attempts the CLI is not started and the task is reported as
  // still generating.
  const Case cases[] = {
      {"nothing downloaded but the output says fail",
       {{{"stdout", "task fail"}}},
       30,
       "即梦: dreamina 未下载到图片（submit_id=S） | query stdout: task fail",
       1},
      {"a non-zero exit is retried",
       {{{"exit", 1}, {"stderr", "busy"}}},
       3,
       "即梦: dreamina query_result 退出 exit code: 1 | stderr: busy",
       3},
      {"keeps timing out", {{{"hang", true}}}, 2, "即梦: dreamina query_result 超时（{}s）", 2},
      {"no attempts", {json::object()}, 0, "即梦: 轮询超时，远端仍在生成", 0},
  };
  for (const auto& c : cases) {
    const bool hangs = c.answers[0].contains("hang");
    DreaminaLimits limits = fast;
    if (hangs) limits.task = 8s;
    // Cases that do not hang leave after one pass. The hanging one may double its limit from 8 to
    // 16, 32 and 64 s, and the pass at 64 s is judged as it is.
    for (;;) {
      box.scenario({{"query_result", c.answers}});
      // The sandbox's record keeps growing over cases and retries, so the runs of one pass are a
      // difference.
      const auto before = box.runs_of("query_result").size();
      auto got = test::run_task(rt, query_dreamina_result(1ms, cli, "S", c.attempts, limits));
      const auto runs = box.runs_of("query_result").size() - before;
      // A hanging fake that a loaded machine did not start within the limit was not counted:
      // a longer limit tells.
      if (hangs && runs < c.runs && limits.task < 64s) {
        limits.task *= 2;
        continue;
      }
      // The message names the limit in force, which may have been doubled, so the seconds are
      // filled in from the last pass. The pattern comes from the table and not from a literal,
      // hence fmt::runtime.
      const std::string want =
          hangs ? fmt::format(fmt::runtime(c.want),
                              std::chrono::duration_cast<std::chrono::seconds>(limits.task).count())
                : c.want;
      EXPECT_EQ(error(got), want) << c.name;
      EXPECT_EQ(runs, c.runs) << c.name;
      // Failed attempts must clean up their temporary folders, including those ended by a
      // time-out.
      EXPECT_TRUE(fs::is_empty(box.tmp())) << c.name;
      break;
    }
  }
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
}

TEST_F(DreaminaImageRuns, AFolderThatCannotBeMadeIsAFailedAttempt) {
  // The temporary folder is to be made below a path that is a regular file, so creating it fails
  // on both attempts.
  box.set_env("TMPDIR", (box.scratch() / "missing-file").c_str());
  test::write_file(box.scratch() / "missing-file", "a file, not a folder");
  auto got = test::run_task(rt, query_dreamina_result(1ms, cli, "S", 2, fast));
  EXPECT_TRUE(error(got).starts_with("建临时目录失败: ")) << error(got);
  // The folder comes first in an attempt: without it the CLI is not started.
  EXPECT_TRUE(box.records().empty());
}

TEST_F(DreaminaImageRuns, TheGenerationJobsQueriesRunTheCli) {
  box.scenario({{"query_result", {{{"files", {{"1.png", png}}}}}}});
  // The limits are fixed when the object is made; the wait and the number of attempts come with
  // each query.
  auto queries = dreamina_cli_queries(fast);
  auto got = test::run_task(rt, queries->query_dreamina_result(cli, "S", 1ms, 3));
  ASSERT_TRUE(got) << error(got);
  // The file is reported with its full path below the attempt's folder, not with the bare name the
  // CLI wrote.
  EXPECT_EQ(got->files, std::vector<fs::path>{got->dir / "1.png"});
}

}  // namespace
}  // namespace qv::providers::dreamina
