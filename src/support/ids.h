// Record identifiers: ULIDs (time-ordered, for library records and temporary names) and
// random UUIDs (version 4, for calls, keys and tokens). All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {
class Clock;
}

namespace qv::ids {

// ---- ULID ---------------------------------------------------------------------------------
// 26 characters of Crockford's base 32 "0123456789ABCDEFGHJKMNPQRSTVWXYZ", upper case: the
// first 10 encode the creation time in milliseconds since the Unix epoch (48 bits), the other
// 16 carry 80 random bits. Texts of ids made in later milliseconds sort after earlier ones.

inline constexpr std::size_t kUlidLength = 26;
inline constexpr std::uint64_t kUlidMaxTimeMs = (std::uint64_t{1} << 48) - 1;

// A new ULID for the time `clock` reads now.
std::string new_ulid(const Clock& clock);
// A new ULID for the time real_clock() reads now, for names that nothing stores.
std::string new_ulid();
// A new ULID for the given time; `unix_ms` above kUlidMaxTimeMs is clamped to it.
std::string new_ulid_at(std::uint64_t unix_ms);
// True for a ULID in its canonical form: 26 upper-case Crockford digits whose value fits
// 128 bits (first character 0-7).
bool is_ulid(std::string_view text);
// The millisecond time of a ULID. Decoding accepts either letter case, as the ULID format
// allows; anything else that `is_ulid` would refuse gives nothing.
std::optional<std::uint64_t> ulid_time_ms(std::string_view text);

// ---- UUID ---------------------------------------------------------------------------------

using Uuid = std::array<std::uint8_t, 16>;

// 16 random bytes with the version (4) and variant (RFC 4122) bits set.
Uuid new_uuid_v4_bytes();
// A new random UUID as 36 lower-case characters, 8-4-4-4-12 hyphenated.
std::string new_uuid_v4();
// Parses exactly one of the four textual forms, hex digits in either case:
//   32 hex digits; the hyphenated 36-character form; the hyphenated form in braces "{...}";
//   the hyphenated form after "urn:uuid:".
// Any other shape (wrong length, misplaced hyphens, bad digit, unmatched braces) gives nothing.
std::optional<Uuid> parse_uuid(std::string_view text);
// The hyphenated lower-case form.
std::string format_uuid(const Uuid& uuid);

}  // namespace qv::ids
