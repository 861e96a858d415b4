// The classifier's status as the status command answers before any run, on a platform without a
// local model pack: nothing supported, installed or planned, the local model's id.
#pragma once

#include <string_view>

namespace qv::test {

inline constexpr std::string_view kIdleClassificationStatus =
    R"({"run_id":"","recent_results":[],"recent_cloud_handoffs":[],"folder_root":null,)"
    R"("global_scope":false,"project_id":null,"supported":false,"installed":false,)"
    R"("enabled":false,"busy":false,"phase":"","done":0,"total":0,"failed":0,"qiv_done":0,)"
    R"("cloud_running":0,"cloud_queued":0,"download_done":0,"download_total":0,"message":"",)"
    R"("last_error":"","current_asset":null,"qiv_progress":null,)"
    R"("model":"qwen3.5-0.8b-q4km-f16/b10809/v1","acceleration":"","vector_supported":true,)"
    R"("vector_installed":false})";

}  // namespace qv::test
