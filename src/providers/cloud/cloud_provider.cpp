#include "providers/cloud/cloud_provider.h"

#include <nlohmann/json.hpp>

#include "providers/cloud/cloud_image.h"
#include "providers/cloud/cloud_images.h"
#include "providers/cloud/cloud_video.h"
#include "support/base64.h"

namespace qv::codex::quorvelle_cloud {

namespace {

namespace asio = boost::asio;

// The reference entry of one picture, converted with the strict checks of generation.
Result<nlohmann::json> strict_reference_entry(const std::string& path) {
  auto jpeg = QV_TRY(cloud_image::convert_reference_image(path, /*strict=*/true));
  return nlohmann::json{{"base64", b64::encode(jpeg)},
                        {"mime", cloud_image::ReferenceImage{}.mime}};
}

// A receiver that is gone is no reason to stop: the generation job keeps the id through its
// own records. (The event is a named local: GCC 12 mishandles aggregate temporaries inside a
// co_await expression.)
asio::awaitable<void> announce_submission(mod::ProgressSender progress, std::string remote_job_id) {
  mod::GenerationEvent event{mod::GenerationEvent::Submit{std::move(remote_job_id)}};
  co_await progress.send(std::move(event));
}

asio::awaitable<Result<mod::GenerationOutput>> run_images(CloudImagesCall call,
                                                          mod::ProviderRequest request,
                                                          mod::ProgressSender progress,
                                                          bool continued) {
  call.on_submitted = [progress](std::string remote_job_id) {
    return announce_submission(progress, std::move(remote_job_id));
  };
  auto images = co_await cloud_generate_images(call, std::move(request), continued);
  if (!images) co_return fail(std::move(images).error());
  mod::GenerationOutput out;
  out.files = std::move(images->files);
  out.session_id = images->submit_id;
  out.submit_id = std::move(images->submit_id);
  out.temp_dir = std::move(images->folder);
  out.elapsed_ms = images->elapsed_ms;
  co_return out;
}

asio::awaitable<Result<understand::UnderstandOutput>> refuse_text() {
  co_return fail(AppError::cloud(kUseCloudUnderstandProvider));
}

asio::awaitable<Result<mod::GenerationOutput>> run_video(CloudVideoCall call,
                                                         mod::ProviderRequest request,
                                                         core::generation::VideoOptions options,
                                                         mod::ProgressSender progress) {
  co_return co_await cloud_generate_video(call, std::move(request), std::move(options),
                                          std::move(progress));
}

class CloudGenerationProvider final : public mod::GenerationProvider {
 public:
  CloudGenerationProvider(std::string provider_id, std::string service, GenerateProxyClient client,
                          DreaminaVideoRules rules)
      : provider_id_(std::move(provider_id)),
        service_(std::move(service)),
        client_(std::move(client)),
        rules_(std::move(rules)) {}

  std::string_view id() const override { return provider_id_; }
  mod::ProviderCapabilities capabilities() const override {
    return {.continues_sessions = false, .answers_text = true, .generates_images = true};
  }
  asio::awaitable<Result<understand::UnderstandOutput>> text_request(
      understand::UnderstandRequest) override {
    return refuse_text();
  }
  asio::awaitable<Result<mod::GenerationOutput>> generate(
      mod::ProviderRequest request, mod::ProgressSender progress,
      std::optional<std::string> session) override {
    CloudImagesCall call{.client = client_,
                         .service = service_,
                         .prepare_reference = strict_reference_entry,
                         .on_submitted = {}};
    return run_images(std::move(call), std::move(request), std::move(progress),
                      session.has_value());
  }
  // The continued thread is not used: every video is a fresh submission under its own key.
  asio::awaitable<Result<mod::GenerationOutput>> generate_video(
      mod::ProviderRequest request, core::generation::VideoOptions options,
      mod::ProgressSender progress, std::optional<std::string>) override {
    CloudVideoCall call{.client = client_,
                        .service = service_,
                        .prepare_reference = strict_reference_entry,
                        .rules = rules_};
    return run_video(std::move(call), std::move(request), std::move(options), std::move(progress));
  }

 private:
  std::string provider_id_;
  std::string service_;
  GenerateProxyClient client_;
  DreaminaVideoRules rules_;
};

}  // namespace

Result<std::unique_ptr<mod::GenerationProvider>> make_cloud_generation_provider(
    std::string provider_id, std::string model, GenerateProxyClient client,
    DreaminaVideoRules rules) {
  return std::make_unique<CloudGenerationProvider>(std::move(provider_id), std::move(model),
                                                   std::move(client), std::move(rules));
}

}  // namespace qv::codex::quorvelle_cloud
