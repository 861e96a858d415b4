// libFuzzer target for the local video job record reader, the queue-entry match and the
// progress socket's message handler: any text must read or be refused, never crash; a record
// that reads writes back to a text that reads to the same record; a reading that a message
// sets is always a sound one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/comfy/job_record.h"
#include "core/comfy/progress.h"
#include "support/json_parse.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace comfy = qv::core::comfy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = qv::json::parse_json(text)) {
    (void)comfy::read_comfy_request_id(*value, "0f8f1a2e-0000-4000-8000-00000000abcd");
  }
  std::optional<comfy::ComfyProgress> reading;
  comfy::apply_comfy_message(text, reading);
  if (reading &&
      (reading->label.empty() || reading->value.has_value() != reading->max.has_value() ||
       (reading->value && !(*reading->value >= 0 && *reading->value <= *reading->max)))) {
    __builtin_trap();
  }
  auto record = comfy::read_comfy_job_record(text);
  if (!record) return 0;
  auto written = qv::json::write_pretty(qv::json::write_json(*record));
  if (!written) return 0;  // text that is not UTF-8 inside a value that reads
  auto again = comfy::read_comfy_job_record(*written);
  if (!again) __builtin_trap();
  // NaN never compares equal; everything else must survive the round trip.
  if (record->input.seconds == record->input.seconds &&
      record->input.resolution == record->input.resolution && !(*again == *record)) {
    __builtin_trap();
  }
  return 0;
}
