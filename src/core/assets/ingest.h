// Ingest: files on disk become assets of the library. A file is measured, refused when it cannot
// be read, recognised when the library already holds it, copied into the store, given its
// thumbnail, perceptual hash and dominant colours, and recorded.
//
// Every call blocks (run it on the blocking pool) and takes the database lock itself where it
// needs it: never call these with the lock held. The stored copy is written whole before it
// gets its final name, and the row is inserted only after the copy and the thumbnail are in
// place, so a crash at any point leaves no row without its file and no partial thumbnail
// recorded (at worst an unrecorded file in the store).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// The single inbox folder under the data-folder root that receives new files.
inline constexpr char kInboxFolderName[] = "收集箱";

// Where a new file named "<asset_id>.<ext>" goes: into `store_dir` when set; else, with a data
// folder (`data_folder` not null), into "收集箱" under require_file_root (its error returned
// unchanged); else into images/<UTC year>/<UTC month> of the time `clock` reads. Creates
// nothing. The calls below pass `data_folder` and their database's clock on to it.
Result<std::filesystem::path> new_store_path(const LibraryPaths& paths,
                                             file_workspace::FileWorkspaceState* data_folder,
                                             const Clock& clock, std::string_view asset_id,
                                             std::string_view ext);

// One file becomes one asset, or the asset that already holds it is returned (after the
// sample-picture hook). With `match_similar` false a byte-identical stored file (not one
// referenced in place) is the duplicate; with it true, the largest near-duplicate by
// perceptual hash is, and the fresh copy is dropped. A file whose bytes a stored, once decoded
// asset holds is settled before any pixel is decoded. Pictures are decoded once, reduced to what
// the thumbnail needs; thumbnail, hash and colours all come from that decode. The duplicate test
// and the new row are one step for all ingests of the process, so the same bytes ingested twice
// at once make one asset. The decode takes from the library's pixel allowance. Videos, SVG and
// PSD are not decoded. Errors keep the variant of the failing step: Io, Db, Media ("无法解码图片
// <path>: <decoder text>" for a picture that cannot be decoded), or the data folder's
// "FILE_ROOT_REQUIRED:" error. A failure after the copy leaves the copy in the store without a
// row.
Result<Asset> ingest_file(const LibraryPaths& paths,
                          file_workspace::FileWorkspaceState* data_folder, db::Database& db,
                          const std::filesystem::path& path, bool match_similar);

struct IngestOptions {
  // Threads that probe, decode, thumbnail, hash and colour files ahead of the writes; 0 for
  // one per core.
  unsigned workers = 0;
  // Decoded pixels held at once across those threads, in bytes; 0 for the library's allowance,
  // which every import into it shares.
  std::uint64_t pixel_budget = 0;
};

// ingest_file (exact duplicates) of each file, with the same results in the same order, and the
// same duplicate decisions (a file's bytes seen twice: the first one makes the asset), as one
// call after the other; the reading and decoding run in parallel, each file's stored copy and
// row are written in list order. Nothing is logged here.
std::vector<Result<Asset>> ingest_files(const LibraryPaths& paths,
                                        file_workspace::FileWorkspaceState* data_folder,
                                        db::Database& db,
                                        const std::vector<std::filesystem::path>& files,
                                        const IngestOptions& options = {});

// ingest_file (near-duplicates merged exactly when `source_url` is not empty), then the asset's
// source and source URL are set; when the asset is the one just made from `path`, its
// origin_path is cleared (the caller's file is a temporary).
Result<Asset> ingest_file_with_source(const LibraryPaths& paths,
                                      file_workspace::FileWorkspaceState* data_folder,
                                      db::Database& db, const std::filesystem::path& path,
                                      std::string_view source_url, std::string_view source);

// Every picture under `folder` (see collect_library_import_files), in order, through ingest_file
// with exact duplicates; failures are logged per file ("ingest failed for <path>: <error>") and the
// next file is taken. Never fails.
std::vector<Asset> ingest_paths(const LibraryPaths& paths,
                                file_workspace::FileWorkspaceState* data_folder, db::Database& db,
                                const std::filesystem::path& folder);

// The picture files (jpg, jpeg, png, gif, bmp, tif, tiff, webp in any case) under `folder`,
// walked depth-first with folder links followed, in discovery order. Each folder is listed once
// (by device and inode), so link cycles end. Unreadable folders and entries are skipped; a path
// that is not a folder gives nothing. Never fails.
std::vector<std::filesystem::path> collect_import_files(const std::filesystem::path& folder);

// collect_import_files for a folder brought into the library: the library's own images and
// thumbnails folders are never listed, whether met inside `folder` or as `folder` itself or a
// folder above it (links resolved). A folder that cannot be canonicalised gives nothing.
std::vector<std::filesystem::path> collect_library_import_files(
    const LibraryPaths& paths, const std::filesystem::path& folder);

// Generated files (generation results, layer exports, trimmed videos, ...) are trusted: no
// duplicate test, no hash, no sample hook, and a picture that cannot be decoded is still
// recorded. The name is the file stem or "generated"; created_at and file_mtime are now.
Result<Asset> ingest_generated_file(const LibraryPaths& paths,
                                    file_workspace::FileWorkspaceState* data_folder,
                                    db::Database& db, const std::filesystem::path& path,
                                    const std::optional<std::string>& generation_session_id,
                                    std::string_view source, bool library_hidden);

}  // namespace qv::core::assets
