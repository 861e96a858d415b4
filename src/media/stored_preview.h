// The preview of a file just copied into the store: its thumbnail and its dominant colours, made
// in one place for each kind of file. Blocking; run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/image.h"
#include "media/probe.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::media {

// Where a stored file's thumbnail lives, and why it is missing when making it failed.
struct StoredThumbnail {
  // The stored copy itself for an SVG, else `dest` (which may not exist).
  std::filesystem::path path;
  std::optional<AppError> error;
};

// The thumbnail of the stored file `stored` (probed as `meta`) written to `dest`: an SVG is its
// own, a video's is its first frame, a picture's is scaled from `picture` when given and decoded
// from the file otherwise; a file without dimensions gets none. Writes go through `env`.
StoredThumbnail make_stored_thumbnail(files::FileEnv& env, const ProbeMeta& meta,
                                      const std::filesystem::path& stored,
                                      const std::filesystem::path& dest, const Picture* picture);

struct StoredPreview {
  StoredThumbnail thumbnail;
  // The colours' JSON text; none for a file without width or one that does not decode.
  std::optional<std::string> colors;
};

// The thumbnail and colours of a stored file from one whole decode of it; a video's colours come
// from its first frame, read back from the thumbnail.
StoredPreview preview_stored_file(files::FileEnv& env, const ProbeMeta& meta,
                                  const std::filesystem::path& stored,
                                  const std::filesystem::path& dest);

// A file taken into a store: how it measured, where its copy is and the copy's preview.
struct StoredFile {
  ProbeMeta meta;
  std::filesystem::path path;
  StoredPreview preview;
};

// Measures `source`, copies it whole into `folder` (made when missing) as "<stem>.<ext>" with the
// measured extension, never over a file that is there, and previews the copy with its thumbnail
// at `thumbnail` (preview_stored_file). The measure's and the copy's errors are the call's.
Result<StoredFile> store_file(files::FileEnv& env, const std::filesystem::path& source,
                              const std::filesystem::path& folder, std::string_view stem,
                              const std::filesystem::path& thumbnail);

}  // namespace qv::media
