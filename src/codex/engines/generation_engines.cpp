#include "codex/engines/generation_engines.h"

#include "codex/jimeng/dreamina_provider.h"
#include "codex/jimeng_video/video_args.h"
#include "codex/quorvelle_cloud/cloud_provider.h"

namespace qv::codex::engines {

namespace {

class Engines final : public mod::GenerationEngines {
 public:
  explicit Engines(quorvelle_cloud::GenerateProxyClient cloud) : cloud_(std::move(cloud)) {}

  Result<std::unique_ptr<mod::GenerationProvider>> dreamina_engine(
      std::filesystem::path program, std::string model_version) override {
    return jimeng::make_dreamina_cli_provider(std::move(program), std::move(model_version));
  }
  Result<std::unique_ptr<mod::GenerationProvider>> cloud_engine(
      std::string provider_id, std::string model,
      std::shared_ptr<net::CloudAccess> cloud) override {
    auto client = cloud_;
    client.access = std::move(cloud);
    return quorvelle_cloud::make_cloud_generation_provider(std::move(provider_id), std::move(model),
                                                           std::move(client), dreamina_video_rules);
  }

 private:
  quorvelle_cloud::GenerateProxyClient cloud_;
};

}  // namespace

Result<void> dreamina_video_rules(const mod::ProviderRequest& request,
                                  const core::generation::VideoOptions& options) {
  jimeng::DreaminaRequest dreamina{
      .prompt = request.prompt,
      .references = {request.references.begin(), request.references.end()},
      .ratio = request.ratio,
      .image_count = request.count,
      .transparent_background = request.transparent};
  jimeng::DreaminaVideoOptions video{.kind = options.kind,
                                     .model_version = options.model_version,
                                     .video_resolution = options.video_resolution,
                                     .duration = options.duration};
  QV_TRY(jimeng::build_dreamina_video_args(dreamina, video));
  return {};
}

std::shared_ptr<mod::GenerationEngines> generation_engines(
    quorvelle_cloud::GenerateProxyClient cloud_transfers) {
  return std::make_shared<Engines>(std::move(cloud_transfers));
}

}  // namespace qv::codex::engines
