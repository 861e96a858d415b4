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

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::file_workspace {

struct FileWorkspaceConfig {
  std::optional<std::filesystem::path> root;              // the data-folder root, if chosen
  std::vector<std::filesystem::path> places;              // extra folders shown with it
  std::map<std::string, std::filesystem::path> projects;  // project id -> its folder, key order
};

class FileWorkspaceState {
 public:
  // Files of the data folder (the configuration, probes) are made through `env`, which must
  // outlive the state.
  FileWorkspaceState(std::filesystem::path config_file, std::filesystem::path default_root,
                     FileWorkspaceConfig config, files::FileEnv& env = files::real_file_env())
      : config_file_(std::move(config_file)),
        default_root_(std::move(default_root)),
        config_(std::move(config)),
        env_(&env) {}

  const std::filesystem::path& config_file() const { return config_file_; }
  files::FileEnv& file_env() const { return *env_; }
  const std::filesystem::path& default_root() const { return default_root_; }

  // Runs `f` with the configuration under the state's lock. `f` may replace the configuration
  // only after the new one has been saved to `config_file()`.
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
  files::FileEnv* env_;
};

// A copy of the configuration, taken under the state's lock.
FileWorkspaceConfig file_workspace_config_snapshot(FileWorkspaceState& state);

// The configured data-folder root, else the default one. A copy; nothing on disk is checked.
std::filesystem::path current_file_root(FileWorkspaceState& state);

// Writes the configuration to `file` as pretty-printed JSON ({"root", "places", "projects"})
// through a uniquely named temporary beside it, so the file is never torn. Missing parent
// folders are created; a path without a parent is Other "缺少资料目录"; a path that is not
// valid UTF-8 is "json: path contains invalid UTF-8 characters"; file failures are Io.
Result<void> save_file_workspace_config(files::FileEnv& env, const std::filesystem::path& file,
                                        const FileWorkspaceConfig& config);

// Creates `folder` when missing, proves a file can be made, written, flushed and removed there,
// and returns the folder's canonical path. Every failure is Io.
Result<std::filesystem::path> probe_folder_writable(files::FileEnv& env,
                                                    const std::filesystem::path& folder);

// The canonical data-folder root for an operation that puts files into it, holding the state's
// lock throughout. A configured root that is not an existing folder fails with Other
// "FILE_ROOT_REQUIRED:资料目录不可用，请重新连接或选择位置：<root>" (the default is not tried);
// a root (configured or default) that cannot be written fails with
// "FILE_ROOT_REQUIRED:资料目录无法写入，请选择一个可写位置：<path>（<io error>）". When the default
// root was taken it is recorded as `root` in file-workspace.json first (a save failure is
// returned and nothing changes).
Result<std::filesystem::path> require_file_root(FileWorkspaceState& state);

}  // namespace qv::core::file_workspace
