// The render manifest's entry for one artifact, and the check that downloaded bytes really are
// the announced image (and, for a rendered screenshot, of the rendered size). Pure; never fail.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::core::agent_runs {

struct RenderOutput {
  std::string role;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> index;
};

// The first /renderManifest/outputs entry naming `artifact_id`; nothing when there is none or it
// lacks a role or a whole `clipDevicePx` size (later entries are not looked at).
std::optional<RenderOutput> parse_render_manifest_outputs(const nlohmann::json& snapshot,
                                                          std::string_view artifact_id);

// The leading bytes match `mime` (PNG, JPEG or WebP only), and with an expected size the
// header's width and height equal it exactly.
bool read_render_output(std::string_view mime, std::span<const std::uint8_t> bytes,
                        std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

}  // namespace qv::core::agent_runs
