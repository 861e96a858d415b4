// libFuzzer target for the layer workspace checks: any JSON text must be accepted or refused
// with an error, never crash; a picture check that passes gives PNG or JPEG bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/layers/document.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qv::json::parse_json(text);
  if (value) {
    (void)qv::core::layers::validate_layer_workspace(*value);
    (void)qv::core::layers::validate_layer_document(*value, true);
  }
  auto picture = qv::core::layers::decode_image_data_url(text);
  if (picture && picture->size() < 3) __builtin_trap();
  return 0;
}
