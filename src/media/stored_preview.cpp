/*
 * Brings a file into a store and derives its thumbnail and colours. The source is measured and
 * copied first, and the preview is then made from the copy. A thumbnail that cannot be made is
 * reported inside the result, while a failed measure, folder or copy ends the call before any
 * preview is tried.
 */
#include "media/stored_preview.h"

#include "media/colors.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"
#include "support/files.h"

namespace qv::media {

namespace fs = std::filesystem;

StoredThumbnail make_stored_thumbnail(files::FileEnv& env, const ProbeMeta& meta,
                                      const fs::path& stored, const fs::path& dest,
                                      const Picture* picture) {
  // Tested ahead of the dimensions, so an SVG measured 0 x 0 still gets a path and nothing is
  // written to `dest`.
  if (meta.ext == "svg") return {stored, std::nullopt};
  StoredThumbnail out{dest, std::nullopt};
  // Starts as success: a picture measured 0 x 0 enters neither branch and returns `dest` with no
  // error and no file written.
  Result<void> made{};
  if (meta.is_video()) {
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
  if (meta.is_video()) {
    out.thumbnail = make_stored_thumbnail(env, meta, stored, dest, nullptr);
    if (auto frame = decode_image_file(out.thumbnail.path)) picture = std::move(*frame);
  } else {
    if (auto decoded = decode_image_file(stored)) picture = std::move(*decoded);
    // When the decode failed the pointer is null, so the thumbnail step decodes the file itself
    // and its error reaches the result.
    out.thumbnail = make_stored_thumbnail(env, meta, stored, dest, picture ? &*picture : nullptr);
  }
  if (meta.width != 0 && picture) out.colors = colors_to_json(dominant_colors(*picture));
  return out;
}

Result<StoredFile> store_file(files::FileEnv& env, const fs::path& source, const fs::path& folder,
                              std::string_view stem, const fs::path& thumbnail) {
  StoredFile out;
  out.meta = QV_TRY(probe_media(source));
  out.path = folder / (std::string(stem) + "." + out.meta.ext);
  QV_TRY(files::create_folders(env, folder));
  QV_TRY(files::copy_file_no_replace(env, source, out.path));
  out.preview = preview_stored_file(env, out.meta, out.path, thumbnail);
  return out;
}

}  // namespace qv::media
