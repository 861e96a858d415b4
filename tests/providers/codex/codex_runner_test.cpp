/*
 * Runs the Codex command-line provider against a fake CLI in a sandbox and checks what reaches the
 * process, what comes back, and what is left behind. A test first sets the fake's output, exit
 * code, files or gate through the sandbox, then starts a text or image run through the fixture,
 * then compares the result or its formatted error with exact text. Image runs also send text
 * pieces into a bounded channel and share one run lock, so some tests spawn the run and drive the
 * channel or gate from the test thread. Process tests follow the pid of a child started by the
 * fake to see that it ends with its run.
 */
#include "providers/codex/codex_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/generation_host.h"
#include "fakes/codex/codex_sandbox.h"
#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "providers/codex/codex_account.h"
#include "support/runtime.h"

namespace qv::providers::codex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::run_task;

// Builds one line of the CLI's JSON event output. Quotes and newlines in the text are escaped by
// dump(), so the event stays on a single line.
std::string msg(const std::string& text) {
  return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}
      .dump();
}
// The id here is what the tests expect back as session_id when this line is part of the output.
const std::string kThread = R"({"type":"thread.started","thread_id":"th-42"})";

// The job's progress channel as the runner sees it: bounded, and a send waits for room.
class ChannelSink : public CodexProgressSink {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  ChannelSink(asio::any_io_executor ex, std::size_t room) : channel(ex, room) {}
  // With redirect_error a failed send sets ec instead of throwing, so the run is not ended by an
  // exception from the sink. The coroutine is suspended while the channel is full, which is what
  // holds the run back.
  asio::awaitable<void> send_delta(std::string text) override {
    boost::system::error_code ec;
    co_await channel.async_send(boost::system::error_code(), std::move(text),
                                asio::redirect_error(asio::use_awaitable, ec));
    // Counted after the wait is over, so a send that still waits for room is not included.
    ++sent;
  }
  Channel channel;
  // Atomic because the run's coroutine increments it while the test thread polls it.
  std::atomic<int> sent{0};
};

// Signal 0 delivers nothing and only checks that the process exists. The pid > 0 guard matters
// because kill() gives zero and negative values a group meaning. An ended process that has not
// been reaped still counts as alive, so callers poll for its end.
bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Returns -1 while the file does not exist, a value that both process_alive and the waiting loops
// treat as no process yet.
pid_t read_pid(const fs::path& file) {
  if (!fs::exists(file)) return -1;
  return static_cast<pid_t>(std::stol(test::read_file(file)));
}

class CodexRunner : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the provider and the roomy sink still exist while
  // the runtime shuts down.
  ~CodexRunner() override { rt.shutdown(); }

  Result<CodexTextOutput> text_run(CodexRunRequest request, CodexRunTimings t = {}) {
    return run_task(rt, run_codex_exec(provider, std::move(request), t));
  }
  // Sends a fixed prompt, which the stdin check of an image test relies on. Without a resume id
  // the run starts a new thread. The sink is passed by reference and has to outlive the run.
  Result<CodexImageOutput> image_run(CodexProgressSink& sink,
                                     std::optional<std::string> resume = std::nullopt,
                                     std::vector<fs::path> refs = {}, CodexRunTimings t = {}) {
    return run_task(rt, run_codex_image_exec(provider, CodexRunRequest{"画一只猫", std::move(refs)},
                                             sink, std::move(resume), t));
  }

  // Declared first so that it is constructed before the provider and destroyed last. The provider
  // is then created with the sandbox in place and gets the fake's path as its executable.
  test::CodexSandbox box;
  Runtime rt{2, 2};
  CodexCliProvider provider = default_codex_provider();
  // Nothing receives from this channel, so its 64 slots have to hold the messages of every run in
  // one test. One more message would leave the run waiting for room.
  ChannelSink roomy{rt.executor(), 64};
};

