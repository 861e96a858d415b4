/*
 * Reduces an ordered payload to emit_event's plain JSON: binary values are parsed from their text,
 * others converted, which sorts members by key.
 */
#include "lib/app_handle.h"

#include "support/json_write.h"

namespace qv::lib {

void AppHandle::emit_ordered_event(std::string_view event, const nlohmann::ordered_json& payload,
                                   std::string_view window) {
  if (payload.is_binary()) {
    emit_event(event, nlohmann::json::parse(json::raw_json_text(payload)), window);
    return;
  }
  emit_event(event, nlohmann::json(payload), window);
}

}  // namespace qv::lib
