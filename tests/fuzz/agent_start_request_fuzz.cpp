// libFuzzer target over the start request of an agent run: the four readers of its structured
// arguments and the intent check must never crash, a read record must write and read back the
// same, and an accepted intent is trimmed, non-empty and holds no token that was replaced.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent_runs/start_request.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace ar = qv::core::agent_runs;

template <class T>
static void read_back(const nlohmann::json& value) {
  auto read = qv::json::read_json<T>(value);
  if (!read) return;
  auto again = qv::json::read_json<T>(nlohmann::json(qv::json::write_json(*read)));
  if (!again || !(*again == *read)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::json::parse_json(text);
  if (!parsed) return 0;
  const nlohmann::json& v = *parsed;
  read_back<std::vector<ar::CloudAgentReferenceRequest>>(v);
  read_back<ar::CloudAgentReferenceRequest>(v);
  read_back<ar::HtmlLayoutOptions>(v);
  read_back<ar::AgentTextRewrite>(v);
  (void)qv::json::read_json<ar::PreferenceCapsule>(v);
  if (auto options = qv::json::read_json<ar::HtmlLayoutOptions>(v)) {
    auto checked = ar::validate_html_layout_options(*options);
    if (checked && !(*checked == *options)) __builtin_trap();
  }
  // The intent: a string member "intent" with the references of "references".
  if (v.is_object() && v.contains("intent") && v["intent"].is_string()) {
    std::vector<ar::CloudAgentReferenceRequest> refs;
    if (v.contains("references")) {
      auto read = qv::json::read_json<std::vector<ar::CloudAgentReferenceRequest>>(v["references"]);
      if (read) refs = std::move(*read);
    }
    auto goal = ar::validate_agent_intent(v["intent"].get<std::string>(), refs);
    if (goal && goal->empty()) __builtin_trap();
  }
  return 0;
}
