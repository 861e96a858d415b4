// Files outside the library used in place: registering one as a hidden asset with the content
// the user accepted (an external reference), its status, pointing it at a file again, and
// copying it into the library. The outside file stays the user's: nothing here changes it.
//
// Every file is fingerprinted before and after slow work (probe, preview, copy) and a record is
// written only when the two agree; the database lock is never held while a file is hashed,
// probed or previewed. Every call blocks: run it on the blocking pool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {
class FileWorkspaceState;
}

namespace qv::core::external_files {

// One reference of a project's reference list.
struct ExternalReference {
  assets::Asset asset;
  std::string status;  // "available", "missing" or "changed"
  friend bool operator==(const ExternalReference&, const ExternalReference&) = default;
  static constexpr auto json_record =
      json::record({.name = "ExternalReference"}, json::field("asset", &ExternalReference::asset),
                   json::field("status", &ExternalReference::status));
};

// The asset that stands for the media file `path`: a library asset whose stored file it is
// (returned unchanged), the reference already registered under its canonical path, or a new
// hidden reference (source 'external') with the file's facts, its preview and its fingerprint.
// Errors (Other unless said): those of canonical_media_path; "这是库内文件，请从素材库引用" for
// another file under the library's images folder; "图片正在被修改，请稍后重试" when the content
// changed during the work; "原图片内容已变化，请在「外部引用」中确认更新后再使用" when a reference
// at this path accepted other content; "此路径已有转存素材，但原图片已变化；请通过导入创建新素材，
// 或将新图片另存后引用" for a path of a copied reference whose copy differs; "素材已不存在" /
// "外部引用未保存" when the asset cannot be read back; Io for file errors; Db (rolled back).
Result<assets::Asset> reference_external_file(db::Database& db, const assets::LibraryPaths& paths,
                                              const std::string& path);

// The asset and its status: "missing" without a regular file at its stored path, "changed" when
// the file there no longer resolves as the accepted content, "available" otherwise. Errors:
// "引用不存在" for an unknown id; Db.
Result<std::pair<assets::Asset, std::string>> external_reference_status(
    db::Database& db, const std::string& asset_id);

// The references linked to the project, each with its status, in the order the database yields
// them; the first failure ends the listing. An unknown project has none.
Result<std::vector<ExternalReference>> list_project_references(db::Database& db,
                                                               const std::string& project_id);

// Points the reference at the file `path`: with `accept_changes` false the file must have the
// accepted content (a relocation); with it true its content becomes the accepted one, and when
// that differs every analysis and colour of the asset is dropped. The new path is added to the
// reference's paths; the file facts, preview and extension follow the new file. Errors (Other
// unless said): those of canonical_media_path; "重新定位请选择库外原图片" for a library file;
// "图片正在被修改，请稍后重试";
// "图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」"; "该路径已用于其他素材引用";
// Db no-rows for an asset that is no reference; "引用不存在"; Io; Db.
Result<assets::Asset> update_external_reference(db::Database& db, const assets::LibraryPaths& paths,
                                                const std::string& asset_id,
                                                const std::string& path, bool accept_changes);

// Copies the referenced file into the library's new-file folder (never over an existing file)
// with a thumbnail, and makes the asset an ordinary stored asset (source 'imported', shown in
// the library); its outside paths keep leading to it. An asset that is no reference is returned
// unchanged. Errors (Other unless said): "素材不存在", "引用不存在", "原文件不可用", the texts of
// the reference-path resolution, "引用或原文件已变化，请重试复制" when the reference or the copy
// changed meanwhile (the copy and its thumbnail are removed again), Io, Db, and the new-file
// folder's own errors. `data_folder` may be null (new files then go under images/).
Result<assets::Asset> copy_external_into_library(db::Database& db,
                                                 const assets::LibraryPaths& paths,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 const std::string& asset_id);

// Whether the reference still names `store_path` with `fingerprint`; on the caller's transaction.
Result<bool> reference_still_matches(db::Tx& tx, const std::string& asset_id,
                                     const std::string& store_path, const std::string& fingerprint);

}  // namespace qv::core::external_files
