/*
 * Adapts the CLI runner to the GenerationProvider interface: generic requests are repacked as
 * CodexRunRequest, and the run's result is moved into the generic output types. Text requests go
 * through run_codex_exec and image requests through run_codex_image_exec, which also gets a
 * ChannelSink so that text reaches the caller's progress sender while the run goes on. A run's
 * error is passed on unchanged.
 */
#include "providers/codex/codex_generation_provider.h"

namespace qv::providers::codex {

namespace asio = boost::asio;
using core::generation::GenerationEvent;
using core::generation::GenerationOutput;

namespace {

GenerationEvent delta_event(std::string text) {
  return GenerationEvent{GenerationEvent::Delta{std::move(text)}};
}

// Lets the runner report progress without knowing the channel behind it. send_delta awaits the
// send, so whoever awaits send_delta goes on only after the sender has finished with that delta.
class ChannelSink final : public CodexProgressSink {
 public:
  explicit ChannelSink(core::generation::ProgressSender sender) : sender_(std::move(sender)) {}
  asio::awaitable<void> send_delta(std::string text) override {
    GenerationEvent delta = delta_event(std::move(text));
    co_await sender_.send(std::move(delta));
  }

 private:
  core::generation::ProgressSender sender_;
};

class CodexGenerationProvider final : public core::generation::GenerationProvider {
 public:
  CodexGenerationProvider(CodexCliProvider cli, CodexRunTimings timings)
      : cli_(std::move(cli)), timings_(timings) {}

  std::string_view id() const override { return kCodexProviderId; }
  core::generation::ProviderCapabilities capabilities() const override {
    return {true, true, true};
  }

  asio::awaitable<Result<core::generation::UnderstandOutput>> text_request(
      core::generation::UnderstandRequest request) override {
    CodexRunRequest run{std::move(request.instruction), std::move(request.images)};
    auto out = co_await run_codex_exec(cli_, std::move(run), timings_);
    if (!out) co_return fail(std::move(out).error());
    co_return core::generation::UnderstandOutput{std::move(out->text), std::move(out->provider),
                                                 std::move(out->session_id), out->elapsed_ms};
  }

  asio::awaitable<Result<GenerationOutput>> generate(core::generation::ProviderRequest request,
                                                     core::generation::ProgressSender progress,
                                                     std::optional<std::string> session) override {
    // The sink lives in this coroutine's frame and is lent to the run by reference; that holds
    // because the run is awaited here, before the frame ends.
    ChannelSink sink(std::move(progress));
    CodexRunRequest run{std::move(request.prompt), {}};
    // The request is held by value, so its references can be moved out; they keep their order as
    // the run's images.
    for (auto& r : request.references) run.images.emplace_back(std::move(r));
    auto out =
        co_await run_codex_image_exec(cli_, std::move(run), sink, std::move(session), timings_);
    if (!out) co_return fail(std::move(out).error());
    GenerationOutput g;
    g.text = std::move(out->text);
    g.files = std::move(out->images);
    g.session_id = std::move(out->session_id);
    g.elapsed_ms = out->elapsed_ms;
    co_return g;
  }

  asio::awaitable<Result<GenerationOutput>> generate_video(core::generation::ProviderRequest,
                                                           core::generation::VideoOptions,
                                                           core::generation::ProgressSender,
                                                           std::optional<std::string>) override {
    // Refuses at once without starting the CLI, which is why the parameters have no names.
    co_return fail(codex_video_refused());
  }

 private:
  // Handed to each run without being moved from, so one provider can serve many requests.
  CodexCliProvider cli_;
  CodexRunTimings timings_;
};

}  // namespace

std::unique_ptr<core::generation::GenerationProvider> make_codex_generation_provider(
    CodexCliProvider cli, CodexRunTimings timings) {
  return std::make_unique<CodexGenerationProvider>(std::move(cli), timings);
}

}  // namespace qv::providers::codex
