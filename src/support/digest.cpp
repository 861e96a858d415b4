#include "support/digest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "support/unique_fd.h"

namespace qv::digest {

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return hex_lower(digest);
}

static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
  return hex_lower(digest);
}

Result<std::optional<std::string>> sha256_file_hex(const std::filesystem::path& path,
                                                   std::size_t piece_bytes,
                                                   const std::function<bool()>& stopped) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  Sha256 sha;
  std::vector<char> piece(piece_bytes == 0 ? 1 : piece_bytes);
  for (;;) {
    std::size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = ::read(fd.get(), piece.data() + filled, piece.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(AppError::io_errno(errno));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    sha.update(std::string_view(piece.data(), filled));
    if (stopped && stopped()) return std::optional<std::string>();
    if (filled < piece.size()) break;
  }
  return std::optional<std::string>(sha.finish_hex());
}

}  // namespace qv::digest
