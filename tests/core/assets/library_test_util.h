// The asset record the library tests store and read back.
#pragma once

#include <string>

#include "common/test_library.h"
#include "core/assets/asset.h"

namespace qv::core::assets::testing {

// The kit's sample record, with a thumbnail and a still's zero duration so that every column
// makes the round trip.
inline Asset make_asset(const std::string& id, const std::string& name) {
  Asset a = qv::test::sample_asset(id, name);
  a.thumb_path = "/lib/thumbnails/" + id.substr(0, 2) + "/" + id + ".jpg";
  a.duration = 0.0;
  return a;
}

}  // namespace qv::core::assets::testing
