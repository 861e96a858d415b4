#include "generation/generation_engines.h"

#include "providers/cloud/cloud_provider.h"
#include "providers/cloud/seedance_checks.h"
#include "providers/dreamina/dreamina_provider.h"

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
                                                           std::move(client),
                                                           jimeng::check_dreamina_video_request);
  }

 private:
  quorvelle_cloud::GenerateProxyClient cloud_;
};

}  // namespace

std::shared_ptr<mod::GenerationEngines> generation_engines(
    quorvelle_cloud::GenerateProxyClient cloud_transfers) {
  return std::make_shared<Engines>(std::move(cloud_transfers));
}

std::shared_ptr<generation::ReferenceChecks> video_reference_checks() {
  return quorvelle_cloud::seedance_reference_checks(jimeng::check_dreamina_video_request);
}

}  // namespace qv::codex::engines
