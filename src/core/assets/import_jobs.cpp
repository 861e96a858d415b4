/*
 * Runs a picked list through ingest_files and splits the outcomes: assets are collected in order,
 * while errors are logged and kept as text for the case where nothing was imported.
 */
#include "core/assets/import_jobs.h"

#include <fmt/format.h>

#include "core/assets/ingest.h"
#include "support/log.h"

namespace qv::core::assets {

Result<std::vector<Asset>> import_file_list(const LibraryPaths& target,
                                            file_workspace::FileWorkspaceState* data_folder,
                                            db::Database& db,
                                            const std::vector<std::string>& sources) {
  std::vector<Asset> imported;
  std::vector<std::string> failures;
  const std::vector<std::filesystem::path> paths(sources.begin(), sources.end());
  auto results = ingest_files(target, data_folder, db, paths);
  // ingest_files gives one result per path in the same order, so index i also names the source of
  // results[i].
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (results[i]) {
      imported.push_back(std::move(*results[i]));
      continue;
    }
    const std::string error = format_app_error(results[i].error());
    log::logger("core::library::import")->warn("ingest failed for {}: {}", sources[i], error);
    failures.push_back(sources[i] + ": " + error);
  }
  // An empty list has no failures and so returns an empty vector, not an error.
  if (imported.empty() && !failures.empty()) {
    return fail(AppError::other(fmt::format("未导入任何素材：{}", fmt::join(failures, "\n"))));
  }
  return imported;
}

}  // namespace qv::core::assets
