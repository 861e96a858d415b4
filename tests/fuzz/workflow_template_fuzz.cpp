// libFuzzer target for the workflow template validator: any JSON text must get a verdict without
// a crash or a hang, and the stored form of the document (compact, keys sorted) must get the
// same verdict.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/workflow_templates/template_document.h"
#include "support/json_parse.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wt = qv::core::workflow_templates;
  auto document = qv::json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const bool first = wt::validate_workflow_template(*document).has_value();
  auto text = qv::json::write_compact(*document);
  if (!text) {
    if (first) __builtin_trap();  // a document that cannot be stored must not pass
    return 0;
  }
  auto stored = qv::json::parse_json(*text);
  if (!stored) __builtin_trap();
  if (wt::validate_workflow_template(*stored).has_value() != first) __builtin_trap();
  return 0;
}
