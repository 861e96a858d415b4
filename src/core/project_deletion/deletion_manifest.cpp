/*
 * Carries a project deletion through a crash by means of a manifest, a JSON record in the staging
 * folder that lists the original files. Files are staged under a new name in their own folder,
 * worked out again from operation id and list position, so the manifest need not store it.
 * Settling either renames the staged files back or removes them, and deletes the manifest last, so
 * a failure before that leaves it for another run. Recovery lists the leftover manifests and picks
 * the direction from the project row: still there means restore, gone means finish the removal.
 */
#include "core/project_deletion/deletion_manifest.h"

#include <cerrno>
#include <system_error>

#include "support/files.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::project_deletion {
namespace fs = std::filesystem;

namespace {

constexpr char kInvalidUtf8Path[] = "path contains invalid UTF-8 characters";

auto logger() { return log::logger("core::project_deletion"); }

// Whether anything, a dangling link included, is at `p`.
Result<bool> something_at(const fs::path& p) {
  // symlink_status looks at the link itself, so a dangling link counts as taken and a restore will
  // not go over it.
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
  return !ec && st.type() != fs::file_type::not_found;
}

// Whether `p` exists, links followed (a dangling link is nothing).
Result<bool> exists_followed(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  // A path that runs through a plain file counts as absent here, whereas something_at reports it
  // as an error.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail(AppError::io(ec));
  }
  return !ec && st.type() != fs::file_type::not_found;
}

