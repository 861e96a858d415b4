// The handle to `library.db`: one SQLite connection behind one non-re-entrant lock.
//
// Two flavours of API, kept apart by type so that a self-deadlock cannot be written:
//
//   * `Database` is what is shared (through `SharedDatabase`). Its only ways in are `lock()` and
//     `try_lock()`, and the few whole operations that lock by themselves (`fts5_available`,
//     `migrate_database`, `seed_classification_presets`, ...) take `Database&`.
//   * `DbConn` is the guard returned by `lock()`: whoever holds one has the connection to
//     itself. `DbConn::transaction()` returns a `Tx` that rolls back when dropped uncommitted.
//     Functions meant for callers that already hold the lock take `DbConn&` or `Tx&`, never
//     `Database&`, and never lock again.
//
// Locking twice on one thread is a programming fault; it aborts with a log line instead of
// hanging. The guard is exception-safe: a throw unwinds the `Tx` (rollback) and the `DbConn`
// (unlock), and the handle stays usable.
//
// The handle also carries what the library's stores reach outside the database through: the
// file environment for the files they make, move or remove, and the clock that stamps their rows
// and names. Both are given at open (the real ones by default) and never change; every store that
// writes files or stamps times takes them from here (`file_env()`, `clock()`), so two libraries in
// one process can live in different environments.
//
// Errors are values: a failed statement gives `AppError::db(DbError{extended code, engine
// message})`, a single-row query without a row gives `DbError::no_rows()`.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/app_error.h"
#include "support/byte_budget.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::db {

class Database;
class DbConn;

// The engine's error of the last call on `db`, as an application error of kind Db.
AppError engine_error(sqlite3* db);
AppError engine_error(sqlite3* db, int rc);

