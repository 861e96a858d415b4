// SHA-256 digests and lower-case hexadecimal, the form every stored digest and derived name uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::digest {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece (a download digested while its bytes arrive). Not thread-safe.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits; ends the state.
  std::string finish_hex();

 private:
  alignas(64) unsigned char state_[128];
};

// The one streaming file digest: SHA-256 of the file's content read `piece_bytes` at a time, as
// 64 lower-case hexadecimal digits. Io when the file cannot be opened or read. `stopped`, when
// set, is asked after each piece; true ends the reading and returns nothing.
Result<std::optional<std::string>> sha256_file_hex(const std::filesystem::path& path,
                                                   std::size_t piece_bytes,
                                                   const std::function<bool()>& stopped = {});

}  // namespace qv::digest
