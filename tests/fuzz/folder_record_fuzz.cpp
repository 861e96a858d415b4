// libFuzzer target over the folder record reader (parse and validation): it must never crash,
// and a record it accepts must write a text that reads back to the same record and writes the
// same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/folder_classification/record_format.h"

namespace fc = qv::core::folder_classification;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = fc::parse_folder_record(text);
  if (!record) return 0;
  auto written = fc::write_folder_record_text(*record);
  if (!written) __builtin_trap();
  auto again = fc::parse_folder_record(*written);
  if (!again) __builtin_trap();
  auto rewritten = fc::write_folder_record_text(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  if (again->labels != record->labels || again->pictures.size() != record->pictures.size()) {
    __builtin_trap();
  }
  return 0;
}
