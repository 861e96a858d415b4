// Annotated images kept outside the library: the picture and a side file with its annotation,
// in the annotations folder under the library root, described by an asset record that has no
// database row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "support/app_error.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::core::records {

// "png" for a data URL whose header is "data:image/png" and "jpg" for "data:image/jpeg" (each
// followed by ";" or the comma; case as written). Anything else is Media
// "标注导出不支持的格式: <MIME text>", the MIME text empty when there is no comma or the header
// does not begin with "data:".
Result<std::string> annotation_export_extension(std::string_view data_url);

// Writes `bytes` unchanged as "<ULID>.<ext>" into the annotations folder (created when
// missing) and beside it "<ULID>.json", the compact object {"annotation" (the parsed
// `annotation_json`; left out when absent or not JSON), "ext", "name"}; the ULID has `clock`'s
// time, and the files go through `env`. Returns the unstored
// record: id the ULID, name `file_name`, both paths the picture's, size and header dimensions
// (0 x 0 when unreadable), source "annotation", no times. Every failure is Io; files already
// written stay. Blocking; never touches the database.
Result<assets::Asset> save_annotation_temp_blocking(
    files::FileEnv& env, const Clock& clock, const assets::LibraryPaths& paths,
    std::span<const std::uint8_t> bytes, std::string_view ext, const std::string& file_name,
    const std::optional<std::string>& annotation_json);

}  // namespace qv::core::records
