#include "codex/engines/generation_engines.h"

#include "codex/jimeng/dreamina_provider.h"
#include "codex/quorvelle_cloud/cloud_provider.h"
#include "codex/quorvelle_cloud/seedance_checks.h"

namespace qv::codex::engines {

namespace {

class Engines final : public mod::GenerationEngines {
 public:
  Result<std::unique_ptr<mod::GenerationProvider>> dreamina_engine(
      std::filesystem::path program, std::string model_version) override {
    return jimeng::make_dreamina_cli_provider(std::move(program), std::move(model_version));
  }
  Result<std::unique_ptr<mod::GenerationProvider>> cloud_engine(
      std::string provider_id, std::string model,
      std::shared_ptr<net::CloudAccess> cloud) override {
    return quorvelle_cloud::make_cloud_generation_provider(std::move(provider_id), std::move(model),
                                                           std::move(cloud));
  }
};

}  // namespace

std::shared_ptr<mod::GenerationEngines> generation_engines() { return std::make_shared<Engines>(); }

std::shared_ptr<generation::ReferenceChecks> video_reference_checks() {
  return quorvelle_cloud::seedance_reference_checks(jimeng::check_dreamina_video_request);
}

}  // namespace qv::codex::engines
