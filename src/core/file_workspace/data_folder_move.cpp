/*
 * Previews, schedules and cancels a move of the data folder, without moving any of the data
 * itself. validate_move_target resolves source and target, refuses overlaps and occupied targets,
 * scans the source and condenses the whole picture into a token. schedule_file_workspace_move
 * repeats that validation, continues only if the token equals the one it was given, and stores a
 * "pending" status with the old and the new configuration. Scheduling and cancelling hold
 * move_state_lock from reading the status to writing it, so neither acts on a state the other is
 * changing.
 */
#include "core/file_workspace/data_folder_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/file_workspace/config.h"
#include "core/file_workspace/restore_record.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

constexpr char kLinkInside[] = "目录包含链接，无法完整迁移：";
constexpr char kLibraryName[] = "QuorvelleLibrary";

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir does not lead to
// closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Times before 1970 become 0, since the result is unsigned. 2 seconds and 5 nanoseconds give
// 2000000005.
std::uint64_t modified_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Folds only A to Z, independent of the locale: 'Q' (81) becomes 'q' (113), while bytes of
// non-ASCII characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// canonical resolves links and needs the whole path to exist, so a missing folder is an Io error
// here.
Result<fs::path> canonical_io(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

// Refuses invalid bytes instead of replacing them; with replacement, two different names could
// give the same token text.
Result<std::string> utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!text::is_valid_utf8(s)) {
    return fail(app_error_from_json("path contains invalid UTF-8 characters"));
  }
  return s;
}

// Something at `target`, not followed: a link, a file, or a folder with any entry at all.
Result<bool> occupied(const fs::path& target) {
  // lstat looks at the entry itself, so a link counts as occupied even when it points to an empty
  // folder. Only ENOENT means free; other failures are passed on.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(AppError::io_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  if (ec) return fail(AppError::io(ec));
  return it != fs::directory_iterator();
}

// Proves files can be made where the move will put its target.
Result<void> probe_target_place(files::FileEnv& env, const fs::path& folder) {
  // The random part of the name keeps the probe from colliding with an existing file, which an
  // exclusive create would refuse.
  const fs::path probe = folder / (".quorvelle-write-" + ids::new_uuid_v4());
  auto fd = files::create_exclusive(env, probe);
  if (!fd) {
    const auto* io = fd.error().io_error();
    return fail(
        other_error("目标位置无法写入：" + (io ? io->display() : format_app_error(fd.error()))));
  }
  Result<void> wrote = files::write_all(env, fd->get(), "probe");
  if (wrote && env.fsync(fd->get()) != 0) wrote = fail(AppError::io_errno(errno));
  fd->reset();
  // The probe is removed even after a failed write, so no stray file stays behind; the write error
  // is then reported ahead of the removal error.
  const bool removed = env.unlink(probe.c_str()) == 0;
  // Copied at once, because later calls may overwrite errno.
  const int remove_errno = errno;
  if (!wrote) return wrote;
  if (!removed) return fail(AppError::io_errno(remove_errno));
  return {};
}

}  // namespace