TEST_F(CodexRunner, TheCommandGoesThroughTheLauncherInThePrivateProfile) {
  EXPECT_EQ(provider.executable, test::fake_codex_path().string());
  const auto command = cli_command("/opt/codex tool/codex");
  EXPECT_EQ(command.program, *platform::cli_launcher_path());
  // The tool path contains a space and must stay one argument, with no quoting added.
  EXPECT_EQ(command.args, (std::vector<std::string>{"--plain", "/opt/codex tool/codex"}));
  EXPECT_EQ(command.env.at("CODEX_HOME"), box.codex_home().string());
  // A ".cmd" shim has no meaning here: the path stays the tool.
  EXPECT_EQ(cli_command("C:/x/CODEX.CMD").args,
            (std::vector<std::string>{"--plain", "C:/x/CODEX.CMD"}));
}

TEST_F(CodexRunner, ArgumentsPromptAndEnvironmentReachTheCliUnchanged) {
  // These four are set so that there is something to remove: the run has to keep them from the
  // CLI, while CODEX_HOME points at the private profile.
  box.set_env("OPENAI_API_KEY", "sk-user");
  box.set_env("CODEX_API_KEY", "ck-user");
  box.set_env("OPENAI_BASE_URL", "https://elsewhere");
  box.set_env("CODEX_AUTH_JSON", "{}");
  box.fake_stdout({kThread, msg("答案")});
  // Paths that a command-line string would have mangled.
  const std::vector<fs::path> images = {
      "/tmp/a b/c.png",  "/tmp/\"quoted\" name.png", "/tmp/back\\slash\\\\.png", "/tmp/$HOME;`x`",
      "/tmp/trailing\\", "/tmp/图 片.webp",          "-starts-with-dash.png"};
  // The prompt travels over stdin and must not show up in the arguments, so its newlines, quotes
  // and $(...) have to arrive byte for byte.
  const std::string prompt = "line one\n\"two\" $(three) \\ four\n";
  auto out = text_run({prompt, images});
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, "答案");
  EXPECT_EQ(out->session_id, "th-42");
  EXPECT_EQ(out->provider, "codex-cli");

  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  // The whole vector is compared, so an extra, missing or reordered argument fails the test. Each
  // image gets its own --image in front of it, including the name that starts with a dash.
  std::vector<std::string> want = {"exec", "--skip-git-repo-check", "--json"};
  for (const auto& i : images) {
    want.push_back("--image");
    want.push_back(i.string());
  }
  EXPECT_EQ(records[0]["argv"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(records[0]["stdin"], prompt);
  const json env = records[0]["env"];
  EXPECT_EQ(env["CODEX_HOME"], box.codex_home().string());
  // The fake's record has to hold a null for each of these names, since operator[] on a const json
  // does not insert a missing key.
  for (const char* gone :
       {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"}) {
    EXPECT_TRUE(env[gone].is_null()) << gone;
  }
}

TEST_F(CodexRunner, TextRunOutcomes) {
  const std::string long_reply(600, 'r');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int exit;
    std::string stderr_text;
    std::string want;  // the reply, or the error's display text when `fails`
    bool fails;
  };
  // The cases fix an order of precedence. A failed turn wins over both a message and exit code 0;
  // a message wins over a non-zero exit; plain output counts only when there are no messages.
  // Messages are joined with a newline and lines between them that are not JSON are dropped, so
  // "a", "noise", "b" gives "a\nb". Stderr is trimmed before it is quoted.
  const std::vector<Case> cases = {
      {"a message with exit code 1 and no failed turn succeeds",
       {kThread, msg("好")},
       1,
       "",
       "好",
       false},
      {"messages are joined", {msg("a"), "noise", msg("b")}, 0, "", "a\nb", false},
      {"a failed turn after a message fails despite exit 0",
       {msg("half"), R"({"type":"turn.failed","error":{"message":"usage limit"}})"},
       0,
       "",
       "codex: codex 执行失败（exit code: 0） | error: usage limit",
       true},
      {"a failed turn without details",
       {msg("half"), R"({"type":"turn.failed"})"},
       0,
       "",
       "codex: codex 执行失败（exit code: 0） | error: Codex turn.failed（未提供错误详情）",
       true},
      {"exit 3 with nothing to say",
       {},
       3,
       "",
       "codex: codex 执行失败（exit code: 3） | stderr: ",
       true},
      {"stderr explains a failed exit",
       {"plain"},
       2,
       "  not logged in \n",
       "codex: codex 执行失败（exit code: 2） | stderr: not logged in",
       true},
      {"plain output between the markers",
       {"header", "codex", "plain answer", "tokens used 10"},
       0,
       "",
       "plain answer",
       false},
      {"plain output without markers", {"  just text  "}, 0, "", "just text", false},
  };
  for (const auto& c : cases) {
    // The cases share one sandbox, so each sets output, exit code and stderr even when empty;
    // otherwise a value from the case before would carry over.
    box.fake_stdout(c.lines);
    box.set_env("FAKE_CODEX_EXIT", std::to_string(c.exit));
    box.set_env("FAKE_CODEX_STDERR", c.stderr_text);
    auto out = text_run({"p", {}});
    if (c.fails) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(format_app_error(out.error()), c.want) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << format_app_error(out.error());
      EXPECT_EQ(out->text, c.want) << c.name;
    }
  }
}

