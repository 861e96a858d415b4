// The data-folder ("file workspace") state shared by the library: where the data folder is
// and which folder belongs to which project. Loading, moves and commands build on it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::core::file_workspace {

struct FileWorkspaceConfig {
  std::optional<std::filesystem::path> root;            // the data-folder root, if chosen
  std::vector<std::filesystem::path> places;             // extra folders shown with it
  std::map<std::string, std::filesystem::path> projects;  // project id -> its folder, key order
};

class FileWorkspaceState {
 public:
  FileWorkspaceState(std::filesystem::path config_file, std::filesystem::path default_root,
                     FileWorkspaceConfig config)
      : config_file_(std::move(config_file)),
        default_root_(std::move(default_root)),
        config_(std::move(config)) {}

  const std::filesystem::path& config_file() const { return config_file_; }
  const std::filesystem::path& default_root() const { return default_root_; }

  // Runs `f` with the configuration under the state's lock.
  template <class F>
  auto with_config(F&& f) {
    std::lock_guard lock(mu_);
    return f(config_);
  }

 private:
  std::mutex mu_;
  std::filesystem::path config_file_;
  std::filesystem::path default_root_;
  FileWorkspaceConfig config_;
};

// A copy of the configuration, taken under the state's lock.
FileWorkspaceConfig file_workspace_config_snapshot(FileWorkspaceState& state);

}  // namespace qv::core::file_workspace
