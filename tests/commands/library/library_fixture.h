// A dispatcher with every command attached, over the kit's library, with settings and library
// paths registered as the application registers them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/assets/library_paths.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "support/runtime.h"

namespace qv::commands::testing {

struct AssetSpec {
  std::string id;
  std::int64_t created_at = 1700000000;
  std::string name = "picture";
  std::optional<std::string> session = std::nullopt;
  bool hidden = false;
  std::optional<std::string> folder_id = std::nullopt;
  std::optional<std::string> colors = std::nullopt;
  std::optional<std::string> source = "imported";
  std::optional<std::string> source_url = std::nullopt;
  std::optional<std::string> ext = "png";
  std::optional<std::string> store_path = std::nullopt;
};

// Records events like TestApp and lets a test wait for one.
class WaitingApp : public test::TestApp {
 public:
  void emit_event(std::string_view event, const nlohmann::json& payload,
                  std::string_view window) override;
  // Waits (up to 30 s) until an event of that name satisfies `pred`; false on time-out.
  bool wait_for(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class LibraryCommandsTest : public ::testing::Test {
 protected:
  LibraryCommandsTest();
  ~LibraryCommandsTest() override;

  test::CallResult call(const std::string& name, nlohmann::json args = nlohmann::json::object());
  // Calls and expects success; returns the reply value.
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object());
  // Calls and expects a rejection; returns its text.
  std::string rejected(const std::string& name, nlohmann::json args = nlohmann::json::object());

  void exec(const std::string& sql) { lib_.exec(sql); }
  std::int64_t count(const std::string& sql) { return lib_.count(sql); }
  // Through the library store, as an import writes it.
  void add_asset(const AssetSpec& seed);
  // Created (and updated) at 1, without a canvas.
  void add_project(const std::string& id, const std::string& name, bool archived = false);
  void add_member(const std::string& project_id, const std::string& asset_id) {
    lib_.add_member(project_id, asset_id);
  }
  void set_hide_project_assets(bool hide);

  // The "id" member of each object of a reply array, in order.
  static std::vector<std::string> ids(const nlohmann::json& array);
  // The payloads of the events of that name sent so far.
  std::vector<nlohmann::json> events(const std::string& name) const;

  test::TestLibrary lib_;
  // The scratch folder around the library root, for files outside the library.
  const test::ScratchDir& dir_ = lib_.dir();
  Runtime runtime_;
  WaitingApp app_;
  lib::Dispatcher dispatcher_;
  db::SharedDatabase db_;
  std::shared_ptr<lib::SettingsState> settings_;
  std::shared_ptr<core::assets::LibraryPaths> paths_;
  std::shared_ptr<core::projects::ActiveProjectState> active_ =
      std::make_shared<core::projects::ActiveProjectState>();
};

}  // namespace qv::commands::testing
