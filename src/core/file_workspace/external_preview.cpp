#include "core/file_workspace/external_preview.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "media/colors.h"
#include "media/probe.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// Path, size and time in the key, so an edited file gets a fresh preview.
std::string preview_key(const fs::path& canonical, std::uintmax_t size, std::int64_t mtime_ns) {
  const std::string text = fmt::format("{}\n{}\n{}", canonical.native(), size, mtime_ns);
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

Result<fs::path> external_file_preview(files::FileEnv& env, const fs::path& library_root,
                                       const fs::path& file) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return fail(AppError::io(ec));
  if (!fs::is_regular_file(canonical, ec)) {
    return fail(AppError::io(ec ? ec : std::make_error_code(std::errc::invalid_argument)));
  }
  const auto size = fs::file_size(canonical, ec);
  if (ec) return fail(AppError::io(ec));
  const auto mtime = fs::last_write_time(canonical, ec);
  if (ec) return fail(AppError::io(ec));
  const auto mtime_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();

  const fs::path dest =
      library_root / "external-previews" / (preview_key(canonical, size, mtime_ns) + ".jpg");
  if (fs::is_regular_file(dest, ec) && fs::file_size(dest, ec) > 0 && !ec) return dest;

  std::string ext = canonical.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (media::is_video_extension(ext)) {
    QV_TRY(media::make_thumbnail(env, canonical, dest));
  } else {
    QV_TRY(media::decode_for_thumbnail(env, canonical, dest));
  }
  return dest;
}

Result<std::vector<std::string>> external_file_color_buckets(
    files::FileEnv& env, const std::filesystem::path& library_root,
    const std::filesystem::path& file) {
  auto preview = QV_TRY(external_file_preview(env, library_root, file));
  auto colors = QV_TRY(media::dominant_colors_of_file(preview));
  std::vector<std::string> keys;
  for (const auto& c : colors) {
    auto bucket = media::nearest_color_bucket(c);
    if (!bucket) continue;
    if (std::find(keys.begin(), keys.end(), *bucket) == keys.end()) keys.emplace_back(*bucket);
  }
  return keys;
}

}  // namespace qv::core::file_workspace
