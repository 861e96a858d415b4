// Putting one back-fill source on its project canvas through the canvas core's own operations
// (each commits its own transaction), and taking a failed source's traces away again.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/payloads.h"
#include "core/marlinfold/plan.h"
#include "core/marlinfold/sources.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::marlinfold {

struct ApplyTarget {
  std::string project_id;
  std::string key;  // the source key
  SourceKey source;
  std::string thread_id;
};

// Makes sure the project, its canvas and the source's thread exist, projects the source and
// returns the ids of the canvas nodes the projection reported, in order. Nothing is rolled back
// on failure: the caller undoes the source.
Result<std::vector<std::string>> apply_backfill_source(db::Database& db,
                                                       const BackfillSourceSet& set,
                                                       const BackfillPlan& plan,
                                                       const ApplyTarget& target);

// Removes, in one transaction, the nodes named by the keys (only in the source's thread, or
// thread-less in that thread's project), the source's links and, when nothing links to it any
// more, the thread.
Result<void> undo_backfill_source(db::Database& db, std::string_view kind,
                                  std::string_view source_id, std::string_view thread_id,
                                  const std::vector<std::string>& node_keys);

// The title of a new back-fill thread: the first non-blank line of the text, its words joined
// by one space, at most 64 characters; "历史创作" when there is no such line.
std::string backfill_thread_title(std::string_view text);

// "visual_profile_id" / "_version" / "_hash" of a run object as a profile reference.
std::optional<canvas::VisualProfileRefV1> copy_visual_profile_fields(const nlohmann::json& run);

// The exact text `"<key>":"<value>"` as the compact payload writer puts it, for finding the
// cards of one turn by their payload.
std::string payload_member_text(std::string_view key, std::string_view value);

}  // namespace qv::core::marlinfold
