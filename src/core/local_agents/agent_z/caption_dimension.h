// What a terminal agent's understanding adds to a library picture: one more titled section after
// the ones its newest caption holds, so that nothing the user or an earlier answer wrote is
// replaced.
#pragma once

#include <optional>
#include <string>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::local_agents::agent_z {

// Where an answer came from, for a caption the picture did not have yet.
struct CaptionSource {
  std::string instruction;
  std::optional<std::string> session_id;
  std::string provider;
};

// Appends `section` to the sections of the asset's newest caption. A picture without a caption,
// or whose newest caption has no sections that read, gets a new caption holding only the
// section (an unreadable one stays as it is). Yields the caption's analysis id. Blocking.
Result<std::string> append_caption_section_blocking(db::Database& db, const std::string& asset_id,
                                                    assets::CaptionSection section,
                                                    const CaptionSource& source);

}  // namespace qv::core::local_agents::agent_z
