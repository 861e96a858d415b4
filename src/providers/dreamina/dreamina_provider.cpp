/*
 * Adapts the Dreamina image and video functions to the program's general `GenerationProvider`
 * interface. A request is converted to the Dreamina types, submitted together with a notice that
 * forwards the submit id as a progress event, and the output or error is converted back. The video
 * check runs the same conversions as a real video job but stops once the arguments are built. The
 * engine's own members are constant after construction, so its calls share no changing state here.
 */
#include "providers/dreamina/dreamina_provider.h"

#include "providers/dreamina/dreamina_images.h"
#include "providers/dreamina/dreamina_video.h"
#include "providers/dreamina/provider_id.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
using core::generation::GenerationEvent;
using core::generation::GenerationOutput;

namespace {

// The request is taken by value: the prompt and ratio are moved out of it, while the references
// are copied one by one.
DreaminaRequest dreamina_request(core::generation::ProviderRequest r) {
  DreaminaRequest d;
  d.prompt = std::move(r.prompt);
  d.references.assign(r.references.begin(), r.references.end());
  d.ratio = std::move(r.ratio);
  d.image_count = r.count;
  d.transparent_background = r.transparent;
  return d;
}

DreaminaVideoOptions dreamina_video_options(core::generation::VideoOptions o) {
  // The values are matched by position, so their order has to follow the members of
  // `DreaminaVideoOptions`.
  return {std::move(o.kind), std::move(o.model_version), std::move(o.video_resolution), o.duration};
}

// The submit id travels as the job's one progress event.
SubmitNotice submit_notice(core::generation::ProgressSender progress) {
  // `progress` lives in the closure, not in the coroutine's frame, so the notice must outlive each
  // awaitable it returns; the engine's methods hold it in a local across their `co_await`. The
  // bool is the result of `send`, passed through.
  return [progress = std::move(progress)](std::string submit_id) -> asio::awaitable<bool> {
    GenerationEvent event{GenerationEvent::Submit{std::move(submit_id)}};
    co_return co_await progress.send(std::move(event));
  };
}

// An error passes through unchanged. On success the fields are moved over, and `output_dir`
// becomes the general output's `temp_dir`.
Result<GenerationOutput> generation_output(Result<DreaminaOutput> out) {
  if (!out) return fail(std::move(out).error());
  GenerationOutput g;
  g.text = std::move(out->text);
  g.files = std::move(out->files);
  g.session_id = std::move(out->session_id);
  g.submit_id = std::move(out->submit_id);
  g.temp_dir = std::move(out->output_dir);
  g.elapsed_ms = out->elapsed_ms;
  return g;
}

class DreaminaEngine final : public core::generation::GenerationProvider {
 public:
  DreaminaEngine(DreaminaCliProvider cli, DreaminaLimits limits)
      : cli_(std::move(cli)), limits_(limits) {}

  std::string_view id() const override { return kDreaminaProviderId; }
  core::generation::ProviderCapabilities capabilities() const override {
    return {.continues_sessions = false,
            .answers_text = false,
            .generates_images = true,
            .needs_cli_lock = true};
  }

  asio::awaitable<Result<core::generation::UnderstandOutput>> text_request(
      core::generation::UnderstandRequest) override {
    // The refusal is delivered when the awaitable is awaited, not at the call.
    co_return fail(AppError::jimeng(kDreaminaNoTextConversation));
  }

  // The arguments are copied into the coroutine: nothing runs before the first resumption.
  asio::awaitable<Result<GenerationOutput>> generate(core::generation::ProviderRequest request,
                                                     core::generation::ProgressSender progress,
                                                     std::optional<std::string> session) override {
    const DreaminaRequest r = dreamina_request(std::move(request));
    const SubmitNotice notice = submit_notice(std::move(progress));
    // `cli_` and `limits_` are read through `this` once the coroutine runs, so the engine must
    // stay alive until the awaitable completes.
    co_return generation_output(co_await submit_dreamina_images(cli_, r, notice, session, limits_));
  }

  asio::awaitable<Result<GenerationOutput>> generate_video(
      core::generation::ProviderRequest request, core::generation::VideoOptions options,
      core::generation::ProgressSender progress, std::optional<std::string> session) override {
    const DreaminaRequest r = dreamina_request(std::move(request));
    const DreaminaVideoOptions o = dreamina_video_options(std::move(options));
    const SubmitNotice notice = submit_notice(std::move(progress));
    co_return generation_output(
        co_await submit_dreamina_video(cli_, r, o, notice, session, limits_));
  }

 private:
  const DreaminaCliProvider cli_;
  const DreaminaLimits limits_;
};

}  // namespace

Result<void> check_dreamina_video_request(const core::generation::ProviderRequest& request,
                                          const core::generation::VideoOptions& options) {
  // The arguments are built only for their error and then discarded. Both converters take their
  // parameter by value, so they work on copies and the caller can still submit the same request
  // afterwards.
  auto args = build_dreamina_video_args(dreamina_request(request), dreamina_video_options(options));
  if (!args) return fail(std::move(args).error());
  return {};
}

Result<std::unique_ptr<core::generation::GenerationProvider>> make_dreamina_cli_provider(
    std::filesystem::path program, std::string model_version, DreaminaLimits limits) {
  // The program path and model version are stored as given; nothing is checked or started here.
  return std::make_unique<DreaminaEngine>(
      DreaminaCliProvider{std::move(program), std::move(model_version)}, limits);
}

}  // namespace qv::providers::dreamina
