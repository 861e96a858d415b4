/*
 * Turns a picture path into a data URL after checking that the library may serve it. The path is
 * resolved to its canonical form, and the root test, the reference lookup, the type, the size and
 * the read all work on that form. The refusals come before the read, so a file of the wrong type
 * or over the size limit is not loaded.
 */
#include "core/assets/image_read_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/assets/data_url.h"
#include "core/file_workspace/external_files.h"
#include "support/files.h"
#include "support/unicode.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

bool is_regular_file_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole components, not characters: /lib2/a.png is outside /lib, though its text starts
// the same. Both paths must be canonical, as ".." is not resolved here.
bool within(const fs::path& path, const fs::path& dir) {
  auto pi = path.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == path.end() || *pi != *di) return false;
  }
  return true;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  return text::to_lower(ext);
}

}  // namespace

Result<std::string> read_image_data_url_blocking(const LibraryPaths& paths,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 db::Database& db, const std::string& path) {
  // stat stops at a NUL, so such a path would be tested as a shorter one.
  if (path.find('\0') != std::string::npos || !is_regular_file_followed(path)) {
    return fail(AppError::other("文件不存在: " + path));
  }
  std::error_code ec;
  // Links and ".." are resolved first, so a link under the root that points elsewhere is judged by
  // its target.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::other("读取路径失败: " + IoError::from_error_code(ec).display()));
  const fs::path root = fs::canonical(paths.root, ec);
  if (ec) return fail(AppError::other("素材库根不可用: " + IoError::from_error_code(ec).display()));

  bool allowed = within(canonical, root) || is_library_managed_path(paths, data_folder, canonical);
  if (!allowed) {
    const std::string key = canonical.native();
    const auto external = QV_TRY(file_workspace::list_external_store_paths(db));
    if (std::find(external.begin(), external.end(), key) != external.end()) {
      // Being registered is not enough: an error from this check ends the call, and its value is
      // not needed.
      QV_TRY(file_workspace::resolve_reference_paths(db, {key}));
      allowed = true;
    }
  }
  if (!allowed) {
    return fail(AppError::other("只允许读取库内图片或已登记的外部引用: " + path));
  }

  // The type is known from the name: refuse before reading what may be a large video.
  const std::string ext = lower_extension(canonical);
  const auto mime = image_mime_for_extension(ext);
  if (!mime) return fail(AppError::other("不支持的图片格式: " + ext));
  // The page holds the reply as text and as pixels: a file larger than any picture the library
  // would store is refused before it is read.
  const auto size = fs::file_size(canonical, ec);
  if (ec) return fail(AppError::other("读取路径失败: " + IoError::from_error_code(ec).display()));
  // A file of exactly 52,428,800 bytes still passes.
  if (size > kMaxReadBackBytes) {
    return fail(AppError::other("图片超过 50 MiB，无法读取: " + path));
  }
  const std::string bytes = QV_TRY(files::read_file_bytes(canonical));
  return make_data_url(*mime, bytes);
}

}  // namespace qv::core::assets
