// What the page polls about one request: its result (or the synthesized failure of a Codex card
// run that failed or was cut off) and the public progress of a Codex card run.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

// null while there is no result (or the Codex run still goes), the result object, or
// {"schemaVersion":1,"requestId","submissionUnknown":true,"error"} for a run cut off (request.json
// without entry and completion.json), {"schemaVersion":1,"requestId","error"} for a failed one.
Result<nlohmann::ordered_json> card_result_reply(
    const std::filesystem::path& app_data, const std::string& request_id,
    const std::function<bool(const std::string&)>& codex_running);

// The events of public-progress.json ([] for local requests and before the first event). Every
// element needs "id", "kind", "text", "status" (strings) and "at" (non-negative integer).
Result<nlohmann::ordered_json> card_progress_reply(const std::filesystem::path& app_data,
                                                   const std::string& request_id);

}  // namespace qv::core::local_agents::virid_od
