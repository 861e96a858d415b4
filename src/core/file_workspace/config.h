// The data-folder configuration file "file-workspace.json": its reader, and the replacement of
// the whole configuration.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/file_workspace/state.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// Reads one JSON value: an object with `root` (string, null or absent), `places` (array of
// strings, required) and `projects` (object of strings, may be absent), other keys skipped and
// none given twice; or the same three as an array (at least two elements). Nothing but white
// space may follow. Errors are Other "json: " + the reader's message.
Result<FileWorkspaceConfig> read_file_workspace_config(std::string_view text);
// The same rules applied to a parsed value (a configuration held inside another record).
Result<FileWorkspaceConfig> read_file_workspace_config_value(const nlohmann::json& value);

// The configuration as its JSON object, keys root, places, projects. A path that is not UTF-8
// text is "json: path contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> file_workspace_config_json(const FileWorkspaceConfig& config);

// Saves `next` to the state's file and makes it current, under the state's lock. On failure
// the old configuration stays and the save's error is returned.
Result<void> replace_file_workspace_config(FileWorkspaceState& state, FileWorkspaceConfig next);

}  // namespace qv::core::file_workspace
