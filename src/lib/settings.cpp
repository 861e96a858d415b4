/*
 * Loads the settings record from its file, serialises it and saves it back. Loading parses the
 * text as JSON and then reads the typed record, falling back to defaults when either step fails.
 * Saves go through save_locked, which writes the file before replacing the record in memory.
 */
#include "lib/settings.h"

#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <system_error>

#include "core/records/auto_name_reply.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::lib {
namespace {

namespace fs = std::filesystem;

// AppSettings declares none of these keys, so writing the record back drops them: a file holding
// `theme` and `cloud_mock` keeps `theme` and loses `cloud_mock`.
constexpr std::array<std::string_view, 5> kLegacyKeys = {"cloud_enabled", "cloud_supabase_url",
                                                         "cloud_supabase_publishable_key",
                                                         "cloud_supabase_anon_key", "cloud_mock"};

// The file may hold the key of an outside service: owner-only.
constexpr mode_t kSettingsFileMode = 0600;

Result<void> write_settings_file(const fs::path& path, const AppSettings& settings) {
  // Serialised first, so a record that cannot become text fails before the disk is touched.
  const std::string text = QV_TRY(serialize_settings(settings, /*pretty=*/true));
  std::error_code ec;
  // A bare file name has no parent path and needs no directory.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  return files::atomic_write_file(files::real_file_env(), path, text, kSettingsFileMode);
}

}  // namespace

std::string default_auto_analyze_prompt() {
  return std::string(core::records::kDefaultNamingPrompt);
}

std::string default_dreamina_model_version() { return "5.0Pro"; }

ScreenshotShortcuts default_screenshot_shortcuts() { return ScreenshotShortcuts{}; }

AppSettings default_settings() { return AppSettings{}; }

Result<std::string> serialize_settings(const AppSettings& settings, bool pretty) {
  const nlohmann::ordered_json value = json::write_json(settings);
  auto text = pretty ? json::write_pretty(value) : json::write_compact(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

Result<std::shared_ptr<SettingsState>> load_settings(const fs::path& path) {
  std::error_code ec;
  // A status error counts as a missing file too. Nothing is written here.
  if (!fs::exists(fs::status(path, ec)) || ec) {
    return std::make_shared<SettingsState>(path, default_settings());
  }
  const std::string text = QV_TRY(files::read_text_file_utf8(path));

  auto parsed = json::parse_json(text);
  if (!parsed) {
    spdlog::warn("settings file {} is not JSON ({}); using defaults", path.string(),
                 parsed.error());
    return std::make_shared<SettingsState>(path, default_settings());
  }
  // Looked up in the raw JSON, because the typed record ignores unknown keys and would not show
  // them.
  bool has_legacy = false;
  if (parsed->is_object()) {
    for (auto key : kLegacyKeys) has_legacy = has_legacy || parsed->contains(key);
  }
  auto record = json::read_json<AppSettings>(*parsed);
  if (!record) {
    // Keep the unreadable file as it is: the user may still repair it by hand.
    spdlog::warn("settings file {} is not a readable record ({}); using defaults", path.string(),
                 record.error());
    return std::make_shared<SettingsState>(path, default_settings());
  }
  // A failed rewrite fails the whole load, although the record was read.
  if (has_legacy) {
    QV_TRY(write_settings_file(path, *record));
  }
  return std::make_shared<SettingsState>(path, std::move(*record));
}

// The copy is made before the shared lock is released.
AppSettings settings_snapshot(const SettingsState& state) {
  std::shared_lock lock(state.mu_);
  return state.settings_;
}

// The caller must hold `mu_` exclusively. A failed write returns before the assignment, so memory
// keeps the old record.
Result<void> SettingsState::save_locked(AppSettings settings) {
  QV_TRY(write_settings_file(path_, settings));
  settings_ = std::move(settings);
  return {};
}

// The mutex is not recursive: calling this from inside an update() builder would deadlock.
Result<void> save_settings(SettingsState& state, AppSettings settings) {
  std::unique_lock lock(state.mu_);
  return state.save_locked(std::move(settings));
}

}  // namespace qv::lib
