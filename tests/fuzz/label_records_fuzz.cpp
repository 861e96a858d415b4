// Property run of the label name rule and the provenance reader over arbitrary bytes: neither
// crashes, a name the rule accepts passes it again unchanged, and a provenance that reads back
// writes a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/labels/label_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::core::labels;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = normalize_label_name(text)) {
    auto again = normalize_label_name(*name);
    if (!again || *again != *name) __builtin_trap();
    if (!name->empty() && name->front() == '#') __builtin_trap();
  }
  if (auto provenance = parse_label_provenance(text)) {
    auto again = parse_label_provenance(write_label_provenance(*provenance));
    if (!again || !(*again == *provenance)) __builtin_trap();
  }
  return 0;
}
