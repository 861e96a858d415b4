// libFuzzer target for the workflow document check: any JSON text must get a verdict without a
// crash or a hang, and the document's canonical re-serialisation (keys sorted at every depth)
// must get the same verdict and the same asset ids.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/canvas_workflow/validate.h"
#include "support/json_parse.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wf = qv::core::canvas_workflow;
  auto document = qv::json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto first = wf::check_workflow_document(*document);
  auto text = qv::json::write_compact(*document);
  if (!text) return 0;  // a value no text can hold is refused by the check as well
  auto sorted = qv::json::parse_json(*text);
  if (!sorted) __builtin_trap();  // the writer's text must read back
  const auto second = wf::check_workflow_document(*sorted);
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (first) {
    if (first->asset_ids != second->asset_ids || first->text != second->text) __builtin_trap();
  } else if (!(first.error() == second.error())) {
    __builtin_trap();
  }
  return 0;
}
