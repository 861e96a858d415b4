/*
 * Checks a user-chosen path and puts finished bytes there, so that a failure part-way leaves an
 * existing file alone. export_psd settles the path first, then the size of the text, the decoding
 * and the header, and only then touches the disk through write_file_atomically_beside. The path
 * check and the write are shared with the Illustrator export.
 */
#include "core/layers/export_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/base64.h"
#include "support/files.h"
#include "support/ids.h"

namespace qv::core::layers {
namespace {

// Bounds the text before it is decoded. It is looser than the byte limit: 360,000,000 characters
// can decode to 270,000,000 bytes, so the decoded size is checked again.
constexpr std::size_t kMaxPsdBase64 = 360'000'000;
constexpr std::size_t kMaxPsdBytes = 268'435'456;

bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> check_export_path(std::string_view path, std::string_view extension) {
  auto refuse = [&] {
    return fail(AppError::other("请选择有效的 ." + std::string(extension) + " 文件保存路径"));
  };
  const std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute() || !p.has_filename()) return refuse();
  // The extension carries its dot: "/a/b.PSD" gives ".PSD", compared as "PSD". "/a/.psd" has no
  // extension by the library's rules and is refused.
  const std::string ext = p.extension().string();
  if (ext.size() < 2 || !same_ascii_case_blind(std::string_view(ext).substr(1), extension)) {
    return refuse();
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(p.parent_path(), ec)) return refuse();
  return p;
}

Result<void> write_file_atomically_beside(files::FileEnv& env, const std::filesystem::path& target,
                                          std::string_view bytes) {
  const auto temp = target.parent_path() / (".quorvelle-export-" + ids::new_ulid() + ".tmp");
  auto fd = files::create_exclusive(env, temp, 0644);
  if (!fd) return fail(std::move(fd).error());
  auto done = files::write_all(env, fd->get(), bytes);
  // The order matters: the data is synced and the descriptor closed before the rename, so the
  // target's name never moves to bytes still unwritten. Each step runs only if the ones before it
  // succeeded.
  if (done && env.fsync(fd->get()) != 0) done = fail(AppError::io_errno(errno));
  if (done && ::close(fd->release()) != 0) done = fail(AppError::io_errno(errno));
  if (done && env.rename(temp.c_str(), target.c_str()) != 0) {
    done = fail(AppError::io_errno(errno));
  }
  if (!done) {
    fd->reset();
    env.unlink(temp.c_str());
  }
  return done;
}

Result<void> export_psd(files::FileEnv& env, std::string_view path, std::string_view base64) {
  auto target = QV_TRY(check_export_path(path, "psd"));
  if (base64.size() > kMaxPsdBase64) return fail(AppError::other("PSD 超出 256 MB 导出限制"));
  auto bytes = b64::decode(base64);
  if (!bytes) return fail(AppError::other("PSD 编码无效"));
  const auto& b = *bytes;
  if (b.size() < 26 || b.size() > kMaxPsdBytes || std::memcmp(b.data(), "8BPS", 4) != 0 ||
      b[4] != 0 || b[5] != 1) {
    return fail(AppError::other("PSD 数据无效或超出导出限制"));
  }
  return write_file_atomically_beside(
      env, target, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace qv::core::layers
