// The replication preferences: one document for the whole library (persona, rules, products) in
// `preferences.json` of the records folder, compact JSON with sorted keys.
#pragma once

#include <nlohmann/json.hpp>

#include "core/replication/store.h"

namespace qv::core::replication {

// The stored document unchanged; {"products": []} when there is no regular file.
Result<nlohmann::json> read_replication_preferences(const std::filesystem::path& root);

// Checks the whole document, then writes it via `preferences.tmp` under the write lock; the
// data as sent.
Result<nlohmann::json> save_replication_preferences(const RecordStore& store,
                                                    const nlohmann::json& data);

}  // namespace qv::core::replication
