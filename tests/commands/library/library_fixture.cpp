/*
 * Sets up a scratch library, a runtime and a dispatcher for the command tests, and gives them
 * short ways to seed rows, call commands and read back events. Commands are registered before the
 * fields of app_.deps are filled, so a handler must read those fields when it runs. Calls go
 * through the dispatcher, while seeding writes straight to the same library.
 */
#include "library_fixture.h"

#include "commands/command_deps.h"
#include "commands/register.h"
#include "core/assets/asset.h"

namespace qv::commands::testing {

using nlohmann::json;

void WaitingApp::emit_event(std::string_view event, const json& payload, std::string_view window) {
  test::TestApp::emit_event(event, payload, window);
  // The base call has recorded the event by now. Taking mu_ before notifying closes the gap in
  // which a waiter has tested its condition but is not yet asleep, so the wake-up cannot be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool WaitingApp::wait_for(const std::string& name, const std::function<bool(const json&)>& pred) {
  // Rescans the whole record, so an event sent before the wait began counts too.
  auto seen = [&] {
    for (const auto& e : events()) {
      if (e.name == name && pred(e.payload)) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), seen);
}

LibraryCommandsTest::LibraryCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
  EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  db_ = lib_.shared();
  app_.deps->db = db_;
  settings_ = std::make_shared<lib::SettingsState>(dir_ / "settings.json", lib::default_settings());
  app_.deps->settings = settings_;
  paths_ = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
  app_.deps->paths = paths_;
  app_.deps->active_project = active_;
  app_.attach_naming();
}

// Members die in reverse order, app_ and dispatcher_ before runtime_, so the runtime must stop
// first or its running work could still use them.
LibraryCommandsTest::~LibraryCommandsTest() { runtime_.shutdown(); }

test::CallResult LibraryCommandsTest::call(const std::string& name, json args) {
  return test::call(dispatcher_, name, std::move(args));
}

json LibraryCommandsTest::ok(const std::string& name, json args) {
  auto r = call(name, args);
  EXPECT_TRUE(r.handled) << name;
  EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.text;
  // An empty reply text counts as JSON null.
  return r.text.empty() ? json() : r.value();
}

std::string LibraryCommandsTest::rejected(const std::string& name, json args) {
  auto r = call(name, args);
  EXPECT_TRUE(r.handled) << name;
  EXPECT_FALSE(r.ok) << name << " " << args.dump() << " -> " << r.text;
  return r.text.empty() ? std::string() : r.value().get<std::string>();
}

void LibraryCommandsTest::add_asset(const AssetSpec& seed) {
  core::assets::Asset a = test::sample_asset(seed.id, seed.name);
  a.ext = seed.ext;
  // The sample keeps its own store path unless the seed names one; the other optionals are copied
  // even when unset.
  if (seed.store_path) a.store_path = seed.store_path;
  a.source = seed.source;
  a.source_url = seed.source_url;
  a.folder_id = seed.folder_id;
  a.colors = seed.colors;
  a.created_at = seed.created_at;
  a.generation_session_id = seed.session;
  a.library_hidden = seed.hidden;
  auto r = core::assets::insert_asset(*db_, a);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(r) << format_app_error(r.error());
}

void LibraryCommandsTest::add_project(const std::string& id, const std::string& name,
                                      bool archived) {
  lib_.add_project({.id = id,
                    .name = name,
                    .created_at = 1,
                    .archived_at = archived ? std::optional<std::int64_t>(5) : std::nullopt,
                    .with_canvas = false});
}

void LibraryCommandsTest::set_hide_project_assets(bool hide) {
  auto r = settings_->update([&](const lib::AppSettings& s) {
    auto next = s;
    next.hide_project_assets = hide;
    return next;
  });
  ASSERT_TRUE(r) << format_app_error(r.error());
}

std::vector<std::string> LibraryCommandsTest::ids(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.at("id").get<std::string>());
  return out;
}

std::vector<json> LibraryCommandsTest::events(const std::string& name) const {
  std::vector<json> out;
  for (const auto& e : app_.events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

}  // namespace qv::commands::testing
