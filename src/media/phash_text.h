// The text form of perceptual hashes and the two tests run on it: whether a hash carries
// enough information to be matched, and how far apart two hashes are.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::media {

// Two informative hashes are near-duplicates when they differ in at most this many bits.
inline constexpr int DEDUP_HAMMING_MAX = 8;
// A hash needs at least this many one-bits to be informative.
inline constexpr int kPhashMinOneBits = 12;

// Parses a hash text: non-empty, hexadecimal digits of either case, value within 64 bits
// (leading zeros allowed). Nothing for anything else.
std::optional<std::uint64_t> parse_phash(std::string_view text);

// True when the text parses and has at least 12 one-bits.
bool phash_is_informative(std::string_view text);

// The number of differing bits (0 to 64), or nothing when either text does not parse.
std::optional<int> phash_hamming_distance(std::string_view a, std::string_view b);

}  // namespace qv::media