bool has_parent_step(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

Result<std::string> manifest_path_text(const fs::path& path) {
  const std::string& text = path.native();
  if (!text::is_valid_utf8(text)) return fail(app_error_from_json(kInvalidUtf8Path));
  return text;
}

Result<std::string> serialize_manifest(const Manifest& manifest) {
  // Tested ahead of the writer so that a bad path gets the path message and not a JSON error.
  for (const auto& f : manifest.files) {
    if (!text::is_valid_utf8(f)) return fail(app_error_from_json(kInvalidUtf8Path));
  }
  auto out = json::write_json_text(manifest);
  if (!out) return fail(app_error_from_json(out.error()));
  return std::move(*out);
}

Result<Manifest> parse_manifest(std::string_view text) {
  return json::read_json_text_result<Manifest>(text);
}

// Accepts 26 characters of the ULID alphabet in either case: digits, and letters without I, L, O
// and U. Separators and dots cannot pass, which matters because the id becomes part of file names.
bool is_valid_operation_id(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id) {
    const bool digit = c >= '0' && c <= '9';
    const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const bool letter = up >= 'A' && up <= 'Z' && up != 'I' && up != 'L' && up != 'O' && up != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

fs::path staging_folder(const assets::LibraryPaths& paths) {
  return paths.root / kStagingFolderName;
}

// The index keeps two files of one folder apart: entries 0 and 1 end in -0 and -1. Staying in the
// same folder lets a file be staged and restored by a plain rename.
fs::path staged_deletion_path(const fs::path& file, std::string_view operation, std::size_t index) {
  std::string name = kStagedNamePrefix;
  name.append(operation);
  name.push_back('-');
  name += std::to_string(index);
  if (!file.has_filename()) return file / name;
  return file.parent_path() / name;
}

// For comparison only, since case is lost: \\?\C:\Lib becomes //?/C:/Lib, then C:/Lib, then
// c:/lib.
std::string path_compare_key(const fs::path& path) {
  std::string key = text::to_valid_utf8_lossy(path.native());
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  if (key.starts_with("//?/")) key.erase(0, 4);
  return text::to_lower(key);
}

Result<fs::path> check_deletable_file(const assets::LibraryPaths& paths,
                                      file_workspace::FileWorkspaceState* data_folder,
                                      const fs::path& file) {
  // The walk below climbs by text with parent_path, so a ".." step would make it examine the wrong
  // folders.
  if (!file.is_absolute() || has_parent_step(file)) return fail(other_error("文件路径不安全"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return fail(AppError::io(ec));
  const auto managed = assets::is_library_managed_path(paths, data_folder, file);
  if (!managed) return fail(other_error("文件不在应用创建的素材目录内"));

  // Linux names are case-sensitive: the walk stops only at the managed folder itself.
  const std::string managed_key = text::normalize_path_text(*managed);
  // With /lib/m managed and /lib/m/a/b.png given, b.png and a are tested for being links and the
  // walk ends at /lib/m, itself untested.
  fs::path step = file;
  while (true) {
    if (text::normalize_path_text(step) == managed_key) break;
    if (!step.has_relative_path() || step.parent_path() == step) break;
    const auto kind = files::file_kind_no_follow(step);
    if (!kind) return fail(kind.error());
    if (*kind == files::FileKind::Symlink) return fail(other_error("不删除链接文件或目录"));
    step = step.parent_path();
  }

  const auto st = fs::status(canonical, ec);
  if (ec) return fail(AppError::io(ec));
  if (st.type() != fs::file_type::regular) return fail(other_error("不删除目录"));
  return canonical;
}

Result<void> check_staging_folder(const fs::path& staging, const fs::path& library_root) {
  std::error_code ec;
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return fail(AppError::io(ec));
  const fs::path real_root = fs::canonical(library_root, ec);
  if (ec) return fail(AppError::io(ec));
  // Only the resolved root plus the fixed name is accepted, so a staging folder that links
  // elsewhere is refused while a linked library root still works.
  if (real_staging != real_root / kStagingFolderName) {
    return fail(other_error("删除恢复目录不安全"));
  }
  return {};
}

Result<fs::path> write_deletion_manifest(files::FileEnv& env, const fs::path& staging,
                                         const Manifest& manifest) {
  // Serialised before a file is opened, so an invalid path leaves nothing on disk.
  const std::string bytes = QV_TRY(serialize_manifest(manifest));
  const fs::path final_path = staging / (manifest.operation + ".json");
  const fs::path tmp_path = staging / (manifest.operation + ".json.tmp");
  // The temporary's name is fixed so that recovery knows it for what it is.
  QV_TRY(files::write_file_exclusive(env, tmp_path, bytes));
  if (auto r = files::rename_no_replace(env, tmp_path, final_path); !r) {
    std::error_code ec;
    fs::remove(tmp_path, ec);
    return fail(r.error());
  }
  QV_TRY(files::sync_folder(env, staging));
  return final_path;
}

Result<void> settle_deletion_manifest(files::FileEnv& env, const assets::LibraryPaths& paths,
                                      file_workspace::FileWorkspaceState* data_folder,
                                      const fs::path& manifest_path, const Manifest& manifest,
                                      bool restore) {
  // Checked first because the id goes into each staged name built below.
  if (!is_valid_operation_id(manifest.operation)) return fail(other_error("删除恢复记录无效"));
  std::vector<fs::path> touched_folders;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const fs::path original(manifest.files[i]);
    const fs::path staged = staged_deletion_path(original, manifest.operation, i);
    // A file with no staged copy may have been settled by an earlier, interrupted run. Removal
    // skips it; restoring asks that the original be there.
    if (QV_TRY(exists_followed(staged))) {
      QV_TRY(check_deletable_file(paths, data_folder, staged));
      if (!original.has_filename() || original.parent_path() != staged.parent_path()) {
        return fail(other_error("删除恢复路径无效"));
      }
      if (restore) {
        const auto conflict =
            other_error(std::string("恢复冲突，已保留暂存文件：") + staged.string());
        if (QV_TRY(something_at(original))) return fail(conflict);
        // The rename refuses an existing target as well, which covers a file that appears after
        // the look above; EEXIST then gives the same message.
        if (auto r = files::rename_no_replace(env, staged, original); !r) {
          const auto* io = r.error().io_error();
          if (io != nullptr && io->code == EEXIST) return fail(conflict);
          return fail(r.error());
        }
      } else {
        std::error_code ec;
        fs::remove(staged, ec);
        if (ec) return fail(AppError::io(ec));
      }
      touched_folders.push_back(original.parent_path());
    } else if (restore && !QV_TRY(exists_followed(original))) {
      return fail(other_error(std::string("删除恢复文件缺失：") + original.string()));
    }
  }
  // The moves must be on disk before the record that could undo them disappears.
  for (const auto& dir : touched_folders) QV_TRY(files::sync_folder(env, dir));
  std::error_code ec;
  fs::remove(manifest_path, ec);
  if (ec) return fail(AppError::io(ec));
  if (manifest_path.has_parent_path()) QV_TRY(files::sync_folder(env, manifest_path.parent_path()));
  return {};
}

Result<void> recover_interrupted_deletions(db::Database& db, const assets::LibraryPaths& paths,
                                           file_workspace::FileWorkspaceState* data_folder) {
  const fs::path staging = staging_folder(paths);
  std::error_code ec;
  if (!fs::exists(staging, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
    return {};
  }
  QV_TRY(check_staging_folder(staging, paths.root));

  // Held through the whole recovery, so the project lookup and the settling that depends on it
  // happen under one lock.
  auto conn = db.lock();
  // The names are gathered first because the loop further down renames and removes entries of this
  // same folder.
  std::vector<fs::path> entries;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so its error has
  // to be picked up here.
  if (ec) return fail(AppError::io(ec));

  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    if (name.ends_with(".json.tmp")) {
      // A crash before the manifest got its name: no file of that deletion was touched.
      fs::remove(entry, ec);
      if (ec) return fail(AppError::io(ec));
      continue;
    }
    // Also passes over records set aside earlier: X.json.unreadable has the extension .unreadable.
    if (entry.extension().native() != ".json") continue;
    const std::string bytes = QV_TRY(files::read_file_bytes(entry));
    auto manifest = parse_manifest(bytes);
    if (!manifest) {
      // Kept for inspection, but it must not stop every later start-up and deletion.
      fs::path aside = entry;
      aside += ".unreadable";
      // Looks for a free name: .unreadable, then .unreadable-1, .unreadable-2 and so on.
      for (int n = 1; fs::exists(aside, ec); ++n) {
        aside = entry;
        aside += ".unreadable-" + std::to_string(n);
      }
      QV_TRY(files::rename_no_replace(db.file_env(), entry, aside));
      logger()->error("unreadable project deletion manifest {} moved to {}: {}", entry.string(),
                      aside.string(), format_app_error(manifest.error()));
      continue;
    }
    const bool project_exists = QV_TRY(conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", manifest->project));
    // An error ends the run here, and manifests not yet reached wait for the next one.
    QV_TRY(settle_deletion_manifest(db.file_env(), paths, data_folder, entry, *manifest,
                                    project_exists));
  }
  return {};
}

}  // namespace qv::core::project_deletion
