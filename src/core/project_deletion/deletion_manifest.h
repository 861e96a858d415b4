// The record a project deletion leaves on disk before it touches any file, the staged names of
// the files it moves aside, the safety check every deleted file passes, and the recovery that
// settles whatever an interrupted deletion left behind.
//
// Layout: "<library root>/.project-deletions/<operation id>.json" holds one `Manifest`; the file
// at index i of that manifest is staged as ".quorvelle-delete-<operation id>-<i>" in its own
// folder. A project row that still exists means the deletion did not commit (files go back); a
// missing row means it did (staged files are removed).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::project_deletion {

inline constexpr char kStagingFolderName[] = ".project-deletions";
inline constexpr char kStagedNamePrefix[] = ".quorvelle-delete-";

struct Manifest {
  std::string project;
  std::string operation;
  std::vector<std::string> files;  // UTF-8 path texts; the position is the staging index

  static constexpr auto json_record = json::record(
      {.name = "Manifest"}, json::field("project", &Manifest::project),
      json::field("operation", &Manifest::operation), json::field("files", &Manifest::files));
};

// Compact JSON in key order project, operation, files. A path that is not valid UTF-8 fails
// with the JSON error "path contains invalid UTF-8 characters".
Result<std::string> serialize_manifest(const Manifest& manifest);
// The object form (keys in any order, other keys skipped, repeated or missing keys refused) or
// the three-element array form. Errors are JSON errors ("json: ...").
Result<Manifest> parse_manifest(std::string_view text);
// The file's path as manifest text; the JSON error above when it is not valid UTF-8.
Result<std::string> manifest_path_text(const std::filesystem::path& path);

// 26 characters of the Crockford base-32 alphabet, either letter case.
bool is_valid_operation_id(std::string_view id);

std::filesystem::path staging_folder(const assets::LibraryPaths& paths);
// `file` with its last component replaced by ".quorvelle-delete-<operation>-<index>" (appended
// when the path has no file name).
std::filesystem::path staged_deletion_path(const std::filesystem::path& file,
                                           std::string_view operation, std::size_t index);
// Separators unified, a leading "//?/" dropped, lower-cased: the key under which texts found in
// records are matched against a stored path. Folding case only ever keeps more assets.
std::string path_compare_key(const std::filesystem::path& path);

// The canonical path of `file` when a deletion may remove it: an absolute path without "..",
// inside one of the library's managed folders (is_library_managed_path with `data_folder`),
// reached without any symbolic link below that folder, and a plain file. Otherwise
// "文件路径不安全", "文件不在应用创建的素材目录内", "不删除链接文件或目录", "不删除目录" (Other)
// or an Io error.
Result<std::filesystem::path> check_deletable_file(const assets::LibraryPaths& paths,
                                                   file_workspace::FileWorkspaceState* data_folder,
                                                   const std::filesystem::path& file);

// The staging folder must resolve to "<canonical root>/.project-deletions"; otherwise
// "删除恢复目录不安全".
Result<void> check_staging_folder(const std::filesystem::path& staging,
                                  const std::filesystem::path& library_root);

// Writes the manifest as "<operation>.json" in `staging` without ever leaving a torn file under
// that name: the bytes go to a new "<operation>.json.tmp", which is fsynced and moved (never over
// an existing file) to the final name, and then the folder is fsynced. An existing manifest of
// that name is an Io error (EEXIST). Returns the manifest's path.
Result<std::filesystem::path> write_deletion_manifest(files::FileEnv& env,
                                                      const std::filesystem::path& staging,
                                                      const Manifest& manifest);

// Moves the staged files of `manifest` back under their names (`restore`) or removes them, then
// removes the manifest file. An error stops at that entry and keeps the manifest; settling the
// same manifest again continues where it stopped. The caller holds the database lock.
Result<void> settle_deletion_manifest(files::FileEnv& env, const assets::LibraryPaths& paths,
                                      file_workspace::FileWorkspaceState* data_folder,
                                      const std::filesystem::path& manifest_path,
                                      const Manifest& manifest, bool restore);

// Settles every manifest in the staging folder by whether its project row still exists. Takes
// the database lock itself (only when the staging folder exists). The setup step runs it once
// after the database is migrated and the presets are seeded; every project deletion runs it
// first. A manifest that cannot be parsed is renamed to "<name>.unreadable" and logged instead
// of stopping start-up; left-over "*.json.tmp" files (a crash before the manifest existed) are
// removed. Files change through the database's environment.
Result<void> recover_interrupted_deletions(db::Database& db, const assets::LibraryPaths& paths,
                                           file_workspace::FileWorkspaceState* data_folder);

}  // namespace qv::core::project_deletion
