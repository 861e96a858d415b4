/*
 * Parses minisign public keys and signatures and checks messages or files against them with
 * libsodium. The decode functions strip an outer Base64 layer and pass the text to the parsers,
 * which fix the sizes before copying into the arrays. Verification has two stages: check_envelope
 * compares key ids and checks the signature over the trusted comment, then check_message checks
 * the one over the file or its hash. The envelope comes first, as it also makes sure that
 * libsodium is initialised.
 */
#include "shell/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::shell::minisign {

namespace {

// This prefix has no space at its end while the next one does, so a line "trusted comment:" with
// nothing after the colon is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // Initialised once, on first use. sodium_init returns 1 when the library was already set up, so
  // 0 and 1 both count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for the decoded bytes, rounded up: 56 characters get 56 / 4 * 3 + 3 = 45 bytes for the 42
  // of a public key.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks within the text are skipped. Because `end` is passed, the decoder can stop at a
  // foreign character and still report success, so the end position is compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's lines without their endings; a final line ending adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // An unterminated last line ends the loop here; npos + 1 wraps to 0, so going on would remove
    // nothing and repeat the line for ever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies N bytes whatever the length of `bytes`, so callers check the decoded size first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

AppError bad_key() { return AppError::other("公钥格式无效"); }
AppError bad_signature() { return AppError::other("签名格式无效"); }
AppError mismatch() { return AppError::other("签名校验失败"); }

// Everything but the signature over the file itself.
Result<void> check_envelope(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return fail(AppError::other("加密库无法初始化"));
  if (sodium_memcmp(key.key_id.data(), sig.key_id.data(), key.key_id.size()) != 0) {
    return fail(AppError::other("签名密钥与公钥不符"));
  }
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix,
  // which ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail(mismatch());
  }
  return {};
}

Result<void> check_message(const PublicKey& key, const Signature& sig, const unsigned char* msg,
                           std::size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0) {
    return fail(mismatch());
  }
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // A blank line after the key counts as a third line and is refused; a single final line ending
  // is not.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(bad_key());
  auto bytes = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return fail(bad_key());
  PublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(bad_signature());
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 2 + 8 + 64 = 74 bytes for the first block; the global signature is a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail(bad_signature());
  Signature out;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "Ed") {
    out.algorithm = Algorithm::kLegacy;
  } else if (alg == "ED") {
    out.algorithm = Algorithm::kPrehashed;
  } else {
    return fail(bad_signature());
  }
  copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_to(out.global_signature, *global);
  return out;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail(bad_key());
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail(bad_signature());
  return parse_signature(*text);
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  QV_TRY(check_envelope(key, signature));
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.algorithm == Algorithm::kLegacy) {
    return check_message(key, signature, bytes, message.size());
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The unkeyed hash at its full 64 bytes; the signature covers these bytes instead of the
  // message.
  crypto_generichash(hash, sizeof(hash), bytes, message.size(), nullptr, 0);
  return check_message(key, signature, hash, sizeof(hash));
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& path) {
  // Ed25519 over the file itself needs the message in one buffer, so this form cannot be streamed.
  if (signature.algorithm == Algorithm::kLegacy) {
    auto bytes = QV_TRY(files::read_file_bytes(path));
    return verify(key, signature, bytes);
  }
  // Checked before the file is opened, so a wrong key costs no read of a large package.
  QV_TRY(check_envelope(key, signature));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  // A read of 0 bytes ends the loop. Hashing in pieces of up to 64 KiB gives the same digest as
  // the one-shot call in verify.
  while (const std::size_t n = QV_TRY(files::read_up_to(fd.get(), buffer.data(), buffer.size()))) {
    crypto_generichash_update(&state, buffer.data(), n);
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof(hash));
  return check_message(key, signature, hash, sizeof(hash));
}

}  // namespace qv::shell::minisign
