// Reading rows of `task_queue`, the table in which generation jobs persist (one row per job,
// the job's JSON in `payload`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

// The columns every read of `task_queue` selects, in `TaskRow` order.
inline constexpr std::string_view kTaskColumns =
    "id, kind, payload, status, attempts, max_attempts, error,\n"
    "created_at, started_at, finished_at, provider";

// The states a row is written in. Rows of other releases may hold another text, which is kept
// as it is read.
enum class RowStatus { kQueued, kRunning, kDone, kFailed, kCancelled };
constexpr auto json_enum_texts(RowStatus) {
  return std::array<std::string_view, 5>{"queued", "running", "done", "failed", "cancelled"};
}
constexpr std::string_view enum_label(RowStatus) { return "row status"; }

// One row as read. `project_id`, `thread_id` and `creative_launch_id` are not carried.
struct TaskRow {
  std::string id;
  std::string kind;
  std::string payload;
  // The stored text; `known_status` reads it.
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> provider;

  // Nothing for a text outside RowStatus.
  std::optional<RowStatus> known_status() const { return json::enum_from_text<RowStatus>(status); }

  friend bool operator==(const TaskRow&, const TaskRow&) = default;

  using R = TaskRow;
  static constexpr auto json_record = json::record(
      {.name = "TaskRow"}, json::field("id", &R::id), json::field("kind", &R::kind),
      json::field("payload", &R::payload), json::field("status", &R::status),
      json::field("attempts", &R::attempts), json::field("max_attempts", &R::max_attempts),
      json::field("error", &R::error), json::field("created_at", &R::created_at),
      json::field("started_at", &R::started_at), json::field("finished_at", &R::finished_at),
      json::field("provider", &R::provider));
};

// Maps the current row, the eleven columns of kTaskColumns by position. NULL in a required
// column or a value of another storage class is a Db error.
Result<TaskRow> map_task_row(const db::Statement& row);

// The row with that id, nothing when there is none. Takes the database lock for its one query.
Result<std::optional<TaskRow>> get_task(db::Database& db, std::string_view id);

}  // namespace qv::core::generation
