/*
 * Reads hash text digit by digit into a 64-bit number. The informative test and the distance both
 * go through that parser, so text it refuses gives false or nothing.
 */
#include "media/phash_text.h"

#include <bit>

namespace qv::media {

std::optional<std::uint64_t> parse_phash(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v >> 60) return std::nullopt;  // one more digit would overflow 64 bits
    v = (v << 4) | d;
  }
  return v;
}

bool phash_is_informative(std::string_view text) {
  auto v = parse_phash(text);
  return v && std::popcount(*v) >= kPhashMinOneBits;
}

std::optional<int> phash_hamming_distance(std::string_view a, std::string_view b) {
  auto x = parse_phash(a);
  if (!x) return std::nullopt;
  auto y = parse_phash(b);
  if (!y) return std::nullopt;
  // XOR leaves a one-bit wherever the hashes differ: f0 against 3c gives cc, a distance of 4.
  return std::popcount(*x ^ *y);
}

}  // namespace qv::media