Result<std::vector<MoveEntry>> scan_move_source(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(other_error("原资料目录不可用，请先连接原磁盘"));
  // Only real folders are entered from the folder itself, so every entry's canonical path lies
  // below it exactly when the folder is named canonically; checking that once saves a realpath
  // per entry.
  const auto canonical = fs::canonical(folder, ec);
  if (ec) return fail(AppError::io(ec));
  const bool named_canonically = canonical == folder;

  std::vector<MoveEntry> out;
  // Holds paths relative to the folder, the empty one standing for the folder itself. An explicit
  // stack keeps deep trees from using up the call stack.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    const fs::path rel = std::move(stack.back());
    stack.pop_back();
    const fs::path dir = rel.empty() ? folder : folder / rel;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return fail(AppError::io_errno(errno));
    const int dfd = ::dirfd(d.get());
    while (true) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return fail(AppError::io_errno(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(AppError::io_errno(errno));
      }
      fs::path child = rel / fs::path(std::string(name));
      // A folder that was not named canonically fails at its first entry, with the same message as
      // a link inside it; if it is empty, it passes.
      if (S_ISLNK(st.st_mode) || !named_canonically) {
        return fail(other_error(kLinkInside + (folder / child).string()));
      }
      MoveEntry entry;
      entry.path = child;
      // Anything that is neither a link nor a folder is listed like a file. Folders are recorded
      // without their modification time, so that time does not influence the token.
      if (S_ISDIR(st.st_mode)) {
        entry.directory = true;
        stack.push_back(child);
      } else {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified = modified_ns(st);
      }
      out.push_back(std::move(entry));
      // Checked after each entry, so an oversized tree stops the scan early; exactly
      // kMaxMoveEntries entries still pass.
      if (out.size() > kMaxMoveEntries) {
        return fail(other_error("目录超过五十万项，请先拆分后迁移"));
      }
    }
  }
  // readdir returns entries in no fixed order. Sorting makes two scans of an unchanged folder
  // produce the same list and therefore the same token.
  std::stable_sort(out.begin(), out.end(), [](const MoveEntry& a, const MoveEntry& b) {
    return a.path.compare(b.path) < 0;
  });
  return out;
}

Result<std::string> move_preview_token(const fs::path& source, const fs::path& target,
                                       const FileWorkspaceConfig& config,
                                       const std::vector<MoveEntry>& entries) {
  // ordered_json keeps insertion order, so equal input gives equal text and an equal hash. A
  // renamed, resized or newly modified file, or another configuration, changes it.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["path"] = QV_TRY(utf8_path(e.path));
    o["size"] = e.size;
    o["modified"] = e.modified;
    o["directory"] = e.directory;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  doc.push_back(QV_TRY(utf8_path(source)));
  doc.push_back(QV_TRY(utf8_path(target)));
  doc.push_back(QV_TRY(file_workspace_config_json(config)));
  doc.push_back(std::move(list));
  auto text = json::write_compact(doc);
  if (!text) return fail(app_error_from_json(text.error()));
  return sha256_hex(*text);
}

Result<MovePreview> validate_move_target(FileWorkspaceState& state, std::string_view parent,
                                         const fs::path& library_root) {
  const FileWorkspaceConfig before = file_workspace_config_snapshot(state);
  const fs::path current = before.root ? *before.root : state.default_root();
  MovePreview preview;
  std::error_code ec;
  struct stat current_st {};
  const bool current_exists = ::stat(current.c_str(), &current_st) == 0;
  // The default folder has not been created yet, so there is nothing to copy. A missing path
  // cannot be canonicalised, so its parent is resolved and the name appended.
  if (!before.root && !current_exists) {
    const fs::path parent_of = current.parent_path();
    if (parent_of.empty() || parent_of == current || !current.has_filename()) {
      return fail(other_error("默认位置无效"));
    }
    preview.source = QV_TRY(canonical_io(parent_of)) / current.filename();
    preview.create_only = true;
  } else {
    // A folder that is configured or was found must resolve; if it does not, the move is refused
    // instead of being treated as an empty start.
    auto c = fs::canonical(current, ec);
    if (ec) return fail(other_error("QuorvelleLibrary 当前不可用，请先连接原磁盘"));
    preview.source = c;
  }

  const fs::path chosen = QV_TRY(canonical_io(fs::path(std::string(parent))));
  if (!fs::is_directory(chosen, ec)) return fail(other_error("请选择目标文件夹"));
  // Avoids nesting the library in itself: "/d" gives "/d/QuorvelleLibrary", while a chosen
  // "/d/quorvellelibrary" is used as it stands.
  preview.target =
      ascii_iequal(chosen.filename().string(), kLibraryName) ? chosen : chosen / kLibraryName;

  // Asked both ways round, so that neither folder may contain the other; a copy into its own
  // source would otherwise meet its own output.
  if (same_path_key(preview.source, preview.target) ||
      same_path_key(preview.target, preview.source)) {
    return fail(other_error("目标不能与原目录相同，也不能互为父子目录"));
  }
  const fs::path library = QV_TRY(canonical_io(library_root));
  if (same_path_key(preview.target, library) || same_path_key(library, preview.target) ||
      same_path_key(library, preview.source)) {
    return fail(other_error("资料文件夹不能包含或覆盖本机数据库与缓存目录"));
  }
  if (QV_TRY(occupied(preview.target))) {
    return fail(other_error("目标 QuorvelleLibrary 必须为空；不会合并或覆盖已有文件"));
  }

  std::vector<MoveEntry> entries;
  if (!preview.create_only) entries = QV_TRY(scan_move_source(preview.source));
  // Read again after the scan, which can take long; the token and the project count below use this
  // one snapshot.
  const FileWorkspaceConfig config = file_workspace_config_snapshot(state);
  preview.token = QV_TRY(move_preview_token(preview.source, preview.target, config, entries));
  for (const auto& e : entries) {
    if (!e.directory) ++preview.files;
    preview.bytes += e.size;
  }
  for (const auto& [id, folder] : config.projects) {
    if (same_path_key(folder, preview.source)) ++preview.projects;
  }
  return preview;
}

