/*
 * Seeds the pictures, labels and relations that the label tests start from, mostly by plain SQL
 * and not through the functions under test. Pictures and tags go in first, because assignments and
 * rejections refer to them by id and foreign keys are enforced. Values are pasted into the SQL
 * text as they are, so ids, names and origins must hold no single quote.
 */
#include "labels_fixture.h"

#include <fmt/format.h>

#include "common/pictures.h"

namespace qv::core::labels::testing {

std::filesystem::path LabelsTest::add_picture(const PictureSeed& s) {
  const auto thumb = lib_.paths().thumbnails_dir / (s.id + ".jpg");
  if (s.thumb) {
    // The number comes from the id's hash, from 0 to 999, so one id gives the same number
    // throughout a run.
    test::write_photo(thumb, 48, 32, static_cast<int>(std::hash<std::string>{}(s.id) % 1000),
                      test::ImageFormat::Jpeg);
  }
  lib_.add_asset_row({.id = s.id,
                      .store_path = (lib_.paths().images_dir / (s.id + "." + s.ext)).string(),
                      .thumb_path = s.thumb ? std::optional(thumb.string()) : std::nullopt,
                      .created_at = s.created_at,
                      .library_hidden = s.hidden ? 1 : 0});
  // An empty ext is stored as NULL, not as an empty string.
  exec(fmt::format("UPDATE assets SET ext={} WHERE id='{}'",
                   s.ext.empty() ? "NULL" : "'" + s.ext + "'", s.id));
  // The path is returned even when no thumbnail was written and the row holds NULL.
  return thumb;
}

void LabelsTest::add_tag(const std::string& id, const std::string& name, const std::string& source,
                         bool enabled) {
  exec(fmt::format(
      "INSERT INTO tags(id,name,source,classification_enabled) VALUES('{}','{}','{}',{})", id, name,
      source, enabled ? 1 : 0));
}

void LabelsTest::tag(const std::string& asset, const std::string& tag, const std::string& origin) {
  exec(fmt::format("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('{}','{}','{}')", asset,
                   tag, origin));
}

void LabelsTest::reject(const std::string& asset, const std::string& tag) {
  exec(fmt::format("INSERT INTO local_tag_rejections VALUES('{}','{}')", asset, tag));
}

void LabelsTest::replication_source(const std::string& asset) {
  // The doubled braces are fmt's escape, so the payload stored is an empty JSON object.
  exec(
      fmt::format("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('R-{}', '{}', "
                  "'replication_source', '{{}}')",
                  asset, asset));
}

}  // namespace qv::core::labels::testing
