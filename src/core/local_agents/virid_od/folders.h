// The Virid OD folders under the agent data folder and the request id rule that guards every
// path holding an id.
//
//   <app data>/.agent-z                      agent data folder
//   <app data>/.agent-z/ds-inbox             inbox; the card folder of every local request
//   <app data>/.agent-z/ds-inbox/codex/<id>  the card folder of one Codex request
//   <app data>/.agent-z/ds-inbox/codex/sessions
//   <app data>/.agent-z/workspace            the agent-session service's workspace
//
// Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::string_view kBadRequestIdText = "Virid OD 工作流请求标识无效";

// 13 ASCII digits, "-", then a hyphenated UUID (hex digits of either case): 50 bytes.
bool is_request_id(std::string_view id);
// Other "Virid OD 工作流请求标识无效" unless `is_request_id`.
Result<void> check_request_id(std::string_view id);

std::filesystem::path agent_data_dir(const std::filesystem::path& app_data);
std::filesystem::path agent_ds_inbox_dir(const std::filesystem::path& app_data);
std::filesystem::path agent_ds_workspace_dir(const std::filesystem::path& app_data);
// Shared Codex session records, one per canvas card.
std::filesystem::path codex_sessions_dir(const std::filesystem::path& app_data);
// inbox/codex/<id>, after the id check.
Result<std::filesystem::path> codex_card_dir(const std::filesystem::path& app_data,
                                             std::string_view request_id);
// card/<subfolder>/<id>.json, after the id check.
Result<std::filesystem::path> agent_ds_request_file(const std::filesystem::path& card_folder,
                                                    std::string_view request_id,
                                                    std::string_view subfolder);
// The Codex card folder when anything exists there, else the inbox (the local requests' folder).
Result<std::filesystem::path> find_card_folder(const std::filesystem::path& app_data,
                                               std::string_view request_id);

// A folder as the agent-session service compares cwd values: canonical path text (the path as
// given when that fails), "\\" → "/", one leading "//?/" removed, trailing "/" removed.
std::string agent_session_cwd_text(const std::filesystem::path& folder);

}  // namespace qv::core::local_agents::virid_od
