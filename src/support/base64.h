// Standard base64 (RFC 4648 alphabet with "=" padding), as data URLs carry it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::b64 {

// The padded standard form of `bytes`.
std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only the 64 alphabet characters, "=" padding to a multiple of four and the
// unused bits of the last character zero. White space, URL-safe characters and missing
// padding are faults. On failure the text says what is wrong and where ("Invalid symbol 10,
// offset 76.", "Invalid padding", "Invalid input length: 7", "Invalid last symbol 66, offset 3.").
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace qv::b64
