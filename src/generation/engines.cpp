#include "generation/engines.h"

namespace qv::codex::mod {

namespace {

class UnavailableEngines final : public GenerationEngines {
 public:
  Result<std::unique_ptr<GenerationProvider>> dreamina_engine(std::filesystem::path,
                                                              std::string) override {
    return fail(AppError::jimeng(kDreaminaEngineUnavailable));
  }
  Result<std::unique_ptr<GenerationProvider>> cloud_engine(
      std::string, std::string, std::shared_ptr<net::CloudAccess>) override {
    return fail(AppError::cloud(kCloudEngineUnavailable));
  }
};

}  // namespace

std::shared_ptr<GenerationEngines> unavailable_generation_engines() {
  return std::make_shared<UnavailableEngines>();
}

}  // namespace qv::codex::mod
