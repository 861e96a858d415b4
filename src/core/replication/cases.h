// Replication cases: the user's unit of work (one reference video, its analysis, rewrite and
// workflow), stored as records of kind "case", and the case list that gathers every record of a
// project into cases, making up cases for records that belong to none.
#pragma once

#include <nlohmann/json.hpp>

#include "core/replication/store.h"

namespace qv::core::replication {

// load_record_for_project, then the kind must be "case" ("不是复刻任务").
Result<nlohmann::json> load_replication_case(const std::filesystem::path& root, std::string_view id,
                                             std::string_view project_id);

// Checks `data` and writes the case under the write lock; the whole case as written.
Result<nlohmann::json> save_replication_case(const RecordStore& store, std::string_view project_id,
                                             const nlohmann::json& data);

// The `frameReference` of the data: null when absent or null, else {assetId, name, time} checked.
Result<nlohmann::json> parse_frame_reference(const nlohmann::json& data);

// Every case of the project, stored or made up, newest first, with its reference, media path,
// latest acquisition and latest analyze and rewrite jobs.
Result<nlohmann::json> list_replication_cases(const std::filesystem::path& root,
                                              const ReplicationShared& shared,
                                              std::string_view project_id);

// Sorts records by their `createdAt` text, stable; descending when `newest_first`.
void sort_by_created_at(std::vector<nlohmann::json>& records, bool newest_first);

// Every loadable record of the project in the folder listing's order.
Result<std::vector<nlohmann::json>> load_project_records(const std::filesystem::path& root,
                                                         std::string_view project_id);

}  // namespace qv::core::replication