// A blob parameter or column value.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// A prepared statement. Owned statements are finalised on destruction; statements borrowed from
// the connection's cache are reset, unbound and handed back instead.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter binding, 1-based. Errors are rare (index out of range, out of memory) and are
  // reported by the next `step`.
  void bind(int idx, std::nullptr_t);
  void bind(int idx, std::nullopt_t) { bind(idx, nullptr); }
  void bind(int idx, std::int64_t v);
  void bind(int idx, int v) { bind(idx, static_cast<std::int64_t>(v)); }
  void bind(int idx, bool v) { bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind(int idx, double v);
  void bind(int idx, std::string_view v);
  void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
  void bind(int idx, const char* v) { bind(idx, std::string_view(v)); }
  void bind(int idx, Blob v);
  template <class T>
  void bind(int idx, const std::optional<T>& v) {
    if (v) {
      bind(idx, *v);
    } else {
      bind(idx, nullptr);
    }
  }
  template <class... A>
  void bind_all(const A&... args) {
    int idx = 0;
    (bind(++idx, args), ...);
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Resets the statement so it can run again; keeps the bindings.
  void reset();

  // Column readers, 0-based, for the current row. NULL reads as 0 / "" / empty.
  bool is_null(int col) const;
  std::int64_t get_i64(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  // The text in SQLite's own buffer: valid until the next step, reset or read of the column as
  // another type.
  std::string_view get_text_view(int col) const;
  std::vector<std::uint8_t> get_blob(int col) const;
  std::optional<std::int64_t> get_opt_i64(int col) const;
  std::optional<double> get_opt_double(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  int column_count() const;
  // Typed read: std::int64_t, int, bool, double, std::string, std::vector<std::uint8_t> and
  // std::optional of those.
  template <class T>
  T get(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class DbConn;
  friend class Database;
  Statement(sqlite3_stmt* s, Database* cache_owner) : stmt_(s), cache_owner_(cache_owner) {}
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  Database* cache_owner_ = nullptr;  // non-null: borrowed from this database's cache
};

enum class TxMode { Deferred, Immediate, Exclusive };

// What tells a connection that the file may have changed: a commit by another connection moves
// `data_version`, a row written by this one (triggers included) moves `total_changes`, a change
// of the schema by anyone moves `schema_version`. Two equal stamps, each read while the
// connection held no writes of its own, mean the same contents.
struct FileStamp {
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;
  std::int64_t total_changes = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// An answer about the file's contents worked out at `stamp`, kept with the connection.
struct KeptVerdict {
  FileStamp stamp;
  bool value = false;
};

// Locks of whole operations on one library that reach beyond its connection. The handle owns
// them, so every user of one library shares them and two libraries open in one process never
// do. Each is taken before the connection lock, never while holding it.
struct LibraryLocks {
  // An import's duplicate test and the asset row that follows it.
  std::mutex settle;
  // Side records and the files they describe (export passes, restores, project deletions).
  std::mutex creative_files;
  // Decoded pixels held at once by every import into the library, in bytes: concurrent imports
  // share one allowance instead of each bringing its own.
  ByteBudget pixels{256ull << 20};
};

// What a library's stores reach the world through. Both must outlive the handle.
struct LibraryEnv {
  files::FileEnv* files = &files::real_file_env();
  const Clock* clock = &real_clock();
};

class Tx;

// Exclusive use of the connection for as long as it lives. Obtained from `Database::lock()`.
class DbConn {
 public:
  DbConn(DbConn&& o) noexcept;
  DbConn& operator=(DbConn&&) = delete;
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;
  ~DbConn();

  // Statements must not outlive the guard they were prepared on.
  // Prepares one statement (finalised when the returned object goes).
  Result<Statement> prepare(std::string_view sql);
  // Prepares through the connection's statement cache: the same text is prepared once.
  Result<Statement> prepare_cached(std::string_view sql);

  // Runs one statement with the given parameters (?1, ?2, ...) to its end and returns the
  // number of rows it changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = QV_TRY(prepare_cached(sql));
    st.bind_all(args...);
    while (QV_TRY(st.step())) {
    }
    return sqlite3_changes64(raw());
  }
  // Runs every statement of a batch in order, without parameters. On failure, when
  // `failed_statement` is given, it receives the text of the statement that failed.
  Result<void> execute_batch(std::string_view sql, std::string* failed_statement = nullptr);

  // Exactly one row: the mapper's value, or `DbError::no_rows()` when there is none.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& map, const A&... args)
      -> Result<std::invoke_result_t<F&, const Statement&>> {
    auto st = QV_TRY(prepare_cached(sql));
    st.bind_all(args...);
    if (!QV_TRY(st.step())) return fail(AppError::db(DbError::no_rows()));
    return map(static_cast<const Statement&>(st));
  }
  // At most one row: the first row's value or nothing.
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& map, const A&... args)
      -> Result<std::optional<std::invoke_result_t<F&, const Statement&>>> {
    auto st = QV_TRY(prepare_cached(sql));
    st.bind_all(args...);
    if (!QV_TRY(st.step())) return std::nullopt;
    return map(static_cast<const Statement&>(st));
  }
  // Every row, mapped, in the order the engine returns them.
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& map, const A&... args)
      -> Result<std::vector<std::invoke_result_t<F&, const Statement&>>> {
    auto st = QV_TRY(prepare_cached(sql));
    st.bind_all(args...);
    std::vector<std::invoke_result_t<F&, const Statement&>> out;
    while (QV_TRY(st.step())) out.push_back(map(static_cast<const Statement&>(st)));
    return out;
  }
  // The first column of exactly one row.
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) {
    return query_row(
        sql, [](const Statement& s) { return s.get<T>(0); }, args...);
  }

  // Begins a transaction; the `Tx` rolls it back when dropped without `commit()`. Inside an open
  // transaction it is a savepoint of that one (the mode is the outer one's): its commit keeps
  // the work for the outer commit, its rollback undoes only its own work.
  Result<Tx> transaction(TxMode mode = TxMode::Deferred);

  bool in_transaction() const { return sqlite3_get_autocommit(raw()) == 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
  std::int64_t changes() const { return sqlite3_changes64(raw()); }
  sqlite3* raw() const;

  // The handle's environment (see Database).
  files::FileEnv& file_env() const;
  const Clock& clock() const;

  // Whether every asset has its row of search text, as last worked out on this connection (see
  // query_support.h); empty until then.
  std::optional<KeptVerdict>& kept_search_coverage();

 private:
  friend class Database;
  friend class Statement;
  DbConn(Database& db, std::unique_lock<std::mutex> lk);

  Database* db_;
  std::unique_lock<std::mutex> lk_;
};

// An open transaction on a locked connection. `commit()` ends it; dropping it unfinished issues
// ROLLBACK (its failure ignored) unless the connection is already back in autocommit mode. A
// nested one rolls back to its savepoint instead.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(o.conn_), savepoint_(o.savepoint_), open_(o.open_) {
    o.conn_ = nullptr;
  }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<void> commit();
  DbConn& conn() { return *conn_; }
  files::FileEnv& file_env() const { return conn_->file_env(); }
  const Clock& clock() const { return conn_->clock(); }

  // The connection's statement helpers, for code written against a transaction.
  Result<Statement> prepare(std::string_view sql) { return conn_->prepare(sql); }
  Result<Statement> prepare_cached(std::string_view sql) { return conn_->prepare_cached(sql); }
  Result<void> execute_batch(std::string_view sql) { return conn_->execute_batch(sql); }
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    return conn_->execute(sql, args...);
  }
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& map, const A&... args) {
    return conn_->query_row(sql, std::forward<F>(map), args...);
  }
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& map, const A&... args) {
    return conn_->query_optional(sql, std::forward<F>(map), args...);
  }
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& map, const A&... args) {
    return conn_->query_all(sql, std::forward<F>(map), args...);
  }
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) {
    return conn_->query_value<T>(sql, args...);
  }

 private:
  friend class DbConn;
  Tx(DbConn& c, bool savepoint) : conn_(&c), savepoint_(savepoint) {}
  DbConn* conn_;
  bool savepoint_ = false;
  bool open_ = true;
};

