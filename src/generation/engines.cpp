/*
 * Supplies engines that refuse: both factory methods return a fixed error, so a caller without
 * real engines gets a failed Result and not a null pointer.
 */
#include "generation/engines.h"

namespace qv::generation {

namespace {

// Holds no state and ignores the arguments, so one instance can be shared.
class UnavailableEngines final : public GenerationEngines {
 public:
  Result<std::unique_ptr<core::generation::GenerationProvider>> dreamina_engine(
      std::filesystem::path, std::string) override {
    return fail(AppError::jimeng(kDreaminaEngineUnavailable));
  }
  Result<std::unique_ptr<core::generation::GenerationProvider>> cloud_engine(
      std::string, std::string, std::shared_ptr<net::CloudAccess>) override {
    return fail(AppError::cloud(kCloudEngineUnavailable));
  }
};

}  // namespace

std::shared_ptr<GenerationEngines> unavailable_generation_engines() {
  return std::make_shared<UnavailableEngines>();
}

}  // namespace qv::generation
