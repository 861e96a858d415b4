// Descriptions of the library records whose JSON is written by hand (see type_description.h).
#pragma once

#include "core/assets/asset.h"
#include "lib/type_description.h"

namespace qv::lib {

// The asset's own members followed by the caption extras, in one object.
template <>
struct Describer<core::assets::AssetWithCaption> {
  static TypeDesc make() {
    TypeDesc d = *describe<core::assets::Asset>();
    d.name = "AssetWithCaption";
    d.fields.push_back({"caption", describe<std::optional<std::string>>(), false, false});
    d.fields.push_back({"sections",
                        describe<std::optional<std::vector<core::assets::CaptionSection>>>(), false,
                        false});
    d.fields.push_back({"dimensions", describe<std::optional<std::map<std::string, std::string>>>(),
                        false, false});
    d.fields.push_back({"parse_status", describe<std::optional<std::string>>(), false, false});
    return d;
  }
};

}  // namespace qv::lib