// The one connection. Not copyable or movable once shared; create with `open_database`.
class Database {
 public:
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the lock. Aborts when the calling thread already holds it.
  DbConn lock();
  // Takes the lock only when it is free right now. Aborts as `lock()` does on a second take.
  std::optional<DbConn> try_lock();

  const std::filesystem::path& path() const { return path_; }

  LibraryLocks& library_locks() { return *locks_; }

  // Where the library's files are made and moved, and the clock that stamps its rows.
  files::FileEnv& file_env() const { return *env_.files; }
  const Clock& clock() const { return *env_.clock; }

 private:
  friend class DbConn;
  friend class Statement;
  friend Result<Database> open_database(const std::filesystem::path& path, LibraryEnv env);
  friend Result<Database> open_database_read_only(const std::filesystem::path& path,
                                                  LibraryEnv env);
  Database(sqlite3* db, std::filesystem::path path, LibraryEnv env);
  void drop_cache() noexcept;
  void give_back(sqlite3_stmt* s) noexcept;
  void refuse_relock() const;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  LibraryEnv env_;
  std::unique_ptr<std::mutex> mu_;
  std::atomic<std::thread::id> owner_{};
  // Statements of `prepare_cached` that are not in use, by SQL text. Only touched under the lock.
  std::unordered_multimap<std::string, sqlite3_stmt*> cache_;
  std::unique_ptr<LibraryLocks> locks_;
  // Only touched under the lock.
  std::optional<KeptVerdict> search_coverage_;
};

using SharedDatabase = std::shared_ptr<Database>;

// Opens (creating when missing) the database file read-write, with extended result codes, a
// busy time-out of 5,000 ms, then "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;".
// ":memory:" opens a private in-memory database. Fails with the engine's message as a Db error.
Result<Database> open_database(const std::filesystem::path& path, LibraryEnv env = {});
SharedDatabase new_shared_database(Database db);

// Opens an existing database file read-only (never created), with extended result codes and
// the same busy time-out, as a defensive connection (see below) that also refuses functions a
// stored schema could call (trusted_schema=OFF), then "PRAGMA foreign_keys=ON;". For tools that
// read a library file someone hands them. Fails with the engine's message as a Db error.
Result<Database> open_database_read_only(const std::filesystem::path& path, LibraryEnv env = {});

// Turns on SQLITE_DBCONFIG_DEFENSIVE: no writable_schema, no direct writes to shadow tables,
// so a crafted library file cannot corrupt itself through the statements we run on it.
// trusted_schema stays as it is: the library's own full-text triggers need it on read-write
// connections.
Result<void> make_connection_defensive(Database& db);

// Whether an ordinary or virtual table of that name exists (views, indexes and triggers do not
// count). Runs on the caller's locked connection.
Result<bool> table_exists(DbConn& conn, std::string_view name);

// Whether the engine was built with FTS5. Takes and releases the lock itself.
Result<bool> fts5_available(Database& db);

// ---- typed column reads -------------------------------------------------------------------
template <class T>
T Statement::get(int col) const {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return get_i64(col);
  } else if constexpr (std::is_same_v<T, int>) {
    return static_cast<int>(get_i64(col));
  } else if constexpr (std::is_same_v<T, bool>) {
    return get_i64(col) != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return get_double(col);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(col);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return get_blob(col);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return get_opt_i64(col);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return get_opt_double(col);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return get_opt_text(col);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (is_null(col)) return std::nullopt;
    return get_i64(col) != 0;
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace qv::db
