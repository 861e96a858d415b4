/*
 * Moves a whole library to a new root and finishes the move after a restart. migrate_library
 * copies the media folders, snapshots the database, makes the shared connection read-only, copies
 * media again for late changes, rewrites stored paths in the snapshot and renames it into place,
 * writing the marker file last. The old library stays until adopt_configured_library_root finds
 * that marker, repairs leftover paths and removes the old files. A failure after the snapshot
 * makes the old library writable again, and abandon_library_move does so for a finished move.
 */
#include "core/migrate/library_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_workspace/moves.h"
#include "core/replication/store.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unique_fd.h"

namespace qv::core::migrate {
namespace fs = std::filesystem;

namespace {

void pause_point(std::string_view point) { detail::migrate_pauses.at(point); }

constexpr char kSameRoot[] = "新位置与当前素材库相同";
constexpr char kNestedRoot[] = "新位置不能是当前素材库的子目录或父目录";
constexpr char kTargetHasLibrary[] = "目标目录已包含素材库（library.db 已存在）";
constexpr char kTargetNotWritable[] = "目标目录不可写：";
constexpr char kTargetDiffers[] = "目标已有不同内容，原目录保持不变：";
constexpr char kMoveAwaitsRestart[] = "已有待迁移计划，请先取消或重启完成";

Result<fs::path> absolute_root(const fs::path& p) {
  if (p.empty()) {
    return fail(AppError::io(IoError::custom("cannot make an empty path absolute")));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return fail(AppError::io(ec));
  // "/lib/" and "/lib" are one folder for the tests below.
  while (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

// `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    // Whole components are compared, so "/a/libs" is not below "/a/lib", as a plain text prefix
    // would have it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Equal paths also count as nested, so callers test equality first to give the more exact message.
bool nested(const fs::path& a, const fs::path& b) { return within(a, b) || within(b, a); }

// Links on the way are resolved as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// ---- the media copy ----------------------------------------------------------------------

struct SourceState {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

Result<SourceState> source_state(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  return SourceState{
      static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What the move knows of each target file: the source's state when it was copied or accepted,
// and whether this move wrote it (only such a file may be replaced by a newer copy).
struct Landed {
  SourceState source;
  bool ours = false;
};

// Copies folder trees and remembers what it did to each target file. One instance must serve both
// passes of a move, since the second relies on landed_ to skip unchanged files and to tell its own
// copies from files that were there before.
class TreeCopy {
 public:
  explicit TreeCopy(files::FileEnv& env) : env_(env) {}

  // One file: a new target is written under a temporary name and moved in without replacing;
  // an existing one is kept when equal, replaced only when this move wrote it, refused otherwise.
  Result<void> copy_file(const fs::path& from, const fs::path& to) {
    const SourceState now = QV_TRY(source_state(from));
    const std::string key = to.native();
    auto seen = landed_.find(key);
    std::error_code ec;
    // The link itself is examined, so a dangling link at the target counts as existing and is not
    // taken for a free name.
    const auto status = fs::symlink_status(to, ec);
    // A missing target can be reported as an error here, and it is the normal case of a first
    // copy.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
    if (!fs::exists(status)) {
      QV_TRY(files::copy_file_no_replace(env_, from, to));
      landed_[key] = {now, true};
      return {};
    }
    // Same size and modification time as in an earlier pass: nothing is read. A file that has
    // grown from 10 to 12 bytes since then goes on to the replacement below.
    if (seen != landed_.end() && seen->second.source == now) return {};
    if (seen != landed_.end() && seen->second.ours) {
      // Our own earlier copy of a file that changed since: the newer content takes its place.
      const fs::path tmp = to.parent_path() / ("." + ids::new_uuid_v4() + ".tmp");
      // The temporary file lies beside the target, so the rename stays within one folder and swaps
      // the content in one step.
      QV_TRY(files::copy_file_no_replace(env_, from, tmp));
      if (env_.rename(tmp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(AppError::io_errno(err));
      }
      landed_[key] = {now, true};
      return {};
    }
    // The type test comes first, so a link or folder at the target is refused without being read.
    if (!fs::is_regular_file(status) || QV_TRY(file_workspace::fingerprint_file(to)) !=
                                            QV_TRY(file_workspace::fingerprint_file(from))) {
      return fail(other_error(kTargetDiffers + text::path_text(to)));
    }
    // Accepted because its content is equal, but not ours: if the source changes later, the
    // comparison runs again and refuses a difference instead of overwriting.
    landed_[key] = {now, false};
    return {};
  }

  // Every item below `from`, folders entered, links counted as one item and not entered.
  Result<void> list(const fs::path& from, const fs::path& rel, std::vector<fs::path>& files,
                    std::vector<fs::path>& folders) {
    std::error_code ec;
    fs::directory_iterator it(from / rel, ec);
    if (ec) return fail(AppError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path item = rel / it->path().filename();
      const auto st = it->symlink_status(ec);
      if (ec) return fail(AppError::io(ec));
      if (fs::is_directory(st)) {
        folders.push_back(item);
        QV_TRY(list(from, item, files, folders));
      } else {
        files.push_back(item);
      }
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; its
    // error shows up here.
    if (ec) return fail(AppError::io(ec));
    return {};
  }

  // Copies the tree, reporting "copy" progress when `progress` is given.
  Result<void> copy_tree(const fs::path& from, const fs::path& to,
                         const MigrateProgressSink* progress) {
    std::vector<fs::path> files, folders;
    QV_TRY(list(from, {}, files, folders));
    QV_TRY(files::create_folders(env_, to));
    for (const auto& f : folders) QV_TRY(files::create_folders(env_, to / f));
    const std::uint64_t total = files.size();
    std::uint64_t done = 0;
    for (const auto& f : files) {
      QV_TRY(copy_file(from / f, to / f));
      ++done;
      if (progress) emit_migrate_progress(*progress, "copy", done, total);
      pause_point("copied-file");
    }
    return {};
  }

 private:
  files::FileEnv& env_;
  std::unordered_map<std::string, Landed> landed_;
};

struct FolderPair {
  const char* stage;
  fs::path from;
  fs::path to;
};

std::vector<FolderPair> media_pairs(const assets::LibraryPaths& from,
                                    const assets::LibraryPaths& to) {
  return {{"images", from.images_dir, to.images_dir},
          {"layers", from.root / "layers", to.root / "layers"},
          {"thumbnails", from.thumbnails_dir, to.thumbnails_dir},
          // The video replication store lives under the root too.
          {"video-replication", from.root / "video-replication", to.root / "video-replication"}};
}

// A missing folder and a link to a folder both give false, so callers skip them.
bool examinable_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

Result<void> fsync_file(files::FileEnv& env, const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno));
  UniqueFd owned(fd);
  if (env.fsync(fd) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// query_only belongs to the connection, not to the database file, so it blocks writes through this
// shared connection until it is set back or the connection ends.
Result<void> set_query_only(db::Database& db, bool on) {
  auto conn = db.lock();
  QV_TRY(conn.execute_batch(on ? "PRAGMA query_only=1" : "PRAGMA query_only=0"));
  return {};
}

// Only a completed move leaves the shared connection read-only, until the restart adopts it.
Result<bool> move_awaits_restart(db::Database& db) {
  auto conn = db.lock();
  return QV_TRY(conn.query_value<std::int64_t>("PRAGMA query_only")) != 0;
}

Result<void> write_marker(files::FileEnv& env, const fs::path& root, const fs::path& old_root,
                          bool adopted) {
  nlohmann::ordered_json doc{{"old_root", text::path_text(old_root)}, {"adopted", adopted}};
  auto text = json::write_pretty(doc);
  if (!text) return fail(app_error_from_json(text.error()));
  return files::atomic_write_file_unique_tmp(env, root / kLibraryMoveMarker, *text);
}

// ---- the path rewrite --------------------------------------------------------------------

struct Rebase {
  std::string from;
  std::string to;
};

std::optional<std::string> rebase_text(std::string_view text, const std::vector<Rebase>& pairs) {
  for (const auto& r : pairs) {
    if (text == r.from) return r.to;
    // The character after the prefix must be a slash: with "/a/images" to "/b/images",
    // "/a/images/x.png" becomes "/b/images/x.png" while "/a/images2/x.png" stays as it is.
    if (text.size() > r.from.size() && text.starts_with(r.from) && text[r.from.size()] == '/') {
      return r.to + std::string(text.substr(r.from.size()));
    }
  }
  return std::nullopt;
}

// Rewrites string values in place at any depth, leaving object keys alone, and tells whether
// something changed so that the caller can skip the write.
bool rebase_json(nlohmann::json& v, const std::vector<Rebase>& pairs) {
  if (v.is_string()) {
    auto next = rebase_text(v.get_ref<const std::string&>(), pairs);
    if (!next) return false;
    v = std::move(*next);
    return true;
  }
  bool changed = false;
  if (v.is_object() || v.is_array()) {
    // The recursive call stands on the left of ||, so it still runs for the items after the first
    // change.
    for (auto& item : v) changed = rebase_json(item, pairs) || changed;
  }
  return changed;
}

// A text as it appears inside a JSON string.
std::string json_escaped(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts off the surrounding quotes; a folder name such as a\b comes out as a\\b.
  return quoted.substr(1, quoted.size() - 2);
}

// `json` selects the treatment: a JSON column is searched for the path anywhere and then walked
// value by value, while a plain one must start with it.
struct StoredColumn {
  const char* table;
  const char* column;
  bool json;
};

// Our own constants: the only identifiers pasted into SQL here.
constexpr std::array<StoredColumn, 5> kLibraryColumns = {{
    {"assets", "store_path", false},
    {"assets", "thumb_path", false},
    {"analyses", "payload", true},
    {"task_queue", "payload", true},
    {"local_agent_runs", "checkpoint_json", true},
}};

}  // namespace

namespace detail {
constinit support::PausePoints migrate_pauses;
}  // namespace detail

void emit_migrate_progress(const MigrateProgressSink& sink, std::string_view stage,
                           std::uint64_t done, std::uint64_t total) {
  if (!sink) return;
  // For a copy of 120 files the sink hears 50, 100 and 120. The start of a stage is sent as 0 of 0
  // and passes too.
  if (done % 50 != 0 && done != total) return;
  sink(MigrateProgress{std::string(stage), done, total});
}

// Writes a real file instead of reading permission bits, which would miss a read-only volume. The
// probe gets a fresh ULID in its name, so that O_TRUNC does not meet an existing file.
Result<void> check_target_writable(const fs::path& new_root) {
  const fs::path probe = new_root / (".quorvelle-write-probe-" + ids::new_ulid());
  auto written = [&]() -> Result<void> {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::io_errno(errno));
    UniqueFd owned(fd);
    QV_TRY(files::write_all(files::real_file_env(), fd, "probe"));
    return {};
  }();
  std::error_code ignored;
  fs::remove(probe, ignored);
  if (!written) {
    const auto* io = written.error().io_error();
    return fail(
        other_error(kTargetNotWritable + (io ? io->display() : format_app_error(written.error()))));
  }
  return {};
}

Result<std::string> migrate_library(db::Database& db, const assets::LibraryPaths& current,
                                    std::string_view new_root_text,
                                    const MigrateProgressSink& progress) {
  files::FileEnv& env = db.file_env();
  // A second move could copy everything and would then fail on its snapshot of a read-only
  // library: refuse before the target is touched.
  if (QV_TRY(move_awaits_restart(db))) return fail(other_error(kMoveAwaitsRestart));
  const fs::path old_root = QV_TRY(absolute_root(current.root));
  const fs::path new_root = QV_TRY(absolute_root(fs::path(std::string(new_root_text))));
  if (old_root == new_root) return fail(other_error(kSameRoot));
  if (nested(old_root, new_root)) return fail(other_error(kNestedRoot));
  // The same tests on the folders the paths lead to, so that a link cannot hide either case.
  const fs::path old_real = resolved(old_root);
  const fs::path new_real = resolved(new_root);
  if (old_real == new_real) return fail(other_error(kSameRoot));
  if (nested(old_real, new_real)) return fail(other_error(kNestedRoot));

  QV_TRY(files::create_folders(env, new_root));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_root / "library.db", ec))) {
    return fail(other_error(kTargetHasLibrary));
  }
  QV_TRY(check_target_writable(new_root));
  const assets::LibraryPaths next = QV_TRY(assets::create_library_paths(new_root));

  TreeCopy copy(env);
  const auto pairs = media_pairs(current, next);
  for (const auto& pair : pairs) {
    if (!examinable_folder(pair.from)) continue;
    emit_migrate_progress(progress, pair.stage, 0, 0);
    QV_TRY(copy.copy_tree(pair.from, pair.to, &progress));
  }

  emit_migrate_progress(progress, "db", 0, 0);
  // Built under a temporary name in the target root, so that library.db appears there by a rename,
  // with its paths already rewritten.
  const fs::path snapshot = new_root / (".library.db." + ids::new_uuid_v4() + ".tmp");
  const auto remove_snapshot = [&] {
    std::error_code ignored;
    // The snapshot is later opened as a database, so SQLite may have left its WAL and
    // shared-memory files beside it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(fs::path(snapshot.string() + suffix), ignored);
    }
  };
  auto taken = [&]() -> Result<void> {
    // The lock is held from the snapshot until query_only is set, so no write through this
    // connection can fall between the two and be lost to the copy.
    auto conn = db.lock();
    auto st = QV_TRY(conn.prepare("VACUUM INTO ?1"));
    st.bind(1, snapshot.string());
    QV_TRY(st.step());
    // Whatever the program would write from here on would miss the copy.
    return conn.execute_batch("PRAGMA query_only=1");
  }();
  if (!taken) {
    remove_snapshot();
    return fail(taken.error());
  }
  pause_point("snapshot-taken");

  auto finish = [&]() -> Result<void> {
    // Files that appeared or changed while the first pass ran.
    for (const auto& pair : pairs) {
      if (!examinable_folder(pair.from)) continue;
      QV_TRY(copy.copy_tree(pair.from, pair.to, nullptr));
    }
    // Reference records name their copied video by its absolute path.
    if (examinable_folder(next.root / "video-replication")) {
      QV_TRY(replication::rebase_reference_paths(env, next.root / "video-replication", old_root,
                                                 new_root));
    }
    {
      // The inner block ends the transaction and closes the copy before its file is synced and
      // renamed.
      auto copy_db = QV_TRY(db::open_database(snapshot, {.files = &env, .clock = &db.clock()}));
      auto conn = copy_db.lock();
      auto tx = QV_TRY(conn.transaction());
      QV_TRY(rewrite_moved_library_paths(conn, current.root, new_root));
      QV_TRY(tx.commit());
    }
    // The order matters: content first, then the name, then the folder entry, so that a crash does
    // not leave library.db naming content that was not yet written out.
    QV_TRY(fsync_file(env, snapshot));
    // Fails if a library.db has appeared since the check at the start, rather than replacing it.
    QV_TRY(files::rename_no_replace(env, snapshot, next.db_path));
    QV_TRY(files::sync_folder(env, new_root));
    // Last: only a root holding a whole library says where it came from, so the start-up never
    // removes a library on the word of a half-made copy.
    return write_marker(env, new_root, current.root, false);
  };
  if (auto done = finish(); !done) {
    // The old library goes back to normal use. Media already copied stays at the target, where a
    // new attempt accepts files of equal content.
    remove_snapshot();
    (void)set_query_only(db, false);
    return fail(done.error());
  }
  pause_point("renamed");
  return text::path_text(new_root);
}

// Without the marker, adoption returns before it removes anything, so the old library is kept and
// can be written again. The copied files are left at the target.
Result<void> abandon_library_move(db::Database& db, const fs::path& new_root) {
  std::error_code ignored;
  fs::remove(new_root / kLibraryMoveMarker, ignored);
  return set_query_only(db, false);
}

// Rewrites paths at or below the old images and thumbnails folders and returns the number of rows
// updated, so a payload with three such paths counts once. It opens no transaction: the caller's
// makes the whole rewrite one step.
Result<std::int64_t> rewrite_moved_library_paths(db::DbConn& conn, const fs::path& old_root,
                                                 const fs::path& new_root) {
  if (old_root.empty() || new_root.empty()) {
    return fail(AppError::io(IoError::custom("cannot make an empty path absolute")));
  }
  const fs::path old_abs = QV_TRY(absolute_root(old_root));
  const fs::path new_abs = QV_TRY(absolute_root(new_root));
  std::vector<Rebase> pairs;
  for (const char* name : {"images", "thumbnails"}) {
    pairs.push_back({(old_abs / name).string(), (new_abs / name).string()});
  }
  // JSON columns hold paths in escaped form, so the filter has to look for that form, while the
  // walk later compares decoded strings.
  const std::string esc_images = json_escaped(pairs[0].from);
  const std::string esc_thumbs = json_escaped(pairs[1].from);

  std::int64_t changed = 0;
  for (const auto& col : kLibraryColumns) {
    const std::string column = col.column;
    // instr() matches bytes exactly: no wildcards, no case folding. Only a candidate filter;
    // the boundary and the JSON walk below decide.
    const std::string select = "SELECT rowid, " + column + " FROM " + col.table + " WHERE " +
                               column + " IS NOT NULL AND (instr(" + column + ", ?1) " +
                               (col.json ? "> 0" : "= 1") + " OR instr(" + column + ", ?2) " +
                               (col.json ? "> 0" : "= 1") + ")";
    const std::string& first = col.json ? esc_images : pairs[0].from;
    const std::string& second = col.json ? esc_thumbs : pairs[1].from;
    auto rows = QV_TRY(conn.query_all(
        select,
        [](const db::Statement& s) {
          return std::pair{s.get_i64(0), s.get_text(1)};
        },
        first, second));
    const std::string update =
        std::string("UPDATE ") + col.table + " SET " + column + "=?1 WHERE rowid=?2";
    for (auto& [rowid, text] : rows) {
      std::string next;
      if (col.json) {
        auto value = json::parse_json(text);
        // The filter also finds the path in the middle of a text. A payload that cannot be parsed,
        // or in which no value begins with the path, is left as stored.
        if (!value || !rebase_json(*value, pairs)) continue;
        auto out = json::write_compact(*value);
        if (!out) return fail(app_error_from_json(out.error()));
        next = std::move(*out);
      } else {
        auto rebased = rebase_text(text, pairs);
        if (!rebased) continue;
        next = std::move(*rebased);
      }
      changed += QV_TRY(conn.execute(update, next, rowid));
    }
  }
  return changed;
}

Result<std::int64_t> rewrite_library_root_paths(db::Database& db, const fs::path& old_root,
                                                const fs::path& new_root) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const std::int64_t n = QV_TRY(rewrite_moved_library_paths(conn, old_root, new_root));
  QV_TRY(tx.commit());
  return n;
}

// Removes these names alone and leaves other entries of the folder. Errors are ignored, so an item
// that cannot be removed does not stop the rest.
void remove_library_layout(const fs::path& folder) {
  for (const char* name :
       {"images", "layers", "thumbnails", "library.db", "library.db-wal", "library.db-shm"}) {
    std::error_code ec;
    fs::remove_all(folder / name, ec);
  }
}

// Removal of the old library has to pass each test in turn: a readable marker, not yet adopted,
// that names `data_dir` as the origin, and two folders that do not overlap. A failed test ends the
// call without an error and leaves both folders as they are.
Result<void> adopt_configured_library_root(db::Database& db, const fs::path& data_dir,
                                           const fs::path& library_root) {
  auto log = log::logger("");
  const fs::path marker = library_root / kLibraryMoveMarker;
  auto text = files::read_file_bytes(marker, 1 << 20);
  if (!text) {
    log->warn("library root {} holds no record of a completed move; {} is left as it is",
              text::path_text(library_root), text::path_text(data_dir));
    return {};
  }
  auto doc = json::parse_json(*text);
  if (!doc || !doc->is_object() || !doc->contains("old_root") || !(*doc)["old_root"].is_string()) {
    log->warn("library move record {} cannot be read; {} is left as it is", text::path_text(marker),
              text::path_text(data_dir));
    return {};
  }
  // An earlier start already finished this move; without the test, each start would clear the data
  // directory again.
  if (auto adopted = doc->find("adopted");
      adopted != doc->end() && adopted->is_boolean() && adopted->get<bool>()) {
    return {};
  }
  const fs::path moved_from = fs::path((*doc)["old_root"].get<std::string>());
  const fs::path data_real = resolved(data_dir);
  const fs::path root_real = resolved(library_root);
  if (resolved(moved_from) != data_real) {
    log->warn("library root {} was moved from {}, not from {}; nothing is removed",
              text::path_text(library_root), text::path_text(moved_from),
              text::path_text(data_dir));
    return {};
  }
  // With one folder inside the other, the removal could reach into the new library.
  if (root_real == data_real || nested(root_real, data_real)) {
    log->warn("library root {} and data directory {} overlap; nothing is removed",
              text::path_text(library_root), text::path_text(data_dir));
    return {};
  }
  // Paths are repaired before anything is removed, so a database error returns while the old files
  // are still there.
  const std::int64_t n = QV_TRY(rewrite_library_root_paths(db, data_dir, library_root));
  if (n > 0) log->info("repaired {} migrated library path records", n);
  std::error_code ignored;
  fs::create_directories(data_dir, ignored);
  remove_library_layout(data_dir);
  // A failed update is just logged: the next start repeats the steps, with the paths already
  // rewritten and the old layout already cleared.
  if (auto w = write_marker(db.file_env(), library_root, moved_from, true); !w) {
    log->warn("library move record {} not updated: {}", text::path_text(marker),
              format_app_error(w.error()));
  }
  return {};
}

}  // namespace qv::core::migrate
