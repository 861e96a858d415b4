#include "codex/quorvelle_cloud/cloud_provider.h"

#include "codex/mod/engines.h"

namespace qv::codex::quorvelle_cloud {

Result<std::unique_ptr<mod::GenerationProvider>> make_cloud_generation_provider(
    std::string, std::string, std::shared_ptr<net::CloudAccess>) {
  return fail(AppError::cloud(mod::kCloudEngineUnavailable));
}

}  // namespace qv::codex::quorvelle_cloud
