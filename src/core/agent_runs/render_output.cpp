/*
 * Reads what a snapshot's render manifest says about one artifact, and checks image bytes against
 * a declared type and size. The manifest lookup gives the role, width and height; the check takes
 * a type and optional dimensions, and tests the leading bytes before it reads the image header.
 */
#include "core/agent_runs/render_output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/agent_runs/display_state.h"
#include "core/agent_runs/snapshot_records.h"
#include "media/image_header.h"

namespace qv::core::agent_runs {
namespace {

// Rejects fractions, negatives and anything above 4294967295 instead of letting the cast wrap. The
// library keeps signed and unsigned integers apart, hence two range checks.
std::optional<std::uint32_t> u32(const nlohmann::json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = v->get<std::int64_t>();
  if (n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

bool signature_matches(std::string_view mime, std::span<const std::uint8_t> bytes) {
  if (mime == "image/png") return starts_with(bytes, 0, "\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return starts_with(bytes, 0, "\xFF\xD8\xFF");
  // Bytes 4 to 7 hold the RIFF size and are not compared, so at least 12 bytes are needed.
  if (mime == "image/webp") return starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP");
  return false;
}

}  // namespace

std::optional<RenderOutput> parse_render_manifest_outputs(const nlohmann::json& snapshot,
                                                          std::string_view artifact_id) {
  const auto* outputs = render_manifest_outputs(snapshot);
  if (!outputs) return std::nullopt;
  for (const auto& o : *outputs) {
    const auto* id = member(o, "artifactId");
    // The first entry with this id decides: if it is malformed the result is none, even when a
    // later one would do.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != artifact_id) continue;
    const auto* role = member(o, "role");
    const auto* clip = member(o, "clipDevicePx");
    if (!role || !role->is_string() || !clip || !clip->is_object()) return std::nullopt;
    auto width = u32(member(*clip, "width"));
    auto height = u32(member(*clip, "height"));
    if (!width || !height) return std::nullopt;
    // A missing or invalid index does not reject the entry; it is just left empty.
    return RenderOutput{role->get<std::string>(), *width, *height, u32(member(o, "index"))};
  }
  return std::nullopt;
}

bool read_render_output(std::string_view mime, std::span<const std::uint8_t> bytes,
                        std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  if (!signature_matches(mime, bytes)) return false;
  if (!width && !height) return true;
  auto size = media::read_image_dimensions(bytes);
  // An empty optional never equals a number, so giving only one dimension fails: width 800 without
  // a height is refused for an 800x600 picture.
  return size && width == size->width && height == size->height;
}

}  // namespace qv::core::agent_runs
