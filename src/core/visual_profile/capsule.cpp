#include "core/visual_profile/capsule.h"

#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::visual_profile {

std::optional<VisualProfileCapsule> read_capsule_value(const nlohmann::json& value) {
  auto capsule = json::read_json<VisualProfileCapsule>(value);
  if (!capsule) return std::nullopt;
  return std::move(*capsule);
}

nlohmann::ordered_json capsule_json(const VisualProfileCapsule& capsule) {
  return json::write_json(capsule);
}

}  // namespace qv::core::visual_profile
