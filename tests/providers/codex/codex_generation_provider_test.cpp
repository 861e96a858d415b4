/*
 * Drives the generation engine through its interface with a fake CLI behind it, covering pictures,
 * text and the refusal of video. The fake's output sets the thread id and messages, and its
 * records show which arguments and input arrived. Progress travels over a channel from the run to
 * a reader on a second thread, while the final result comes back from the awaited call.
 */
#include "providers/codex/codex_generation_provider.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/codex/codex_sandbox.h"
#include "support/runtime.h"

namespace qv::providers::codex {
namespace {

namespace asio = boost::asio;
using core::generation::GenerationEvent;
using nlohmann::json;

std::string msg(const std::string& text) {
  return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}
      .dump();
}

class CodexEngine : public ::testing::Test {
 protected:
  // Shuts the runtime down while the engine and the sandbox still exist, as members are destroyed
  // after this body has run.
  ~CodexEngine() override { rt.shutdown(); }
  test::CodexSandbox box;
  Runtime rt{2, 2};
  std::unique_ptr<core::generation::GenerationProvider> engine = make_codex_generation_provider();
};

// The agent's messages reach the job's channel as deltas while the run goes on, through a
// channel with room for one only, so the run waits for the reader.
TEST_F(CodexEngine, AnImageRunStreamsItsMessagesAndYieldsItsPicturesAndThread) {
  box.set_env("FAKE_CODEX_IMAGES", "s/cat.png");
  box.fake_stdout(
      {R"({"type":"thread.started","thread_id":"th-9"})", msg("一"), msg("二"), msg("三")});
  auto [tx, rx] = core::generation::make_progress_channel(1);
  core::generation::ProviderRequest request;
  request.prompt = "画一只猫";
  request.references = {"/refs/a.png"};
  // The reader needs a thread of its own: with room for one event and three to send, a reader
  // started after the run would leave both waiting. It owns the receiving end, and its loop ends
  // once the sender moved into the run is gone and the channel is drained.
  auto reader = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return test::run_task(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> texts;
      for (;;) {
        auto e = co_await rx.receive();
        if (!e) break;
        // Throws if the event is of another kind, so the case also fails on unexpected events.
        texts.push_back(std::get<GenerationEvent::Delta>(e->value).text);
      }
      co_return texts;
    }());
  });
  auto out = test::run_task(rt, engine->generate(request, std::move(tx), std::nullopt));

  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(out->session_id, "th-9");
  // The fake is given a relative name; the result must carry the full path under the generated
  // pictures folder.
  EXPECT_EQ(out->files, (std::vector<std::filesystem::path>{box.generated_images() / "s/cat.png"}));
  EXPECT_EQ(out->text, "一\n二\n三");
  EXPECT_EQ(box.records().at(0)["stdin"], "画一只猫");
  EXPECT_EQ(engine->id(), "codex-cli");
}

// The instruction and the pictures are texts on the heap: they reach the CLI intact and the
// request is dropped once.
TEST_F(CodexEngine, ATextRequestHandsItsInstructionAndPicturesToTheCli) {
  box.fake_stdout({R"({"type":"thread.started","thread_id":"th-3"})", msg("答")});
  core::generation::UnderstandRequest request;
  request.instruction = "描述这张图片，" + std::string(200, 'x');
  request.images = {"/refs/" + std::string(80, 'a') + ".png", "/refs/b.png"};
  // A copy to compare with later, independent of what the call does with the request.
  const auto instruction = request.instruction;
  auto out = test::run_task(rt, engine->text_request(request));

  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, "答");
  EXPECT_EQ(out->session_id, "th-3");
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["stdin"], instruction);
  // Each picture gets its own "--image" and the order is kept. The instruction is absent from the
  // arguments because it goes through standard input.
  EXPECT_EQ(records[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"exec", "--skip-git-repo-check", "--json", "--image",
                                      request.images[0].string(), "--image", "/refs/b.png"}));
}

TEST_F(CodexEngine, VideoIsRefusedWithoutStartingTheCli) {
  auto [tx, rx] = core::generation::make_progress_channel();
  auto out = test::run_task(
      rt, engine->generate_video({}, {"text2video", "m", 5, "720p"}, std::move(tx), std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_EQ(format_app_error(out.error()), "此引擎不支持视频生成；请选择即梦 Seedance 2.5");
  // An empty record list shows that the refusal comes from the engine itself, before any process
  // starts.
  EXPECT_TRUE(box.records().empty());
}

}  // namespace
}  // namespace qv::providers::codex
