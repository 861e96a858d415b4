// The blocking part of importing a list of files the user picked.
#pragma once

#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Each source, in order, through ingest_file with exact duplicates (a stored copy comes back as
// itself). A failing source is logged ("ingest failed for <source>: <error>") and skipped. When
// every source failed the result is Other "未导入任何素材：" followed by one line per source
// ("<source>: <error>", joined by line feeds); otherwise the assets of the sources that worked,
// in order (none for no sources). Blocking; takes the database lock itself.
Result<std::vector<Asset>> import_file_list(const LibraryPaths& target,
                                            file_workspace::FileWorkspaceState* data_folder,
                                            db::Database& db,
                                            const std::vector<std::string>& sources);

}  // namespace qv::core::assets
