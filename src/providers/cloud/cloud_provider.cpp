/*
 * Turns engine requests into calls of the cloud image and video functions. The engine object holds
 * only configuration; an image or video request copies it into a call record, and a free coroutine
 * that owns the record does the work. Both paths use the same strict picture converter but
 * announce the remote id differently: the image path gets a callback that sends the event, while
 * the video path is handed the progress sender itself.
 */
#include "providers/cloud/cloud_provider.h"

#include <nlohmann/json.hpp>

#include "providers/cloud/cloud_image.h"
#include "providers/cloud/cloud_images.h"
#include "providers/cloud/cloud_video.h"
#include "support/base64.h"

namespace qv::providers::cloud {

namespace {

namespace asio = boost::asio;

// The reference entry of one picture, converted with the strict checks of generation.
Result<nlohmann::json> strict_reference_entry(const std::string& path) {
  auto jpeg = QV_TRY(cloud::convert_reference_image(path, /*strict=*/true));
  // The mime is the default value of the ReferenceImage field; nothing is read from `path` for it.
  return nlohmann::json{{"base64", b64::encode(jpeg)}, {"mime", cloud::ReferenceImage{}.mime}};
}

// A receiver that is gone is no reason to stop: the generation job keeps the id through its
// own records. (The event is a named local: GCC 12 mishandles aggregate temporaries inside a
// co_await expression.)
asio::awaitable<void> announce_submission(core::generation::ProgressSender progress,
                                          std::string remote_job_id) {
  core::generation::GenerationEvent event{
      core::generation::GenerationEvent::Submit{std::move(remote_job_id)}};
  co_await progress.send(std::move(event));
}

asio::awaitable<Result<core::generation::GenerationOutput>> run_images(
    CloudImagesCall call, core::generation::ProviderRequest request,
    core::generation::ProgressSender progress, bool continued) {
  // The lambda is a plain function returning the task of announce_submission. That task holds its
  // own copies of the sender and the id, so it does not refer back to the lambda's captures.
  call.on_submitted = [progress](std::string remote_job_id) {
    return announce_submission(progress, std::move(remote_job_id));
  };
  auto images = co_await cloud_generate_images(call, std::move(request), continued);
  if (!images) co_return fail(std::move(images).error());
  core::generation::GenerationOutput out;
  out.files = std::move(images->files);
  // Copied before the next line moves the same string away; in the other order the session id
  // would come from a moved-from string.
  out.session_id = images->submit_id;
  out.submit_id = std::move(images->submit_id);
  out.temp_dir = std::move(images->folder);
  out.elapsed_ms = images->elapsed_ms;
  co_return out;
}

// Being a coroutine, it delivers the refusal as a Result when awaited, like a request that really
// ran.
asio::awaitable<Result<core::generation::UnderstandOutput>> refuse_text() {
  co_return fail(AppError::cloud(kUseCloudUnderstandProvider));
}

// Keeps `call` in its own frame, because cloud_generate_video takes it by reference and reads it
// across many suspensions.
asio::awaitable<Result<core::generation::GenerationOutput>> run_video(
    CloudVideoCall call, core::generation::ProviderRequest request,
    core::generation::VideoOptions options, core::generation::ProgressSender progress) {
  co_return co_await cloud_generate_video(call, std::move(request), std::move(options),
                                          std::move(progress));
}

class CloudGenerationProvider final : public core::generation::GenerationProvider {
 public:
  CloudGenerationProvider(std::string provider_id, std::string service, GenerateProxyClient client,
                          DreaminaVideoRules rules)
      : provider_id_(std::move(provider_id)),
        service_(std::move(service)),
        client_(std::move(client)),
        rules_(std::move(rules)) {}

  std::string_view id() const override { return provider_id_; }
  core::generation::ProviderCapabilities capabilities() const override {
    return {.continues_sessions = false, .answers_text = true, .generates_images = true};
  }
  asio::awaitable<Result<core::generation::UnderstandOutput>> text_request(
      core::generation::UnderstandRequest) override {
    return refuse_text();
  }
  // Deliberately no coroutine: the members are copied during the call itself. A coroutine body
  // would start only when awaited and would then read them through `this`.
  asio::awaitable<Result<core::generation::GenerationOutput>> generate(
      core::generation::ProviderRequest request, core::generation::ProgressSender progress,
      std::optional<std::string> session) override {
    // The submission callback starts empty because it needs the progress sender; run_images fills
    // it in.
    CloudImagesCall call{.client = client_,
                         .service = service_,
                         .prepare_reference = strict_reference_entry,
                         .on_submitted = {}};
    // Only the presence of a session is passed on; its id is not used.
    return run_images(std::move(call), std::move(request), std::move(progress),
                      session.has_value());
  }
  // The continued thread is not used: every video is a fresh submission under its own key.
  asio::awaitable<Result<core::generation::GenerationOutput>> generate_video(
      core::generation::ProviderRequest request, core::generation::VideoOptions options,
      core::generation::ProgressSender progress, std::optional<std::string>) override {
    CloudVideoCall call{.client = client_,
                        .service = service_,
                        .prepare_reference = strict_reference_entry,
                        .rules = rules_};
    return run_video(std::move(call), std::move(request), std::move(options), std::move(progress));
  }

 private:
  std::string provider_id_;
  // The `model` given to the factory; it is sent as the service of both image and video calls.
  std::string service_;
  GenerateProxyClient client_;
  DreaminaVideoRules rules_;
};

}  // namespace

// Checks nothing and does not fail: a service that does not fit a video's resolution is noticed
// only when that video is requested.
Result<std::unique_ptr<core::generation::GenerationProvider>> make_cloud_generation_provider(
    std::string provider_id, std::string model, GenerateProxyClient client,
    DreaminaVideoRules rules) {
  return std::make_unique<CloudGenerationProvider>(std::move(provider_id), std::move(model),
                                                   std::move(client), std::move(rules));
}

}  // namespace qv::providers::cloud
