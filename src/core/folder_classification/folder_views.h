// What the classification panel shows of a folder outside the library besides its labels: the
// image files that carry one label, and the picture a label was made from (for a folder label
// or a library label). Read-only towards records and the database; the only file made is a
// missing folder preview in the library's preview cache. Blocking; several calls may run at once
// and alongside a store that holds the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_workspace/external_preview.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::folder_classification {

// The cache of folder picture previews under the library root, named "<fingerprint>.jpg".
std::filesystem::path folder_previews_dir(const std::filesystem::path& library_root);

// The image files of the record governing `path` that carry `label_id` and lie inside `path`
// (not under a nested classified folder, not through a link), sorted by lowercased name then
// path bytes, with their outside-file versions and cached previews.
std::expected<std::vector<file_workspace::FolderEntry>, std::string> list_folder_images(
    const std::filesystem::path& path, std::string_view label_id,
    const std::filesystem::path& records_base, const std::filesystem::path& library_root);

// The preview of the picture a folder label was made from, made when missing; none unless the
// preview provably is the image the label came from. "标签已不存在" for an unknown label.
std::expected<std::optional<std::string>, std::string> folder_label_source(
    files::FileEnv& env, const std::filesystem::path& root, std::string_view label_id,
    const std::filesystem::path& records_base, const std::filesystem::path& library_root);

// The same for a library label: the source asset's thumbnail while it is the one recorded.
std::expected<std::optional<std::string>, std::string> library_label_source(
    db::Database& db, std::string_view label_id);

// Makes the thumbnail of `source` at `dest` unless a file is there: written to a temporary
// beside `dest` and moved in without replacing, so a crash never leaves a torn preview under
// the final name and a preview made meanwhile by someone else wins. Errors of the decoder and
// of the folder; an existing `dest` is success.
Result<void> make_preview_no_replace(files::FileEnv& env, const std::filesystem::path& source,
                                     const std::filesystem::path& dest);

}  // namespace qv::core::folder_classification
