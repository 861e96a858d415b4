// The workflow template library: validated documents kept in `workflow_templates` under
// optimistic revisions (a writer states the revision it read; 0 when nothing is stored), listed
// newest first and exported as indented `.json` files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::workflow_templates {

inline constexpr std::size_t kMaxExportBytes = 32'000'000;

// Stores the document inside the caller's transaction on the locked connection: validation,
// the revision test ("模板已被修改，请重新打开模板库"), then the row under expected + 1, whose
// value the document's `revision` takes. `updated_at` is the clock's milliseconds.
Result<void> upsert_workflow_template(db::DbConn& conn, nlohmann::json& document,
                                      std::int64_t expected_revision);

// The document as stored. Its `revision` must equal `expected_revision` (else the format error).
Result<nlohmann::json> save_workflow_template(db::Database& db, nlohmann::json document,
                                              std::int64_t expected_revision);

// Every stored document, most recently saved first, equal times by id.
Result<std::vector<nlohmann::json>> list_workflow_templates(db::Database& db);

// "模板已被修改或移除，请刷新模板库" unless exactly that revision was removed.
Result<void> delete_workflow_template(db::Database& db, std::string_view id,
                                      std::int64_t expected_revision);

// Writes the stored template `id` or the given `document` (exactly one) as indented JSON to
// `path`, which must end with ".json" in any letter case. The file is replaced whole through a
// sibling temporary, so a failed write leaves an existing file as it was.
Result<void> export_workflow_template(db::Database& db, const std::optional<std::string>& id,
                                      const std::optional<nlohmann::json>& document,
                                      const std::string& path);

}  // namespace qv::core::workflow_templates
