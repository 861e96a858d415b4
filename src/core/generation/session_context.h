// The small lookups a generation turn makes before it starts: what the session it continues
// produced last and on which providers, and the names of its reference files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

struct GenerationSessionContext {
  // Outputs of the session's newest turn that has any, video files left out, at most 10; empty
  // when that turn is a video turn.
  std::vector<std::string> last_outputs;
  // Providers of the session's oldest and newest generation records.
  std::optional<std::string> first_provider;
  std::optional<std::string> latest_provider;
  // The newest Codex thread recorded for the session.
  std::optional<std::string> codex_thread;

  friend bool operator==(const GenerationSessionContext&,
                         const GenerationSessionContext&) = default;
};

// Never fails: a failed read leaves its field empty. One pass over the generation records finds
// the session's records (there is no index on a record's session); the turns are then read by
// row. Takes the database lock itself, in separate spans, so the caller must not hold it.
// Blocking.
GenerationSessionContext find_codex_thread(db::Database& db, std::string_view session_id);

// The provider of the session's newest (or oldest) generation record; nothing on any failure.
std::optional<std::string> latest_session_provider(db::Database& db, std::string_view session_id,
                                                   bool newest_first);

// The name of the asset stored at `store_path`, nothing when no asset is; Db error on failure.
// Runs on the caller's held connection so a list of names reads under one hold.
Result<std::optional<std::string>> asset_name_by_store_path(db::DbConn& conn,
                                                            std::string_view store_path);

}  // namespace qv::core::generation
