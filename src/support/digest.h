// SHA-256 digests and lower-case hexadecimal, the form every stored digest and derived name uses.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::digest {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::digest
