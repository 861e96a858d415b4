/*
 * Standard padded base64 over libsodium. Encoding and decoding each make sure the library is
 * initialised, then hand it the whole input. When decoding is refused, the text is scanned a
 * second time only to word the error, so the success path pays nothing for it.
 */
#include "support/base64.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

namespace qv::b64 {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

void ensure_sodium() {
  // The function-local static runs sodium_init once, even with concurrent first calls; a negative
  // result ends the process.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why libsodium refused `text`: the first fault, found the way a reader walks the input.
std::string describe_fault(std::string_view text) {
  // Stays at the full size when there is no "=", which makes the padding count below zero.
  std::size_t data_end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      data_end = i;
      break;
    }
    if (symbol_value(c) < 0) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  for (std::size_t i = data_end; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=') {
      return symbol_value(c) < 0 ? fmt::format("Invalid symbol {}, offset {}.", c, i)
                                 : std::string("Invalid padding");
    }
  }
  // One symbol carries 6 bits, too few for a byte, so a remainder of 1 is a length fault whatever
  // the padding.
  const std::size_t padding = text.size() - data_end;
  // The length is counted in symbols, padding left out.
  if (text.size() % 4 != 0 || data_end % 4 == 1) {
    return fmt::format("Invalid input length: {}", data_end);
  }
  if (padding > 2 || (data_end % 4 == 0 && padding != 0) ||
      (data_end % 4 != 0 && padding != 4 - data_end % 4)) {
    return "Invalid padding";
  }
  // Symbols, length and padding are sound here, which leaves non-zero unused bits: in "QUJ=" the J
  // is 9 (001001), its low two bits are set, and the text reads "Invalid last symbol 74, offset
  // 2."
  if (data_end > 0) {
    const std::size_t last = data_end - 1;
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]),
                       last);
  }
  return "Invalid padding";
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  ensure_sodium();
  // Room for every full group plus one more for a partial tail: 7 characters give 6 bytes. The
  // real length is set after decoding.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                   nullptr, kVariant);
  if (rc != 0) return std::unexpected(describe_fault(text));
  out.resize(len);
  return out;
}

}  // namespace qv::b64