TEST_F(CodexRunner, ARunThatCannotStartSaysHowToFixIt) {
  // Without this directory the start itself fails, so the error comes from launching and not from
  // an exit code.
  fs::remove_all(box.app_data() / "cli-runtime");
  auto out = text_run({"p", {}});
  ASSERT_FALSE(out);
  const std::string text = format_app_error(out.error());
  // Only the two ends are compared, because the cause of the failure stands between them.
  EXPECT_TRUE(text.starts_with("codex: 启动 codex 失败: ")) << text;
  EXPECT_TRUE(text.ends_with("（未安装/未登录？运行 `codex login`）")) << text;
}

TEST_F(CodexRunner, ATextRunPastItsLimitEndsTheCliAndEverythingItStarted) {
  // With the gate closed the fake does not finish by itself, so the limit is what ends the run.
  box.close_gate();
  const fs::path grandchild = box.scratch() / "grandchild.pid";
  box.set_env("FAKE_CODEX_GRANDCHILD", grandchild.string());
  // The limit has to outlast the fake's start, which a loaded machine stretches: grow it until
  // the fake got as far as starting its child.
  for (auto limit = std::chrono::milliseconds(500); !fs::exists(grandchild); limit *= 2) {
    // The limit doubles from 500 ms, so the values tried are 0.5, 1, 2 and so on up to 64 s; the
    // next, 128 s, is over two minutes and fails the test.
    ASSERT_LT(limit, std::chrono::minutes(2)) << "the fake never started its child";
    CodexRunTimings t;
    t.text_run_limit = limit;
    auto out = text_run({"p", {}}, t);
    ASSERT_FALSE(out);
    // The text says 180s whatever limit was passed in, so a run stopped after 500 ms reports the
    // same number.
    EXPECT_EQ(format_app_error(out.error()), "codex: codex 执行超时（180s）");
  }
  const pid_t pid = read_pid(grandchild);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::eventually([&] { return !process_alive(pid); }));
}

TEST_F(CodexRunner, NothingTheCliStartedOutlivesItsRun) {
  const fs::path grandchild = box.scratch() / "grandchild.pid";
  box.set_env("FAKE_CODEX_GRANDCHILD", grandchild.string());
  // The gate stays open here, so the CLI ends normally and the cleanup is checked without a
  // timeout.
  box.fake_stdout({msg("done")});
  auto out = text_run({"p", {}});
  ASSERT_TRUE(out) << format_app_error(out.error());
  const pid_t pid = read_pid(grandchild);
  ASSERT_GT(pid, 0);
  // The launcher ends what the CLI left behind when the CLI ends.
  EXPECT_TRUE(test::eventually([&] { return !process_alive(pid); }));
}

