/*
 * Checks a downloaded package against its digest, unpacks it beside the current install and swaps
 * the new vendor folder in. Nothing on disk changes until the digest matches, and the current
 * install stays in place until the unpacked tree has the expected folder. From then on the
 * previous install waits under codex-cli.old until the new one is in place.
 */
#include "providers/codex/codex_tarball.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/archive_unpack.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::providers::codex {

namespace fs = std::filesystem;

namespace {

// The unpacker's failure as the installer reports it.
Result<void> unpack(const fs::path& tarball, const fs::path& into) {
  auto unpacked = platform::unpack_archive(tarball, into);
  if (unpacked) return {};
  const auto& e = unpacked.error();
  if (e.kind == platform::UnpackFailure::kOutward) {
    return fail(AppError::io(IoError::custom("tarball 含有越出解压目录的条目：" + e.text)));
  }
  return fail(AppError::io(IoError::custom(e.text.empty() ? "tar 读取失败" : e.text)));
}

// Best effort: a missing path is no error and other failures are dropped.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Reads in pieces through one heap buffer, so memory use does not grow with the package; a read of
// 0 bytes is the end of the file.
Result<std::string> sha512_base64_of_file(const fs::path& file) {
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(AppError::io_errno(errno));
  UniqueFd fd(raw);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  std::vector<unsigned char> piece(kDigestPieceBytes);
  for (;;) {
    const std::size_t n = QV_TRY(files::read_up_to(fd.get(), piece.data(), piece.size()));
    if (n == 0) break;
    crypto_hash_sha512_update(&state, piece.data(), n);
  }
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  return b64::encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

Result<void> verify_and_extract_codex_tarball(const fs::path& tarball, const fs::path& app_data,
                                              std::string_view integrity) {
  constexpr std::string_view kAlgorithm = "sha512-";
  if (!integrity.starts_with(kAlgorithm)) return fail(AppError::codex("integrity 算法不是 sha512"));
  const std::string actual = QV_TRY(sha512_base64_of_file(tarball));
  // The text after the 7-character prefix must match exactly, so "sha512-abc=" is compared as
  // "abc=".
  if (actual != integrity.substr(kAlgorithm.size())) {
    return fail(AppError::codex("sha512 校验失败，下载可能不完整，请重试"));
  }

  const fs::path installed = app_data / "codex-cli";
  const fs::path tmp = app_data / "codex-cli.tmp";
  const fs::path old = app_data / "codex-cli.old";
  // Leftovers of an earlier run must go first, because the rename to `old` refuses an existing
  // target.
  remove_quietly(tmp);
  remove_quietly(old);
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(AppError::io(ec));
  QV_TRY(unpack(tarball, tmp));

  const fs::path vendor = tmp / "package" / "vendor";
  // symlink_status makes a link called vendor fail the test; it must be a real folder.
  if (!fs::is_directory(fs::symlink_status(vendor, ec))) {
    return fail(AppError::codex("tarball 结构异常（缺 package/vendor）"));
  }
  const bool had_install = fs::exists(fs::symlink_status(installed, ec));
  if (had_install) QV_TRY(files::rename_no_replace(files::real_file_env(), installed, old));
  bool created = false;
  auto moved = [&]() -> Result<void> {
    // mkdir fails if something already stands at `installed`. `created` stays false then, so the
    // way back does not delete a folder this call did not make.
    if (::mkdir(installed.c_str(), 0755) != 0) return fail(AppError::io_errno(errno));
    created = true;
    return files::rename_no_replace(files::real_file_env(), vendor, installed / "vendor");
  }();
  if (!moved) {
    // The way back: the empty folder made above goes, the previous install returns.
    if (created) remove_quietly(installed);
    // The result is dropped so that the caller gets the error of the swap itself.
    if (had_install) (void)files::rename_no_replace(files::real_file_env(), old, installed);
    return fail(moved.error());
  }
  remove_quietly(tmp);
  remove_quietly(old);
  return {};
}

}  // namespace qv::providers::codex
