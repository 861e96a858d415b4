/*
 * Hashes bytes with libsodium and spells the digest out as text.
 */
#include "common/digest.h"

#include <sodium.h>

namespace qv::test {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) {
    // High half first: 0xa5 gives 'a', then '5'.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace qv::test
