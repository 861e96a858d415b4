/*
 * Creates the Dreamina CLI and cloud providers behind the GenerationEngines interface, and the
 * reference checks for video requests. The cloud provider and the separate reference checks are
 * given the same Dreamina check function, so a rule changed there reaches both.
 */
#include "generation/generation_engines.h"

#include "providers/cloud/cloud_provider.h"
#include "providers/cloud/seedance_checks.h"
#include "providers/dreamina/dreamina_provider.h"

namespace qv::generation {

namespace {

class Engines final : public generation::GenerationEngines {
 public:
  explicit Engines(providers::cloud::GenerateProxyClient cloud) : cloud_(std::move(cloud)) {}

  Result<std::unique_ptr<core::generation::GenerationProvider>> dreamina_engine(
      std::filesystem::path program, std::string model_version) override {
    return providers::dreamina::make_dreamina_cli_provider(std::move(program),
                                                           std::move(model_version));
  }
  Result<std::unique_ptr<core::generation::GenerationProvider>> cloud_engine(
      std::string provider_id, std::string model,
      std::shared_ptr<net::CloudAccess> cloud) override {
    // Works on a copy, so cloud_ stays a template: the account set on this client does not reach
    // engines made before or after it.
    auto client = cloud_;
    client.access = std::move(cloud);
    return providers::cloud::make_cloud_generation_provider(
        std::move(provider_id), std::move(model), std::move(client),
        providers::dreamina::check_dreamina_video_request);
  }

 private:
  providers::cloud::GenerateProxyClient cloud_;
};

}  // namespace

std::shared_ptr<generation::GenerationEngines> generation_engines(
    providers::cloud::GenerateProxyClient cloud_transfers) {
  return std::make_shared<Engines>(std::move(cloud_transfers));
}

std::shared_ptr<core::generation::ReferenceChecks> video_reference_checks() {
  // Must stay the same function that cloud_engine passes, or the two would judge one request by
  // different rules.
  return providers::cloud::seedance_reference_checks(
      providers::dreamina::check_dreamina_video_request);
}

}  // namespace qv::generation
