// The application's validation feedback on a workflow-planning draft (version-2 result):
// ds-inbox/feedback/<id>.json with the draft text's digest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

// Writes the feedback of a proposal draft (or accepts a commit that matches earlier feedback)
// and yields the lower-case hex SHA-256 of `text`. The gate is the caller's.
Result<std::string> give_planning_feedback(files::FileEnv& env,
                                           const std::filesystem::path& app_data,
                                           const std::string& request_id, std::uint32_t revision,
                                           const std::string& text,
                                           const std::optional<std::string>& error);

}  // namespace qv::core::local_agents::virid_od
