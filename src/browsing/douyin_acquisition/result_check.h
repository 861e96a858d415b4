// The check of a Douyin page's result (a remote page's input), kept apart from the run so that
// it builds on its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/replication/douyin_links.h"

namespace qv::browsing::douyin_acquisition {

// The result's checks in order; the error text, or nothing when accepted.
std::optional<std::string> check_douyin_inspect_result(const nlohmann::json& result,
                                                       const std::string& expected_id,
                                                       const core::replication::DouyinHosts& hosts);

}  // namespace qv::browsing::douyin_acquisition
