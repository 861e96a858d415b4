// Receipts of generation attempts (`generation_diagnostics`): the request as the page sent it,
// how far the generation command got, the references it resolved and how the attempt ended. For
// diagnosis only: no receipt is ever run again. Each operation takes the database lock for its
// one statement. Times are milliseconds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/task_queue.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

// Opens an attempt ("received", phase "ipc") for a request object whose "jobId" is a string that
// is not blank (kept untrimmed); its "turnKey" is kept when it is a string. Returns the new
// attempt id (a ULID). Other "生成诊断缺少会话 ID" without a usable job id.
Result<std::string> record_generation_diagnostic(db::Database& db, const nlohmann::json& request);

// Moves an open attempt of that job to "running" in `phase`. With references, stores for each
// path whether it exists and its extension; without, keeps what was stored. Other
// "生成诊断记录不存在、已结束或会话 ID 不匹配" unless exactly one open attempt matched.
Result<void> advance_generation_diagnostic_phase(
    db::Database& db, std::string_view attempt_id, std::string_view job_id, std::string_view phase,
    const std::optional<std::vector<std::string>>& references);
// The same without references, on a connection the caller holds (inside its transaction).
Result<void> advance_generation_diagnostic_phase(db::DbConn& conn, std::string_view attempt_id,
                                                 std::string_view job_id, std::string_view phase);

// Closes an open attempt of that job: "failed" with an error text (an empty one too), "done"
// without. An unknown, foreign or closed attempt is left alone without an error.
Result<void> finish_generation_diagnostic_row(db::Database& db, std::string_view attempt_id,
                                              std::string_view job_id,
                                              const std::optional<std::string>& error);
Result<void> finish_generation_diagnostic_row(db::DbConn& conn, std::string_view attempt_id,
                                              std::string_view job_id,
                                              const std::optional<std::string>& error);

// The stored references of one path: {"exists","extension","path"}.
nlohmann::json resolved_reference(const std::string& path);

struct GenerationDiagnosticAttempt {
  std::string attempt_id;
  std::string job_id;
  std::optional<std::string> turn_key;
  nlohmann::json request;
  // null when none were stored.
  nlohmann::json resolved_references;
  std::string phase;
  std::string status;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  using R = GenerationDiagnosticAttempt;
  static constexpr auto json_record = json::record(
      {.name = "GenerationDiagnosticAttempt"}, json::field("attemptId", &R::attempt_id),
      json::field("jobId", &R::job_id), json::field("turnKey", &R::turn_key),
      json::field("request", &R::request),
      json::field("resolvedReferences", &R::resolved_references), json::field("phase", &R::phase),
      json::field("status", &R::status), json::field("error", &R::error),
      json::field("createdAt", &R::created_at), json::field("updatedAt", &R::updated_at));
};

struct GenerationDiagnostics {
  std::uint8_t schema_version = 1;
  std::string job_id;
  std::vector<GenerationDiagnosticAttempt> attempts;
  std::optional<TaskRow> task;

  using R = GenerationDiagnostics;
  static constexpr auto json_record = json::record(
      {.name = "GenerationDiagnostics"}, json::field("schemaVersion", &R::schema_version),
      json::field("jobId", &R::job_id), json::field("attempts", &R::attempts),
      json::field("task", &R::task));
};

// The attempts of a job in the order they were opened, and its task row, read under two separate
// holds of the lock. A stored text that is not JSON fails it with the JSON error.
Result<GenerationDiagnostics> generation_diagnostics(db::Database& db, std::string_view job_id);

}  // namespace qv::core::generation
