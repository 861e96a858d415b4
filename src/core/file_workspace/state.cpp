/*
 * Resolves where the data folder is and keeps the configuration in memory in step with its JSON
 * file. require_file_root ties the parts together: under the state's lock it chooses the
 * configured or default root, proves it writable and, when no root was configured, saves the new
 * configuration before putting it in the shared state. The snapshot and root getters take the same
 * lock but only copy.
 */
#include "core/file_workspace/state.h"

#include <system_error>

#include "core/file_workspace/config.h"
#include "support/files.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace {

constexpr char kRootUnavailable[] = "FILE_ROOT_REQUIRED:资料目录不可用，请重新连接或选择位置：";
constexpr char kRootNotWritable[] = "FILE_ROOT_REQUIRED:资料目录无法写入，请选择一个可写位置：";

Result<std::string> config_json(const FileWorkspaceConfig& config) {
  auto out = json::write_pretty(QV_TRY(file_workspace_config_json(config)));
  if (!out) return fail(app_error_from_json(out.error()));
  return *out;
}

}  // namespace

FileWorkspaceConfig file_workspace_config_snapshot(FileWorkspaceState& state) {
  return state.with_config([](const FileWorkspaceConfig& c) { return c; });
}

std::filesystem::path current_file_root(FileWorkspaceState& state) {
  return state.with_config(
      [&](const FileWorkspaceConfig& c) { return c.root ? *c.root : state.default_root(); });
}

Result<void> save_file_workspace_config(files::FileEnv& env, const std::filesystem::path& file,
                                        const FileWorkspaceConfig& config) {
  const auto parent = file.parent_path();
  if (parent.empty()) return fail(AppError::other("缺少资料目录"));
  QV_TRY(files::create_folders(env, parent));
  // Converted in full before the write, so a configuration that cannot become JSON leaves an
  // existing file as it was.
  const std::string text = QV_TRY(config_json(config));
  return files::atomic_write_file_unique_tmp(env, file, text);
}

Result<std::filesystem::path> probe_folder_writable(files::FileEnv& env,
                                                    const std::filesystem::path& folder) {
  QV_TRY(files::create_folders(env, folder));
  std::error_code ec;
  // Resolved after the creation step, because canonical fails on a path that does not exist.
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail(AppError::io(ec));
  QV_TRY(files::probe_writable(env, canonical));
  return canonical;
}

Result<std::filesystem::path> require_file_root(FileWorkspaceState& state) {
  // The lock is a plain mutex, so nothing in this callback may call with_config, or a function
  // that uses it, on the same state.
  return state.with_config([&](FileWorkspaceConfig& config) -> Result<std::filesystem::path> {
    if (config.root) {
      std::error_code ec;
      // Checked before the probe, which would create a missing folder: a configured root on an
      // unmounted disk would otherwise come back as a new empty folder.
      if (!std::filesystem::is_directory(*config.root, ec)) {
        return fail(AppError::other(kRootUnavailable + config.root->string()));
      }
    }
    const std::filesystem::path candidate = config.root ? *config.root : state.default_root();
    auto canonical = probe_folder_writable(state.file_env(), candidate);
    if (!canonical) {
      return fail(AppError::other(kRootNotWritable + candidate.string() + "（" +
                                  format_app_error(canonical.error()) + "）"));
    }
    if (!config.root) {
      // Edited on a copy: if the save fails, QV_TRY returns before the assignment and the shared
      // configuration still has no root.
      FileWorkspaceConfig next = config;
      next.root = *canonical;
      QV_TRY(save_file_workspace_config(state.file_env(), state.config_file(), next));
      config = std::move(next);
    }
    return *canonical;
  });
}

}  // namespace qv::core::file_workspace
