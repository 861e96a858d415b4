#include "support/digest.h"

#include <fcntl.h>
#include <unistd.h>

// The one-call SHA-256 of OpenSSL 3 is deprecated in favour of EVP, whose context lives on the
// heap; this state sits in the caller's object instead. Both take the processor's SHA
// instructions, five times the speed of a portable implementation, which a move of a whole data
// folder (every file digested twice) waits for.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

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
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_lower(digest);
}

static_assert(sizeof(SHA256_CTX) <= 128);

Sha256::Sha256() { ::SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

void Sha256::update(std::string_view bytes) {
  ::SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256_Final(digest.data(), reinterpret_cast<SHA256_CTX*>(state_));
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
