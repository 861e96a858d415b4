// Tasks of the Dreamina vendor that no local job or generation record knows ("orphans"): the
// records found in the CLI's task listing, the submit ids the library knows, and the filter
// between them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

struct DreaminaOrphan {
  std::string submit_id;
  std::string prompt;
  std::string gen_task_type;
  std::string gen_status;

  friend bool operator==(const DreaminaOrphan&, const DreaminaOrphan&) = default;

  static constexpr auto json_record =
      json::record({.name = "DreaminaOrphan"}, json::field("submit_id", &DreaminaOrphan::submit_id),
                   json::field("prompt", &DreaminaOrphan::prompt),
                   json::field("gen_task_type", &DreaminaOrphan::gen_task_type),
                   json::field("gen_status", &DreaminaOrphan::gen_status));
};

// The task records anywhere in a listing: an object whose "submit_id" and "gen_status" are
// strings is one (its "prompt" and "gen_task_type" when they are strings, empty otherwise) and
// is not looked into; arrays are walked in order, other objects member by member in ascending
// order of their keys. Records come in the order the walk meets them, repeats included.
std::vector<DreaminaOrphan> collect_task_records(const nlohmann::json& listing);

// The submit ids of every generation job (of any status) and of every generation record, read
// under one hold of the database lock. Unreadable payloads and values are skipped; a failure
// while stepping through one statement's rows keeps what was read so far. Fails (Db) only when
// a statement cannot be prepared or started.
Result<std::unordered_set<std::string>> known_submit_ids(db::Database& db);

// The records of image tasks ("image" in the task type) that succeeded or are still querying
// and whose submit id is not known, in order.
std::vector<DreaminaOrphan> filter_orphans(const std::vector<DreaminaOrphan>& records,
                                           const std::unordered_set<std::string>& known);

}  // namespace qv::core::generation
