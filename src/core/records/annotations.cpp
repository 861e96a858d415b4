/*
 * Picks a picture extension from a data URL's header, and saves an annotated picture with a JSON
 * side file of the same stem. The save goes folder, picture, side file, probe, and the first
 * failure ends it. The asset record is filled last, from the probe and the arguments, and exists
 * only as the return value.
 */
#include "core/records/annotations.h"

#include <filesystem>
#include <system_error>

#include "media/probe.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::records {
namespace {

namespace fs = std::filesystem;

// A view of the caller's memory, not a copy, so `bytes` must outlive the result.
std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::string> annotation_export_extension(std::string_view data_url) {
  std::string_view mime;
  const std::size_t comma = data_url.find(',');
  if (comma != std::string_view::npos) {
    const std::string_view header = data_url.substr(0, comma);
    if (header.starts_with("data:")) {
      mime = header.substr(5);
      // Drops the parameters: "image/png;base64" leaves "image/png". With no ";" the find gives
      // npos and the whole text stays.
      mime = mime.substr(0, mime.find(';'));
    }
  }
  if (mime == "image/png") return std::string("png");
  if (mime == "image/jpeg") return std::string("jpg");
  return fail(AppError::media("标注导出不支持的格式: " + std::string(mime)));
}

Result<assets::Asset> save_annotation_temp_blocking(
    files::FileEnv& env, const Clock& clock, const assets::LibraryPaths& paths,
    std::span<const std::uint8_t> bytes, std::string_view ext, const std::string& file_name,
    const std::optional<std::string>& annotation_json) {
  const fs::path dir = assets::annotations_dir(paths);
  QV_TRY(files::create_folders(env, dir));

  const std::string id = ids::new_ulid(clock);
  const fs::path image = dir / (id + "." + std::string(ext));
  // The name is fresh; replacing whole keeps a half-written picture from ever being seen.
  QV_TRY(files::atomic_write_file(env, image, bytes_text(bytes)));

  nlohmann::json side = nlohmann::json::object();
  if (annotation_json) {
    if (auto parsed = json::parse_json(*annotation_json)) side["annotation"] = std::move(*parsed);
  }
  side["ext"] = ext;
  side["name"] = file_name;
  auto side_text = json::write_compact(side);
  if (!side_text) return fail(AppError::io(IoError::custom(side_text.error())));
  // Swapping the extension keeps the ULID stem, and that shared stem is what ties the two files
  // together.
  fs::path side_file = image;
  side_file.replace_extension("json");
  QV_TRY(files::atomic_write_file(env, side_file, *side_text));

  // Reads the picture back from disk, so an error here fails the call with both files already in
  // place.
  const media::ProbeMeta meta = QV_TRY(media::probe_media(image));
  assets::Asset asset;
  asset.id = id;
  asset.name = file_name;
  asset.ext = std::string(ext);
  asset.store_path = text::to_valid_utf8_lossy(image.native());
  // No smaller thumbnail is made; the picture stands in for its own.
  asset.thumb_path = asset.store_path;
  asset.size = static_cast<std::int64_t>(meta.size);
  asset.width = meta.width;
  asset.height = meta.height;
  asset.source = "annotation";
  asset.reference_count = 0;
  asset.library_hidden = false;
  return asset;
}

}  // namespace qv::core::records
