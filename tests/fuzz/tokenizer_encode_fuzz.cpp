// libFuzzer target for encoding: a real SentencePiece export (precompiled charsmap, Metaspace,
// Unigram) encodes any bytes to ids of its vocabulary, never crashing on invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "support/tokenizer/tokenizer.h"

namespace {

const qv::tokenizer::Tokenizer& tokenizer() {
  static const qv::tokenizer::Tokenizer tok = [] {
    std::ifstream in(QV_TOKENIZER_FIXTURE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto t = qv::tokenizer::Tokenizer::from_json(s.str());
    if (!t) __builtin_trap();
    return *t;
  }();
  return tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& tok = tokenizer();
  auto ids = tok.encode(std::string_view(reinterpret_cast<const char*>(data), size), true);
  if (!ids) __builtin_trap();
  for (auto id : *ids) {
    if (id >= tok.vocab_size()) __builtin_trap();
  }
  return 0;
}
