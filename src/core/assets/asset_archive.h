// Export of assets' stored files as one ZIP archive at a place the user chose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Entries of the archive are larger than this get ZIP64 records.
inline constexpr std::uint64_t kZip64EntryThreshold = 4'294'967'294;

// Writes the stored file of each distinct asset of `asset_ids` (first appearance wins) into a
// ZIP archive at `target` and returns the number of entries. Entries lie at the archive's root,
// named from the asset's name (made file-safe, "图片" when nothing is left) and the file's own
// extension; a name already taken, letter case ignored, gets " (2)", " (3)", ... before the
// extension. Deflate level 6, every entry dated 1980-01-01 00:00:00, ZIP64 above
// kZip64EntryThreshold bytes.
//
// All or nothing: the archive is written to a new temporary file beside `target`, flushed to
// disk, and renamed over `target` (an existing file there is replaced) only when complete; on
// any failure the temporary file is removed and `target` is left as it was. `target` must be an
// absolute path ending in ".zip" (any case) and may not be a symbolic link. Each file is
// streamed in blocks and checked for changes (size, modification time, bytes read) around its
// copy. Failures are the user-facing texts of the export (Other), Io for files that cannot be
// created, read or flushed, and the errors of the asset lookup and the external-file check.
//
// Blocking; takes the database lock only for each asset's lookups.
Result<std::uint64_t> export_assets_zip_blocking(db::Database& db,
                                                 const std::vector<std::string>& asset_ids,
                                                 const std::string& target);

}  // namespace qv::core::assets
