// The background side-record export: one pass every few seconds for as long as the program runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "db/database.h"
#include "support/runtime.h"

namespace qv::core::file_workspace {

// Runs an export pass without an id list on the blocking pool of `rt`, logs a warning when it
// fails, waits 3 seconds after it finished and starts again; never returns. Spawn it once at
// start-up on `rt`.
boost::asio::awaitable<void> retry_creative_exports(Runtime& rt, std::shared_ptr<db::Database> db,
                                                    std::filesystem::path records_dir);

}  // namespace qv::core::file_workspace
