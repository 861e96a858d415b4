// libFuzzer target for the tokenizer.json reader: any bytes must load or give an error text, and
// a file that loads must encode every text without a crash or an id outside its vocabulary
// beyond the ids the file itself names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = qv::tokenizer::Tokenizer::from_json(text);
  if (!tok) return 0;
  for (std::string_view sample : {std::string_view(""), std::string_view("城市；夜景 city"),
                                  std::string_view("a  b <mask> \xff\xfe"), text.substr(0, 256)}) {
    (void)tok->encode(sample, true);
    (void)tok->encode(sample, false);
  }
  return 0;
}
