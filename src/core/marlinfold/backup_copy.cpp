/*
 * Makes a checked copy of a library database through SQLite's online backup and puts it in a
 * rehearsal folder. backup_copy settles the paths before it opens the source, then fills a
 * temporary file beside the target, checks it and renames it. The final name appears only in that
 * last step, so a failed backup or check leaves no partial copy under it. Failures after the
 * temporary exists remove it together with SQLite's side files.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/marlinfold/tool.h"
#include "support/files.h"
#include "support/ids.h"

namespace qv::core::marlinfold {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

// The copy connection; closed before the file may take its name, so no -wal or -shm is left.
struct CopyConnection {
  sqlite3* db = nullptr;
  ~CopyConnection() { close(); }
  void close() {
    // The test and the reset below let the destructor run after an explicit close without closing
    // twice.
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// A new, empty file beside the copy under a name nobody else can have chosen; an empty file is
// an empty database.
std::expected<fs::path, std::string> create_exclusive_temporary(const fs::path& copy_path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path temp = copy_path.parent_path() /
                    ("." + copy_path.filename().string() + "." + ids::new_ulid() + ".tmp");
    // O_EXCL makes the open fail when the name exists, so a foreign file is never reused; the loop
    // then tries a fresh id, eight times at most. Other errors end it at once.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST) {
      return std::unexpected("无法创建副本 " + copy_path.string() + ": " + os_error(errno));
    }
  }
  return std::unexpected("无法创建副本 " + copy_path.string() + ": " + os_error(EEXIST));
}

// SQLite appends these suffixes to the full database name. Those that do not exist are simply
// passed over.
void remove_temporary(const fs::path& temp) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((temp.string() + suffix).c_str());
  }
}

std::expected<void, std::string> run_online_backup(sqlite3* source, CopyConnection& copy,
                                                   const BackupPacing& pacing) {
  // The destination is the first argument, and SQLite reports a failed init on that connection,
  // hence copy.error().
  sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source, "main");
  if (!backup) return std::unexpected("无法初始化 SQLite 在线备份: " + copy.error());
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    // Busy and locked are passing states: the step is tried again after the pause. Other codes end
    // the loop.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (pacing.pause.count() > 0) std::this_thread::sleep_for(pacing.pause);
  }
  // Called however the loop ended, since it frees the backup object, which must be gone before the
  // copy is closed.
  const int finish_rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const std::string text = finish_rc != SQLITE_OK ? copy.error() : sqlite3_errstr(rc);
    return std::unexpected("SQLite 在线备份失败: " + text);
  }
  return {};
}

std::expected<void, std::string> check_copy_integrity(CopyConnection& copy) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(copy.db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    return std::unexpected("副本完整性检查失败: " + copy.error());
  }
  const int rc = sqlite3_step(st);
  std::string first;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Copied out because finalizing the statement frees the column's text.
    if (text) first.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return std::unexpected("副本完整性检查失败: " + copy.error());
  // SQLite answers a sound database with the single row "ok" and otherwise lists problems, so the
  // first row is enough to decide.
  if (first != "ok") return std::unexpected("副本完整性检查未通过: " + first);
  return {};
}

// Copies into the temporary and checks it; the temporary is closed afterwards either way.
std::expected<void, std::string> copy_into(db::Database& source, const fs::path& temp,
                                           const fs::path& copy_path, const BackupPacing& pacing) {
  CopyConnection copy;
  // Without the create flag this opens only the file made beforehand and cannot bring a new one
  // into being.
  if (sqlite3_open_v2(temp.c_str(), &copy.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return std::unexpected("无法创建副本 " + copy_path.string() + ": " + copy.error());
  }
  sqlite3_db_config(copy.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  {
    // Held for the whole backup, pauses included, and dropped before the integrity check, which
    // needs only the copy.
    auto conn = source.lock();
    auto copied = run_online_backup(conn.raw(), copy, pacing);
    if (!copied) return copied;
  }
  auto checked = check_copy_integrity(copy);
  if (!checked) return checked;
  copy.close();
  return {};
}

}  // namespace

ToolResult backup_copy(const std::string& source, const std::string& destination,
                       const BackupPacing& pacing) {
  auto source_path = locate_database_file(source);
  if (!source_path) return std::unexpected(source_path.error());
  const fs::path dest(destination);
  struct stat st {};
  // An early answer before any work; the rename at the end covers a file that appears later.
  if (::stat(dest.c_str(), &st) == 0) return std::unexpected("拒绝覆盖已有副本: " + destination);
  if (!dest.has_relative_path()) return std::unexpected("副本路径缺少父目录");
  const fs::path parent = dest.parent_path();
  // A bare name such as "x.db" has an empty parent, for which realpath fails, so the folder must
  // be spelled out, as in "./x.db".
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  if (!real) {
    return std::unexpected("无法定位副本目录 " + parent.string() + ": " + os_error(errno));
  }
  const fs::path folder(real.get());
  // Judged on the resolved path, after links and ".." have been followed, not on the text the
  // caller typed.
  if (!in_copy_folder(folder)) {
    return std::unexpected("拒绝备份：目标必须位于 marlinfold-copy-* 演练目录");
  }
  const fs::path name = dest.filename();
  // A destination ending in a slash has an empty file name.
  if (name.empty() || name == "." || name == "..") return std::unexpected("副本路径缺少文件名");
  const fs::path copy_path = folder / name;

  auto db = open_library_db(*source_path);
  if (!db) return std::unexpected(format_app_error(db.error()));
  auto temp = create_exclusive_temporary(copy_path);
  if (!temp) return std::unexpected(temp.error());
  auto copied = copy_into(*db, *temp, copy_path, pacing);
  if (!copied) {
    remove_temporary(*temp);
    return std::unexpected(copied.error());
  }
  // Only a checked copy takes the name, and never over a file that appeared meanwhile.
  if (auto moved = files::rename_no_replace(db->file_env(), *temp, copy_path); !moved) {
    remove_temporary(*temp);
    const auto* io = moved.error().io_error();
    // The name was taken after the first test, so the caller gets the same refusal as there.
    if (io && io->code == EEXIST) return std::unexpected("拒绝覆盖已有副本: " + destination);
    const std::string why =
        io && io->code != 0 ? os_error(io->code) : format_app_error(moved.error());
    return std::unexpected("无法创建副本 " + copy_path.string() + ": " + why);
  }
  return copy_path.string();
}

}  // namespace qv::core::marlinfold
