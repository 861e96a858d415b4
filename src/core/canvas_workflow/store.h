// The stored workflow document of a project and its revision. Saving is guarded by the revision
// the page last read, so two windows editing one project cannot overwrite each other unnoticed.
// Neither operation touches the canvas.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::canvas_workflow {

struct StoredWorkflow {
  std::int64_t revision = 0;
  nlohmann::json document;  // members in ascending key order, as stored
  static constexpr auto json_record =
      json::record({.name = "StoredWorkflow"}, json::field("revision", &StoredWorkflow::revision),
                   json::field("document", &StoredWorkflow::document));
};

// The stored document, or revision 0 and the default document when the project has none (the
// project itself is not looked up). One statement under the lock. A stored text that does not
// parse is "json: <parser message>".
Result<StoredWorkflow> get_canvas_workflow(db::Database& db, std::string_view project_id);

// Validates the document (before the lock), then in one transaction: the revision test against
// `revision` ("工作流已被其他窗口修改，请重新打开项目"), membership of every referenced id that
// names a library asset (whole seconds, an existing membership untouched), and the canonical
// text stored under revision + 1, which is returned.
Result<std::int64_t> save_canvas_workflow(db::Database& db, std::string_view project_id,
                                          std::int64_t revision, const nlohmann::json& document);

}  // namespace qv::core::canvas_workflow
