/*
 * Builds the empty workflow document, writes a document as its canonical text and tells which run
 * statuses count as active.
 */
#include "core/canvas_workflow/document.h"

#include "support/json_write.h"

namespace qv::core::canvas_workflow {

nlohmann::json default_workflow_document() {
  return nlohmann::json{
      {"nodes", nlohmann::json::array()}, {"run", nullptr}, {"schema_version", 1}};
}

Result<std::string> workflow_document_text(const nlohmann::json& document) {
  // nlohmann::json keeps object members in ascending byte order of their keys.
  auto text = json::write_compact(document);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

// A value that is not a string, such as the null of a missing key, counts as not active.
bool is_active_run_status(const nlohmann::json& status) {
  return status.is_string() && (status == "running" || status == "waiting");
}

}  // namespace qv::core::canvas_workflow
