#include "media/stored_preview.h"

#include "media/colors.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"

namespace qv::media {

namespace fs = std::filesystem;

StoredThumbnail make_stored_thumbnail(files::FileEnv& env, const ProbeMeta& meta,
                                      const fs::path& stored, const fs::path& dest,
                                      const Picture* picture) {
  if (meta.ext == "svg") return {stored, std::nullopt};
  StoredThumbnail out{dest, std::nullopt};
  Result<void> made{};
  if (is_video_extension(meta.ext)) {
    made = make_thumbnail(env, stored, dest);
  } else if (meta.width != 0 && meta.height != 0) {
    made = picture ? save_thumbnail(env, *picture, dest, kThumbnailMaxSide)
                   : decode_for_thumbnail(env, stored, dest);
  }
  if (!made) out.error = std::move(made).error();
  return out;
}

StoredPreview preview_stored_file(files::FileEnv& env, const ProbeMeta& meta,
                                  const fs::path& stored, const fs::path& dest) {
  StoredPreview out;
  std::optional<Picture> picture;
  if (is_video_extension(meta.ext)) {
    out.thumbnail = make_stored_thumbnail(env, meta, stored, dest, nullptr);
    if (auto frame = decode_image_file(out.thumbnail.path)) picture = std::move(*frame);
  } else {
    if (auto decoded = decode_image_file(stored)) picture = std::move(*decoded);
    out.thumbnail = make_stored_thumbnail(env, meta, stored, dest, picture ? &*picture : nullptr);
  }
  if (meta.width != 0 && picture) out.colors = colors_to_json(dominant_colors(*picture));
  return out;
}

}  // namespace qv::media
