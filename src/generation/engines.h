// The Dreamina and cloud generation engines as the provider factory creates them. Setup
// registers the real ones; where none are registered the factory refuses both.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/generation/generation_provider.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::generation {

class GenerationEngines {
 public:
  virtual ~GenerationEngines() = default;
  // The Dreamina engine (dreamina::kDreaminaProviderId) running `program` with the model version.
  virtual Result<std::unique_ptr<core::generation::GenerationProvider>> dreamina_engine(
      std::filesystem::path program, std::string model_version) = 0;
  // The cloud engine recording `provider_id`, asking the cloud for `model`.
  virtual Result<std::unique_ptr<core::generation::GenerationProvider>> cloud_engine(
      std::string provider_id, std::string model, std::shared_ptr<net::CloudAccess> cloud) = 0;
};

inline constexpr char kDreaminaEngineUnavailable[] = "即梦生成引擎尚未接入";
inline constexpr char kCloudEngineUnavailable[] = "云端生成引擎尚未接入";

// Dreamina: Jimeng error kDreaminaEngineUnavailable; cloud: Cloud error kCloudEngineUnavailable.
std::shared_ptr<GenerationEngines> unavailable_generation_engines();

}  // namespace qv::generation
