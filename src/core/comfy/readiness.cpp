/*
 * Judges a node catalogue against the workflow by building a sample graph and looking up every
 * class it names, then searching the catalogue's choice lists for each model file.
 */
#include "core/comfy/readiness.h"

#include <string>

#include "core/comfy/history.h"
#include "core/comfy/workflow.h"

namespace qv::core::comfy {
namespace {

using nlohmann::json;

// Walks node class, "input", "required" and input name; the first element found there must be the
// array of selectable file names. A step missing at any depth means the file is not offered.
bool offers(const json& catalogue, const ModelFile& file) {
  const json* v = json_member(catalogue, file.node_class);
  for (std::string_view key :
       {std::string_view("input"), std::string_view("required"), file.input_name}) {
    if (!v) return false;
    v = json_member(*v, key);
  }
  if (!v || !v->is_array() || v->empty() || !v->front().is_array()) return false;
  for (const auto& name : v->front()) {
    if (name.is_string() && name.get_ref<const std::string&>() == file.file_name) return true;
  }
  return false;
}

}  // namespace

Result<void> check_h3_catalogue(const json& catalogue) {
  // The sample build names every node class the workflow uses.
  Input sample{.seconds = 8, .ratio = "9:16", .resolution = 0.8};
  // A fixed ratio needs no first-frame size, and leaving out the last frame loses no class: it
  // would only add a second LoadImage.
  const auto graph = QV_TRY(build_h3_workflow(sample, "", std::nullopt, 0, "check", std::nullopt));
  for (const auto& [id, node] : graph.items()) {
    const json* entry = json_member(catalogue, node["class_type"].get_ref<const std::string&>());
    if (!entry || !entry->is_object()) return fail(other_error(kWorkflowUnsupportedText));
  }
  for (const auto& file : kModelFiles) {
    if (!offers(catalogue, file)) {
      return fail(other_error("缺少" + std::string(file.label) + "，需要下载完整的 H3 模型包"));
    }
  }
  return {};
}

std::string comfy_ready_text() {
  return "已连接 · " + std::string(kWorkflowId) + " 所需节点与模型可用";
}

}  // namespace qv::core::comfy