// No status, or one in another state such as "cancelled", lets a new plan through.
Result<void> refuse_while_move_pending(const std::optional<MoveStatus>& status) {
  if (status && (status->state == "pending" || status->state == "copying")) {
    return fail(other_error("已有待迁移计划，请先取消或重启完成"));
  }
  return {};
}

Result<void> cancel_file_workspace_move(FileWorkspaceState& state) {
  std::lock_guard lock(move_state_lock());
  auto status = QV_TRY(read_move_status(state.config_file()));
  // With no plan at all, cancelling succeeds and writes nothing. Cancelling a second time is
  // refused, as the state is then no longer "pending".
  if (!status) return {};
  if (status->state != "pending") return fail(other_error("只有尚未执行的迁移可以取消"));
  status->state = "cancelled";
  return write_move_status(state.file_env(), move_state_path(state.config_file()), *status);
}

// Works on a copy, so the configuration passed in stays as it was. Folders for which path_key
// gives no result keep their paths.
FileWorkspaceConfig moved_config(const FileWorkspaceConfig& config, const fs::path& source,
                                 const fs::path& target) {
  FileWorkspaceConfig next = config;
  next.root = target;
  for (auto& [id, folder] : next.projects) {
    if (auto moved = path_key(folder, source, target)) folder = *moved;
  }
  for (auto& place : next.places) {
    if (auto moved = path_key(place, source, target)) place = *moved;
  }
  return next;
}

Result<void> schedule_file_workspace_move(FileWorkspaceState& state, const fs::path& library_root,
                                          db::Database& db, std::string_view parent,
                                          std::string_view token) {
  std::lock_guard lock(move_state_lock());
  QV_TRY(refuse_while_move_pending(QV_TRY(read_move_status(state.config_file()))));
  const MovePreview preview = QV_TRY(validate_move_target(state, parent, library_root));
  // If a file grew from 10 to 12 bytes since the preview, the token differs and the plan is
  // refused, so what gets scheduled is what was previewed.
  if (preview.token != token) return fail(other_error("目录或配置已变化，请重新选择并预览"));
  {
    // The database lock covers only this check and is released before the probe touches the disk.
    auto conn = db.lock();
    QV_TRY(check_no_busy_work(conn));
  }
  std::error_code ec;
  // The target may not exist yet; its parent is then the place where it has to be created.
  const fs::path probe_in =
      fs::is_directory(preview.target, ec) ? preview.target : preview.target.parent_path();
  QV_TRY(probe_target_place(state.file_env(), probe_in));

  MoveStatus status;
  status.id = ids::new_uuid_v4();
  status.state = "pending";
  status.source = preview.source;
  status.target = preview.target;
  // Both configurations go into the status file, and the next one is derived from this same
  // snapshot. The live configuration is not changed here.
  status.old_config = file_workspace_config_snapshot(state);
  status.next_config = moved_config(status.old_config, preview.source, preview.target);
  status.create_only = preview.create_only;
  return write_move_status(state.file_env(), move_state_path(state.config_file()), status);
}

}  // namespace qv::core::file_workspace