TEST_F(CodexRunner, AnImageRunReportsOnlyNewImageFilesByPath) {
  fs::create_directories(box.generated_images() / "old");
  // This path exists before the run and is also in the fake's list, yet it must not be reported:
  // new means a path that was not there at the start.
  test::write_file(box.generated_images() / "old" / "kept.png", "old");
  box.set_env("FAKE_CODEX_IMAGES",
              "old/kept.png,s1/b.PNG,s1/a.png,s2/c.jpeg,d.webp,e.JpG,f.gif,noext");
  box.fake_stdout({kThread, msg("画好了")});
  auto out = image_run(roomy);
  ASSERT_TRUE(out) << format_app_error(out.error());
  const fs::path g = box.generated_images();
  // Five of the eight listed names remain. The old file, the .gif and the name without extension
  // drop out, while .PNG and .JpG show that case is ignored. The order is by path and not by
  // writing: s1/b.PNG is listed before s1/a.png but comes after it.
  EXPECT_EQ(out->images, (std::vector<fs::path>{g / "d.webp", g / "e.JpG", g / "s1" / "a.png",
                                                g / "s1" / "b.PNG", g / "s2" / "c.jpeg"}));
  EXPECT_EQ(out->text, "画好了");
  EXPECT_EQ(out->session_id, "th-42");
  EXPECT_EQ(box.records().at(0)["stdin"], "画一只猫");
}

TEST_F(CodexRunner, ResumedImageRunsPassTheThreadLastAndRefuseOptionLikeIds) {
  box.set_env("FAKE_CODEX_IMAGES", "r.png");
  auto out = image_run(roomy, "th-7", {"/refs/a.png", "/refs/b c.png"});
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(
      box.records().at(0)["argv"].get<std::vector<std::string>>(),
      (std::vector<std::string>{"exec", "--skip-git-repo-check", "--json", "resume", "--image",
                                "/refs/a.png", "--image", "/refs/b c.png", "th-7", "-"}));
  // An id that begins with a dash could be read as an option in the argument list, and an empty
  // one names no thread, so these are refused before launch.
  for (std::string bad : {"--dangerously-bypass-approvals-and-sandbox", "-", ""}) {
    auto refused = image_run(roomy, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(format_app_error(refused.error()), "codex: session_id 格式无效");
  }
  // The one record belongs to the successful resume above.
  EXPECT_EQ(box.records().size(), 1u) << "a refused id never starts the CLI";
}

TEST_F(CodexRunner, ImageRunFailures) {
  const std::string long_reply(600, 'r');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string images;
    std::string error;
  };
  // A reply is quoted up to 500 characters, so the 600-character one is cut. A .gif does not count
  // as an image, which makes the second case a run without files. In the third, y.png is written
  // but the failed turn still decides the result.
  const std::vector<Case> cases = {
      {"no new file, a long reply",
       {msg(long_reply)},
       "",
       "codex: codex 未生成图片 | codex 回复：" + std::string(500, 'r')},
      {"no new file, no reply",
       {},
       "x.gif",
       "codex: codex 未生成图片 | codex 没有返回文字，也没有在 generated_images 中写入图片"},
      {"a failed turn wins over written files",
       {msg("ok"), R"({"type":"turn.failed","error":{"message":"policy"}})"},
       "y.png",
       "codex: codex 执行失败（exit code: 0） | error: policy"},
  };
  for (const auto& c : cases) {
    box.fake_stdout(c.lines);
    box.set_env("FAKE_CODEX_IMAGES", c.images);
    auto out = image_run(roomy);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(format_app_error(out.error()), c.error) << c.name;
  }
}

