/*
 * Returns the path of a reference video's poster, reusing the file in the record's folder when it
 * decodes and making it from the video otherwise, in both cases after the record's project, kind
 * and content hash were checked.
 */
#include "core/replication/reference_poster.h"

#include "core/replication/records.h"
#include "media/image.h"
#include "media/video_thumbnail.h"
#include "support/file_env.h"

namespace qv::core::replication {
namespace fs = std::filesystem;

Result<std::string> write_replication_poster(const fs::path& root, std::string_view id,
                                             std::string_view project_id) {
  auto reference = QV_TRY(load_reference_record(root, id, project_id));
  const fs::path poster = QV_TRY(check_replication_record_id(root, id)) / "first-frame.jpg";
  std::error_code ec;
  // A file that does not decode or has no area falls through and is made again.
  if (fs::is_regular_file(poster, ec)) {
    auto picture = media::decode_image_file(poster);
    if (picture && picture->width() > 0 && picture->height() > 0) return poster.string();
  }
  const auto video = read_record<ReferenceRecord>(reference).path;
  QV_TRY(media::make_thumbnail(files::real_file_env(), video, poster));
  return poster.string();
}

}  // namespace qv::core::replication
