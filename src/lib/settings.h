// The user's settings: one record held in memory behind a reader-writer lock and stored as
// settings.json in the application data directory. Every change replaces the whole record,
// file first, memory second.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "support/app_error.h"
#include "support/json_read.h"
#include "support/json_record.h"

namespace qv::lib {

std::string default_auto_analyze_prompt();
std::string default_dreamina_model_version();

struct ScreenshotShortcuts {
  std::string capture = "F1";
  std::string paste = "F3";

  friend bool operator==(const ScreenshotShortcuts&, const ScreenshotShortcuts&) = default;
  static constexpr auto json_record =
      json::record({.name = "ScreenshotShortcuts"},
                   json::field("capture", &ScreenshotShortcuts::capture, json::kDefault),
                   json::field("paste", &ScreenshotShortcuts::paste, json::kDefault));
};

ScreenshotShortcuts default_screenshot_shortcuts();

enum class Theme { kLight, kDark };
constexpr auto json_enum_texts(Theme) { return std::array<std::string_view, 2>{"light", "dark"}; }

struct AppSettings {
  ScreenshotShortcuts screenshot_shortcuts;
  Theme theme = Theme::kLight;
  bool auto_analyze_on_ingest = false;
  std::string auto_analyze_prompt = default_auto_analyze_prompt();
  std::optional<std::string> library_root;
  bool cloud_auto_understand = false;
  bool board_shift_pick = false;
  bool hide_project_assets = false;
  bool canvas_show_asset_names = false;
  bool generation_completion_popup = true;
  bool generation_completion_sound = true;
  bool samples_seeded = false;
  std::string dreamina_model_version = default_dreamina_model_version();
  bool qiv_image_classification_enabled = false;
  std::optional<std::string> qiv_api_key;
  bool agent_mode_enabled = true;
  bool agent_a_mode_enabled = false;
  bool agent_b_mode_enabled = false;
  bool agent_z_mode_enabled = false;
  bool agent_g_mode_enabled = false;
  bool agent_ds_mode_enabled = false;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;

  // Missing keys take the defaults above; null only for the two optional texts; unknown keys
  // are ignored; a wrong type anywhere makes the whole record unreadable.
  static constexpr auto json_record = json::record(
      {.name = "AppSettings"},
      json::field("screenshot_shortcuts", &AppSettings::screenshot_shortcuts, json::kDefault),
      json::field("theme", &AppSettings::theme, json::kDefault),
      json::field("auto_analyze_on_ingest", &AppSettings::auto_analyze_on_ingest, json::kDefault),
      json::field("auto_analyze_prompt", &AppSettings::auto_analyze_prompt, json::kDefault),
      json::field("library_root", &AppSettings::library_root, json::kDefault),
      json::field("cloud_auto_understand", &AppSettings::cloud_auto_understand, json::kDefault),
      json::field("board_shift_pick", &AppSettings::board_shift_pick, json::kDefault),
      json::field("hide_project_assets", &AppSettings::hide_project_assets, json::kDefault),
      json::field("canvas_show_asset_names", &AppSettings::canvas_show_asset_names, json::kDefault),
      json::field("generation_completion_popup", &AppSettings::generation_completion_popup,
                  json::kDefault),
      json::field("generation_completion_sound", &AppSettings::generation_completion_sound,
                  json::kDefault),
      json::field("samples_seeded", &AppSettings::samples_seeded, json::kDefault),
      json::field("dreamina_model_version", &AppSettings::dreamina_model_version, json::kDefault),
      json::field("qiv_image_classification_enabled",
                  &AppSettings::qiv_image_classification_enabled, json::kDefault),
      json::field("qiv_api_key", &AppSettings::qiv_api_key, json::kDefault),
      json::field("agent_mode_enabled", &AppSettings::agent_mode_enabled, json::kDefault),
      json::field("agent_a_mode_enabled", &AppSettings::agent_a_mode_enabled, json::kDefault),
      json::field("agent_b_mode_enabled", &AppSettings::agent_b_mode_enabled, json::kDefault),
      json::field("agent_z_mode_enabled", &AppSettings::agent_z_mode_enabled, json::kDefault),
      json::field("agent_g_mode_enabled", &AppSettings::agent_g_mode_enabled, json::kDefault),
      json::field("agent_ds_mode_enabled", &AppSettings::agent_ds_mode_enabled, json::kDefault));
};

AppSettings default_settings();

// The record as JSON text: the file's pretty form, or the compact form of replies.
Result<std::string> serialize_settings(const AppSettings& settings, bool pretty);

class SettingsState {
 public:
  SettingsState(std::filesystem::path path, AppSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}

  const std::filesystem::path& path() const { return path_; }

  // Builds the new record from the current one and saves it, all under the write lock, so
  // that concurrent changes are serialised. `build` returns the new record.
  template <class F>
  Result<void> update(F&& build) {
    std::unique_lock lock(mu_);
    AppSettings next = build(static_cast<const AppSettings&>(settings_));
    return save_locked(std::move(next));
  }

 private:
  friend AppSettings settings_snapshot(const SettingsState& state);
  friend Result<void> save_settings(SettingsState& state, AppSettings settings);
  Result<void> save_locked(AppSettings settings);

  std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  AppSettings settings_;
};

// Reads settings.json at `path`. A missing file, a file that is not JSON and JSON that is not
// a readable record give the defaults; a file that cannot be read as UTF-8 text is an Io error.
// Legacy keys are removed by rewriting the file (atomically; never when the record itself could
// not be read).
Result<std::shared_ptr<SettingsState>> load_settings(const std::filesystem::path& path);

// A copy of the current record.
AppSettings settings_snapshot(const SettingsState& state);

// Writes the record to the file (through settings.json.tmp and a rename, mode 0600) and then
// makes it the current one. On failure nothing changes.
Result<void> save_settings(SettingsState& state, AppSettings settings);

}  // namespace qv::lib
