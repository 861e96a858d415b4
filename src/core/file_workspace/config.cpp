#include "core/file_workspace/config.h"

#include "support/json_read.h"

namespace qv::core::file_workspace {

namespace {

// The stored form: paths as text.
struct StoredConfig {
  std::optional<std::string> root;
  std::vector<std::string> places;
  std::map<std::string, std::string> projects;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspaceConfig"}, json::field("root", &StoredConfig::root, json::kDefault),
      json::field("places", &StoredConfig::places),
      json::field("projects", &StoredConfig::projects, json::kDefault));
};

}  // namespace

Result<FileWorkspaceConfig> read_file_workspace_config(std::string_view text) {
  auto stored = QV_TRY(json::read_json_text_result<StoredConfig>(text));
  FileWorkspaceConfig config;
  if (stored.root) config.root = std::filesystem::path(*stored.root);
  for (auto& p : stored.places) config.places.emplace_back(std::move(p));
  for (auto& [id, p] : stored.projects) config.projects.emplace(id, std::filesystem::path(p));
  return config;
}

Result<void> replace_file_workspace_config(FileWorkspaceState& state, FileWorkspaceConfig next) {
  return state.with_config([&](FileWorkspaceConfig& config) -> Result<void> {
    QV_TRY(save_file_workspace_config(state.file_env(), state.config_file(), next));
    config = std::move(next);
    return {};
  });
}

}  // namespace qv::core::file_workspace
