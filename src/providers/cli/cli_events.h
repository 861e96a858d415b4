// How a CLI's setup (health, login, install) reports to the pages.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qv::providers::cli {

// Sends an event to the pages; a failed send is the sender's own business.
using CliEventEmitter = std::function<void(std::string_view event, nlohmann::json payload)>;

}  // namespace qv::providers::cli
