#include "support/ids.h"

#include <sodium.h>

#include <cstdlib>

#include "support/clock.h"

namespace qv::ids {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Value of a Crockford digit (either case), or -1. The ambiguous letters I, L, O and U are
// not digits of the canonical alphabet and are refused rather than read as 1 or 0.
int crockford_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kCrockford[i] == c) return i;
  }
  return -1;
}

void fill_random(void* buf, std::size_t len) {
  // sodium_init is idempotent and thread-safe; it only fails when no entropy source exists,
  // and then no id can be made safely.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  randombytes_buf(buf, len);
}

std::uint64_t now_ms(const Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or the 36-character form with hyphens at 8, 13, 18 and 23.
std::optional<Uuid> parse_hex(std::string_view s, bool hyphenated) {
  Uuid out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return out;
}

}  // namespace

std::string new_ulid(const Clock& clock) { return new_ulid_at(now_ms(clock)); }

std::string new_ulid() { return new_ulid(real_clock()); }

std::string new_ulid_at(std::uint64_t unix_ms) {
  if (unix_ms > kUlidMaxTimeMs) unix_ms = kUlidMaxTimeMs;
  std::uint8_t random[10];
  fill_random(random, sizeof random);

  std::string out(kUlidLength, '0');
  // Time: 48 bits in 10 characters (the top two bits of the first one are zero).
  for (int i = 9; i >= 0; --i) {
    out[i] = kCrockford[unix_ms & 31];
    unix_ms >>= 5;
  }
  // Randomness: 80 bits in 16 characters, most significant first.
  std::size_t bit = 0;
  for (std::size_t i = 10; i < kUlidLength; ++i, bit += 5) {
    int v = 0;
    for (int b = 0; b < 5; ++b) {
      const std::size_t k = bit + b;
      v = (v << 1) | ((random[k / 8] >> (7 - k % 8)) & 1);
    }
    out[i] = kCrockford[v];
  }
  return out;
}

bool is_ulid(std::string_view text) {
  if (text.size() != kUlidLength || text[0] > '7') return false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return false;
    if (crockford_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::uint64_t> ulid_time_ms(std::string_view text) {
  if (text.size() != kUlidLength) return std::nullopt;
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < kUlidLength; ++i) {
    const int v = crockford_value(text[i]);
    if (v < 0) return std::nullopt;
    if (i == 0 && v > 7) return std::nullopt;
    if (i < 10) ms = (ms << 5) | static_cast<std::uint64_t>(v);
  }
  return ms;
}

Uuid new_uuid_v4_bytes() {
  Uuid u;
  fill_random(u.data(), u.size());
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string new_uuid_v4() { return format_uuid(new_uuid_v4_bytes()); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_hex(text, false);
    case 36:
      return parse_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hex(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return parse_hex(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 15]);
  }
  return out;
}

}  // namespace qv::ids
