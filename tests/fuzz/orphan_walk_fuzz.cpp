// libFuzzer target for the walk of the Dreamina CLI's task listing: any JSON, however nested,
// gives task records or none, never a crash, and every record the filter keeps is an image task
// that succeeded or is still querying.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/generation/dreamina_orphans.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto listing = qv::json::parse_json(text);
  if (!listing) return 0;
  const auto records = qv::core::generation::collect_task_records(*listing);
  for (const auto& r : qv::core::generation::filter_orphans(records, {"known"})) {
    if (r.gen_task_type.find("image") == std::string::npos || r.submit_id == "known" ||
        (r.gen_status != "success" && r.gen_status != "querying")) {
      __builtin_trap();
    }
  }
  return 0;
}
