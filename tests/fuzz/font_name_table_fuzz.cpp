// libFuzzer target for the OpenType "name" table reader: any bytes give a name or none, never a
// read outside the table.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fonts.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto name = qv::platform::postscript_name_from_table(std::span<const uint8_t>(data, size));
  if (name && !qv::text::is_valid_utf8(*name)) __builtin_trap();
  return 0;
}
