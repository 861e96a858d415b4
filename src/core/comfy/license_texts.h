// The seven licence and notice texts of the own ComfyUI installation, written byte for byte.
// They are kept as plain files (licenses/) and built into the program.
#pragma once

#include <span>
#include <string_view>

namespace qv::core::comfy {

struct LicenseText {
  std::string_view file_name;
  std::string_view content;
};

std::span<const LicenseText> comfy_license_texts();

}  // namespace qv::core::comfy
