// libFuzzer target for the drag notices: any address gives a notice or none, and a notice that
// passes has a 32-digit id and, when it starts a drag, two allowed addresses.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "browsing/source_browser/source_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::browsing::source_browser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_drag_notice_address(text, "01jfa6m2c3x4y5z6a7b8c9d0e1");
  if (parsed) {
    if (parsed->notice.id.size() != 32) __builtin_trap();
    if (parsed->start && (!parsed->notice.image_url || !parsed->notice.page_url ||
                          !classify_source_url(*parsed->notice.image_url).url)) {
      __builtin_trap();
    }
    (void)drag_event_payload(*parsed).dump();
  }
  (void)classify_source_url(text);
  return 0;
}
