/*
 * Turns JSON from the page into new nodes, new threads and canvas views by handing it to
 * json::read_json, which yields the record or an error text.
 */
#include "core/canvas/inputs.h"

#include "support/json_read.h"

namespace qv::core::canvas {

std::expected<NewCanvasNode, std::string> deserialize_new_canvas_node(const nlohmann::json& v) {
  return json::read_json<NewCanvasNode>(v);
}

std::expected<NewCreativeThread, std::string> deserialize_new_creative_thread(
    const nlohmann::json& v) {
  return json::read_json<NewCreativeThread>(v);
}

std::expected<CanvasViewInput, std::string> deserialize_canvas_view_input(const nlohmann::json& v) {
  return json::read_json<CanvasViewInput>(v);
}

}  // namespace qv::core::canvas
