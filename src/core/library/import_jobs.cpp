/*
 * Ingests files one after another and returns the new assets in source order. A failing file is
 * logged and skipped, so partial success counts as success.
 */
#include "core/library/import_jobs.h"

#include <fmt/format.h>

#include "core/library/ingest.h"
#include "support/log.h"

namespace qv::core::library {

Result<std::vector<Asset>> import_file_list(const LibraryPaths& target,
                                            file_workspace::FileWorkspaceState* data_folder,
                                            db::Database& db,
                                            const std::vector<std::string>& sources) {
  std::vector<Asset> imported;
  std::vector<std::string> failures;
  for (const auto& source : sources) {
    auto asset = ingest_file(target, data_folder, db, source, false);
    if (asset) {
      imported.push_back(std::move(*asset));
      continue;
    }
    const std::string error = format_app_error(asset.error());
    log::logger("core::library::import")->warn("ingest failed for {}: {}", source, error);
    failures.push_back(source + ": " + error);
  }
  // With three sources and one failure, two assets are returned. An error needs at least one
  // failure and no import, so an empty source list succeeds with an empty result.
  if (imported.empty() && !failures.empty()) {
    return fail(AppError::other(fmt::format("未导入任何素材：{}", fmt::join(failures, "\n"))));
  }
  return imported;
}

}  // namespace qv::core::library
