// A library folder for the benchmarks that start a program on it: a fresh scratch folder holding
// library.db, filled as fill_library fills it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/library_fill.h"
#include "bench/support/photos.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"

namespace qv::bench {

inline std::filesystem::path filled_library_folder(const std::string& prefix, int assets) {
  const std::filesystem::path root = scratch_root(prefix) / "library";
  std::filesystem::create_directories(root);
  auto db = db::open_database(root / "library.db").value();
  if (!db::migrate_database(db)) std::abort();
  if (!db::install_speed_support(db)) std::abort();
  fill_library(db, assets);
  return root;
}

}  // namespace qv::bench
