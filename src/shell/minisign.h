// Verification of minisign signatures (libsodium Ed25519), for release packages.
//
// A public-key file is two lines: an untrusted comment and the Base64 of "Ed" + 8-byte key id +
// 32-byte key. A signature file is four lines: an untrusted comment, the Base64 of the
// algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 hash is) + key id + 64-byte
// signature, "trusted comment: <text>", and the Base64 of the global signature over the
// signature bytes followed by the trusted comment text. A file verifies only when the key ids
// match, the signature over the file holds and the global signature holds.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { kLegacy, kPrehashed };

struct Signature {
  Algorithm algorithm = Algorithm::kPrehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file; "公钥格式无效" for anything else.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file; "签名格式无效" for anything else.
Result<Signature> parse_signature(std::string_view file_text);

// The same from the Base64 of the whole file (the form of settings and release feeds).
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Verifies `message` (a whole file's bytes). Failures: "签名密钥与公钥不符" when the key ids
// differ, "签名校验失败" when either signature does not hold.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);
// The same for a file on disk; a prehashed signature is checked while the file streams through
// the hash, a legacy one reads the file whole.
Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& path);

}  // namespace qv::shell::minisign
