// Checking and unpacking a downloaded Codex CLI package, and moving its vendor folder into place
// with a way back: the folders codex-cli, codex-cli.tmp and codex-cli.old of the data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "support/app_error.h"

namespace qv::providers::codex {

// The digest is computed reading at most this much at a time.
inline constexpr std::size_t kDigestPieceBytes = 8u << 20;

// Standard Base64 of the SHA-512 digest of the file's content. Fails with the Io error of
// opening or reading.
Result<std::string> sha512_base64_of_file(const std::filesystem::path& file);

// Checks `tarball` against `integrity` ("sha512-<base64>"; Codex "integrity 算法不是 sha512" for
// another algorithm, "sha512 校验失败，下载可能不完整，请重试" for another digest), unpacks it into
// codex-cli.tmp of `app_data` and swaps its package/vendor in as codex-cli/vendor, putting the
// previous codex-cli back when the swap fails. Entries with absolute paths, ".." steps, or links
// that point out of the folder are refused (Io). Blocking.
Result<void> verify_and_extract_codex_tarball(const std::filesystem::path& tarball,
                                              const std::filesystem::path& app_data,
                                              std::string_view integrity);

}  // namespace qv::providers::codex