TEST_F(CodexRunner, AnImageRunPastItsDeadlineQuotesStderr) {
  box.close_gate();
  CodexRunTimings t;
  t.image_run_deadline = std::chrono::milliseconds(1500);
  // The fake writes nothing to stderr in this run, so the error carries the hint instead of a
  // quote.
  auto silent = image_run(roomy, std::nullopt, {}, t);
  ASSERT_FALSE(silent);
  EXPECT_EQ(
      format_app_error(silent.error()),
      "codex: codex 生成超时（600s） | codex 未输出 stderr；请在命令提示符运行 codex --version 和 "
      "codex login");
  box.set_env("FAKE_CODEX_STDERR_EARLY", "  rate limited, retrying \n");
  // The fake marks its start after writing stderr; a run killed before that proves nothing, so
  // the deadline grows until the fake got that far.
  const fs::path started = box.scratch() / "started";
  // The run above may have left the marker behind; removing it makes the loop below run at least
  // once.
  fs::remove(started);
  for (auto deadline = t.image_run_deadline; !fs::exists(started); deadline *= 2) {
    // Doubling from 1.5 s gives 3, 6, 12, 24, 48 and 96 s; the next step, 192 s, fails the test.
    ASSERT_LT(deadline, std::chrono::minutes(2)) << "the fake never started";
    t.image_run_deadline = deadline;
    auto noisy = image_run(roomy, std::nullopt, {}, t);
    ASSERT_FALSE(noisy);
    if (!fs::exists(started)) continue;
    EXPECT_EQ(format_app_error(noisy.error()),
              "codex: codex 生成超时（600s） | stderr: rate limited, retrying");
  }
  // Runs ended by their deadline must give the permit back, or later image runs would wait for it.
  EXPECT_EQ(codex_image_run_lock()->available(), 1u);
}

