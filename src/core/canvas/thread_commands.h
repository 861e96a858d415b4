// Creative threads: creation under the caller's stable id, archiving and restoring, and the plain
// read that generation uses to check the thread a job names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// Ids and title checked before the lock; touches the canvas first. The same id with the same
// project, trimmed title and origin is a replay that returns the stored thread unchanged (an
// archived one stays archived); other content is refused.
Result<CreativeThread> create_creative_thread(db::Database& db, const NewCreativeThread& thread,
                                              std::int64_t now);

// True when the thread changed state now; an unknown id or a thread already in that state gives
// false and touches nothing.
Result<bool> archive_creative_thread(db::Database& db, std::string_view thread_id,
                                     std::int64_t now);
Result<bool> restore_creative_thread(db::Database& db, std::string_view thread_id,
                                     std::int64_t now);

// One thread, archived or not, or nothing. Takes the lock for one statement.
Result<std::optional<CreativeThread>> get_creative_thread(db::Database& db,
                                                          std::string_view thread_id);

}  // namespace qv::core::canvas
