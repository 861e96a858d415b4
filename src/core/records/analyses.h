// Writers shared by many subsystems: analyses, prompts and their links to assets, the
// conversation of a generation session, and automatic names. Each one on the database locks it
// for its one statement, so a caller must not hold the lock; the ones on a connection run inside
// the caller's transaction. Ids, kinds, roles and payloads are the caller's; times come from the
// database's clock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::records {

// One row of `analyses`.
struct AnalysisRecord {
  std::string id;
  std::string asset_id;
  std::string kind;
  std::string payload;
  std::optional<std::string> provider;
  // Set by the database on insert; whatever the writer puts here is ignored.
  std::optional<std::int64_t> created_at;

  friend bool operator==(const AnalysisRecord&, const AnalysisRecord&) = default;

  static constexpr auto json_record = json::record(
      {.name = "AnalysisRecord"}, json::field("id", &AnalysisRecord::id),
      json::field("asset_id", &AnalysisRecord::asset_id),
      json::field("kind", &AnalysisRecord::kind), json::field("payload", &AnalysisRecord::payload),
      json::field("provider", &AnalysisRecord::provider),
      json::field("created_at", &AnalysisRecord::created_at));
};

Result<void> insert_analysis(db::Database& db, const AnalysisRecord& analysis);
Result<void> insert_analysis(db::DbConn& conn, const AnalysisRecord& analysis);

// A new prompt; `created_at` = `updated_at` = now. An absent kind is stored as NULL.
Result<void> insert_prompt(db::Database& db, std::string_view id,
                           const std::optional<std::string>& title, std::string_view body,
                           const std::optional<std::string>& kind,
                           const std::optional<std::string>& source_model);

// Links (or re-links with a new role) a prompt to an asset.
Result<void> link_asset_prompt(db::Database& db, std::string_view asset_id,
                               std::string_view prompt_id, std::string_view role);

// Records (or moves) a generation session into a conversation; a known session keeps its
// first `created_at`.
Result<void> link_generation_conversation(db::Database& db, std::string_view session_id,
                                          std::string_view conversation_id);
Result<void> link_generation_conversation(db::DbConn& conn, std::string_view session_id,
                                          std::string_view conversation_id);

// The records one generation leaves for its new assets: the generation session's link to its
// conversation, when both are known, and one analysis each.
struct GenerationRecords {
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  std::vector<AnalysisRecord> analyses;
};

// Writes them inside the caller's transaction. An analysis that cannot be written is the call's
// error; the link is best effort, and why it failed comes back as the value.
Result<std::optional<AppError>> record_generation(db::DbConn& conn,
                                                  const GenerationRecords& records);

// Sets an automatic name unless the user named the asset. True when a row changed.
Result<bool> update_asset_name_if_auto(db::Database& db, std::string_view asset_id,
                                       std::string_view name);

// Deletes one analysis by id; an unknown id changes nothing.
Result<void> delete_analysis_blocking(db::Database& db, std::string_view analysis_id);

}  // namespace qv::core::records