TEST_F(CodexRunner, DeltasWaitForRoomAndNoneIsLost) {
  box.set_env("FAKE_CODEX_IMAGES", "z.png");
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(msg("part " + std::to_string(i)));
  box.fake_stdout(lines);
  // A single slot makes the second message wait until the test receives the first.
  ChannelSink tight(rt.executor(), 1);
  auto done = std::make_shared<std::promise<Result<CodexImageOutput>>>();
  auto future = done->get_future();
  // Spawned instead of run to its end, because the test thread has to receive while the run is
  // suspended. The lambda keeps its own shared pointer to the promise.
  rt.spawn([&, done]() -> asio::awaitable<void> {
    CodexRunRequest request{"p", {}};
    auto run = run_codex_image_exec(provider, std::move(request), tight, std::nullopt);
    done->set_value(co_await std::move(run));
  });
  // One message fills the channel; the run waits there instead of going on or dropping.
  ASSERT_TRUE(test::eventually([&] { return tight.sent.load() == 1 && tight.channel.ready(); }));
  // A zero wait only polls. A finished run here would mean that messages had been dropped or sent
  // without waiting for room.
  EXPECT_NE(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  std::vector<std::string> received;
  while (received.size() < 6) {
    auto receive = [&]() -> asio::awaitable<std::string> {
      co_return co_await tight.channel.async_receive(asio::use_awaitable);
    };
    // Each receive frees the slot and lets the next waiting send through, so six receives drain
    // "part 0" to "part 5" in order.
    received.push_back(run_task(rt, receive()));
  }
  // The bounded wait turns a stuck run into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto out = future.get();
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(received,
            (std::vector<std::string>{"part 0", "part 1", "part 2", "part 3", "part 4", "part 5"}));
  EXPECT_EQ(out->text, "part 0\npart 1\npart 2\npart 3\npart 4\npart 5");
}

TEST_F(CodexRunner, ImageRunsGoOneAtATimeAndEachSeesOnlyItsOwnFiles) {
  box.close_gate();
  // Each fake process writes a file named after its own pid, so the files of the two runs can be
  // told apart.
  box.set_env("FAKE_CODEX_IMAGES", "{pid}.png");
  auto first = std::make_shared<std::promise<Result<CodexImageOutput>>>();
  auto second = std::make_shared<std::promise<Result<CodexImageOutput>>>();
  auto f1 = first->get_future();
  auto f2 = second->get_future();
  for (auto p : {first, second}) {
    rt.spawn([&, p]() -> asio::awaitable<void> {
      CodexRunRequest request{"p", {}};
      auto run = run_codex_image_exec(provider, std::move(request), roomy, std::nullopt);
      p->set_value(co_await std::move(run));
    });
  }
  // The closed gate keeps the first CLI running, and with it the permit, until the second run is
  // seen waiting.
  ASSERT_TRUE(box.wait_started(1));
  // The second run queues behind the first's permit before its CLI is started.
  ASSERT_TRUE(test::eventually([] { return codex_image_run_lock()->waiting() == 1; }));
  box.open_gate();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto a = f1.get();
  auto b = f2.get();
  ASSERT_TRUE(a) << format_app_error(a.error());
  ASSERT_TRUE(b) << format_app_error(b.error());
  // One image each shows that existing files are listed after the permit is obtained. A second run
  // that listed them while queued would report the first run's file as new as well.
  ASSERT_EQ(a->images.size(), 1u);
  ASSERT_EQ(b->images.size(), 1u);
  EXPECT_NE(a->images[0], b->images[0]);
}

TEST_F(CodexRunner, DroppingAnImageRunEndsTheCliAndFreesTheLock) {
  box.close_gate();
  const fs::path grandchild = box.scratch() / "grandchild.pid";
  box.set_env("FAKE_CODEX_GRANDCHILD", grandchild.string());
  using namespace asio::experimental::awaitable_operators;
  // The run races a task that ends once the CLI has started its own child.
  auto started = [&]() -> asio::awaitable<void> {
    // A missing pid file reads as -1, so this polls every 10 ms until the fake has recorded a
    // child.
    while (read_pid(grandchild) <= 0) {
      co_await platform::async_sleep(std::chrono::milliseconds(10));
    }
  };
  auto race = [&]() -> asio::awaitable<bool> {
    CodexRunRequest request{"p", {}};
    auto run = run_codex_image_exec(provider, std::move(request), roomy, std::nullopt);
    auto waiter = started();
    // The operator cancels the side that is still running and completes once both have ended.
    // Index 1 means that the waiter finished first and the run was the one cancelled; the closed
    // gate keeps the run from winning by finishing normally.
    auto r = co_await (std::move(run) || std::move(waiter));
    co_return r.index() == 1;
  };
  const bool raced = run_task(rt, race());
  EXPECT_TRUE(raced);
  const pid_t pid = read_pid(grandchild);
  EXPECT_TRUE(test::eventually([&] { return !process_alive(pid); }));
  // No polling is needed, since the cancelled run has already unwound by the time the race
  // returns. The grandchild is a separate process and may take a moment longer.
  EXPECT_EQ(codex_image_run_lock()->available(), 1u);
}

TEST_F(CodexRunner, TheVideoRequestIsRefused) {
  EXPECT_EQ(format_app_error(codex_video_refused()),
            "此引擎不支持视频生成；请选择即梦 Seedance 2.5");
}

// Other tests pass much shorter limits, so the defaults are checked here. 180 and 600 are also the
// seconds written in the timeout messages, which do not follow the limits passed in; the two have
// to be changed together.
TEST(CodexTimings, TheProductValues) {
  const CodexRunTimings run;
  EXPECT_EQ(run.text_run_limit, std::chrono::seconds(180));
  EXPECT_EQ(run.image_run_deadline, std::chrono::seconds(600));
  const CodexSetupTimings setup;
  EXPECT_EQ(setup.login_limit, std::chrono::seconds(300));
  EXPECT_EQ(setup.version_check_limit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qv::providers::codex
