// libFuzzer target for the readers of stored generation records: the job payload, the visual
// profile capsule and the preference capsule. Any text must read or be refused, never crash; a
// text that reads writes back to a text that reads to the same record. The job's quick reader
// gives, whenever it gives anything, the job the full reader gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/generation/gen_job.h"
#include "core/visual_profile/capsule.h"
#include "core/visual_profile/preference_capsule.h"
#include "support/json_flat_read.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = qv::json::read_json_text<T>(text);
  if (!first) return;
  auto written = qv::json::write_json_text(*first);
  if (!written) return;  // only text that is not UTF-8 inside a value that reads as JSON
  auto second = qv::json::read_json_text<T>(*written);
  if (!second) __builtin_trap();
  auto again = qv::json::write_json_text(*second);
  if (!again || *again != *written) __builtin_trap();
}

void flat_agrees(std::string_view text) {
  using qv::core::generation::GenJob;
  auto flat = qv::json::read_flat_json_text<GenJob>(text);
  if (!flat) return;
  auto full = qv::json::read_json_text<GenJob>(text);
  if (!full) __builtin_trap();
  if (qv::json::write_json_text(*flat) != qv::json::write_json_text(*full)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<qv::core::generation::GenJob>(text);
  flat_agrees(text);
  round_trip<qv::core::visual_profile::VisualProfileCapsule>(text);
  round_trip<qv::core::visual_profile::PreferenceCapsule>(text);
  // The job list and the scan read payloads through this entry point.
  (void)qv::core::generation::parse_gen_job_json(text);
  return 0;
}
