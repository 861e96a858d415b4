// A library behind the real dispatcher, for benchmarks that call commands as the pages do: JSON
// arguments in, the reply's JSON text out.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "db/search_index_rows.h"
#include "generation/provider_table.h"
#include "lib/app_handle.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "support/runtime.h"

namespace qv::bench {

// Hands every event to `on_event` when one is set, else drops it; a benchmark that waits for
// events sets it.
class BenchApp : public lib::AppHandle {
 public:
  void emit_event(std::string_view name, const nlohmann::json& body, std::string_view) override {
    if (on_event) on_event(name, body);
  }
  void request_restart() override {}
  ~BenchApp() override {
    if (deps->naming) deps->naming->detach();
  }
  std::shared_ptr<commands::CommandDeps> deps = std::make_shared<commands::CommandDeps>();
  std::function<void(std::string_view, const nlohmann::json&)> on_event;
};

struct DispatchLibrary {
  std::filesystem::path root;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<BenchApp> app;
  db::SharedDatabase db;
  std::unique_ptr<lib::Dispatcher> dispatcher;
};

// A new folder "<prefix>XXXXXX" under `base` (the system's temporary folder when empty).
inline std::filesystem::path make_scratch_dir(const std::string& prefix,
                                              const std::filesystem::path& base = {}) {
  std::string tmpl =
      ((base.empty() ? std::filesystem::temp_directory_path() : base) / (prefix + "XXXXXX"))
          .string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A migrated library.db with its folders in `root`, settings and paths in the deps, `fill` run on
// the database, what the program installs on opening a library, then every command on a
// dispatcher. Any failure aborts the benchmark.
inline DispatchLibrary open_dispatch_library(const std::filesystem::path& root,
                                             std::unique_ptr<BenchApp> app = nullptr,
                                             const std::function<void(db::Database&)>& fill = {}) {
  DispatchLibrary lib;
  lib.root = root;
  lib.runtime = std::make_unique<Runtime>(2, 4);
  lib.app = app ? std::move(app) : std::make_unique<BenchApp>();
  auto paths = std::make_shared<core::assets::LibraryPaths>(
      core::assets::create_library_paths(root).value());
  lib.db = db::new_shared_database(db::open_database(root / "library.db").value());
  if (!db::migrate_database(*lib.db)) std::abort();
  if (fill) fill(*lib.db);
  // What the program adds to every library it opens (the search text and the indexes of the
  // large reads), so that the commands run on the file as they would there.
  if (!db::install_search_index_row_map(*lib.db) || !db::install_query_support(*lib.db)) {
    std::abort();
  }
  auto& deps = *lib.app->deps;
  deps.db = lib.db;
  deps.settings =
      std::make_shared<lib::SettingsState>(root / "settings.json", lib::default_settings());
  deps.paths = paths;
  deps.active_project = std::make_shared<core::projects::ActiveProjectState>();
  deps.providers = std::make_shared<const core::ProviderTable>(generation::provider_table());
  deps.naming = std::make_shared<lib::AutoNaming>(*lib.app, *lib.runtime, lib.db, deps.settings,
                                                  nullptr, deps.providers);
  deps.generation_service = commands::make_generation_service(deps);
  lib.dispatcher = std::make_unique<lib::Dispatcher>(*lib.runtime, *lib.app);
  if (!commands::register_all_commands(*lib.dispatcher, lib.app->deps)) std::abort();
  return lib;
}

// One call as the page makes it: whether it succeeded, and the reply's JSON text or error text.
inline std::pair<bool, std::string> call(lib::Dispatcher& d, const std::string& name,
                                         nlohmann::json args) {
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = done->get_future();
  lib::Reply reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
  d.dispatch_command({name, std::move(args), "main", reply});
  return fut.get();
}

}  // namespace qv::bench
