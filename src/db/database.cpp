#include "db/database.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace qv::db {

AppError engine_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return AppError::db(DbError{rc, msg ? msg : sqlite3_errstr(rc)});
}

AppError engine_error(sqlite3* db) {
  return engine_error(db, db ? sqlite3_extended_errcode(db) : SQLITE_ERROR);
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), cache_owner_(o.cache_owner_) {
  o.stmt_ = nullptr;
  o.cache_owner_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_owner_ = std::exchange(o.cache_owner_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (cache_owner_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_owner_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_owner_ = nullptr;
}

void Statement::bind(int idx, std::nullptr_t) { sqlite3_bind_null(stmt_, idx); }
void Statement::bind(int idx, std::int64_t v) { sqlite3_bind_int64(stmt_, idx, v); }
void Statement::bind(int idx, double v) { sqlite3_bind_double(stmt_, idx, v); }
void Statement::bind(int idx, std::string_view v) {
  sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int idx, Blob v) {
  sqlite3_bind_blob64(stmt_, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error; reset so a cached copy is clean for its next user.
  auto err = engine_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::get_i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::get_text(int col) const { return std::string(get_text_view(col)); }
std::string_view Statement::get_text_view(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::vector<std::uint8_t> Statement::get_blob(int col) const {
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}
std::optional<std::int64_t> Statement::get_opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_i64(col);
}
std::optional<double> Statement::get_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_double(col);
}
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- DbConn ---------------------------------------------------------------------------------

DbConn::DbConn(Database& db, std::unique_lock<std::mutex> lk) : db_(&db), lk_(std::move(lk)) {
  db_->owner_.store(std::this_thread::get_id());
}

DbConn::DbConn(DbConn&& o) noexcept : db_(o.db_), lk_(std::move(o.lk_)) { o.db_ = nullptr; }

DbConn::~DbConn() {
  if (db_ && lk_.owns_lock()) db_->owner_.store(std::thread::id{});
}

sqlite3* DbConn::raw() const { return db_->db_; }

files::FileEnv& DbConn::file_env() const { return db_->file_env(); }

const Clock& DbConn::clock() const { return db_->clock(); }

std::optional<KeptVerdict>& DbConn::kept_search_coverage() { return db_->search_coverage_; }

Result<Statement> DbConn::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(engine_error(raw(), rc));
  if (!st) return fail(AppError::db(DbError{SQLITE_MISUSE, "empty statement"}));
  return Statement(st, nullptr);
}

Result<Statement> DbConn::prepare_cached(std::string_view sql) {
  auto& cache = db_->cache_;
  if (auto it = cache.find(std::string(sql)); it != cache.end()) {
    sqlite3_stmt* st = it->second;
    cache.erase(it);
    return Statement(st, db_);
  }
  auto st = QV_TRY(prepare(sql));
  sqlite3_stmt* s = std::exchange(st.stmt_, nullptr);
  return Statement(s, db_);
}

Result<void> DbConn::execute_batch(std::string_view sql, std::string* failed_statement) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(raw(), p, static_cast<int>(end - p), &st, &tail);
    auto text = [&] { return std::string(p, tail && tail > p ? tail : end); };
    if (rc != SQLITE_OK) {
      if (failed_statement) *failed_statement = text();
      return fail(engine_error(raw(), rc));
    }
    if (st) {
      Statement owned(st, nullptr);
      for (;;) {
        auto r = owned.step();
        if (!r) {
          if (failed_statement) *failed_statement = text();
          return fail(r.error());
        }
        if (!*r) break;
      }
    }
    if (!tail || tail == p) break;
    p = tail;
  }
  return {};
}

Result<Tx> DbConn::transaction(TxMode mode) {
  if (in_transaction()) {
    QV_TRY(execute_batch("SAVEPOINT qv_tx"));
    return Tx(*this, true);
  }
  const char* begin = mode == TxMode::Immediate   ? "BEGIN IMMEDIATE"
                      : mode == TxMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                  : "BEGIN DEFERRED";
  QV_TRY(execute_batch(begin));
  return Tx(*this, false);
}

// ---- Tx -------------------------------------------------------------------------------------

Tx::~Tx() {
  if (!conn_ || !open_ || !conn_->in_transaction()) return;
  // Failure ignored: the connection is given back either way. A savepoint that an error already
  // took away with the whole transaction leaves nothing to undo.
  sqlite3_exec(conn_->raw(), savepoint_ ? "ROLLBACK TO qv_tx; RELEASE qv_tx" : "ROLLBACK", nullptr,
               nullptr, nullptr);
}

Result<void> Tx::commit() {
  auto r = conn_->execute_batch(savepoint_ ? "RELEASE qv_tx" : "COMMIT");
  if (!r) return r;  // the destructor rolls back what is left open
  open_ = false;     // a released savepoint leaves the outer transaction open
  return {};
}

// ---- Database -------------------------------------------------------------------------------

Database::Database(sqlite3* db, std::filesystem::path path, LibraryEnv env)
    : db_(db),
      path_(std::move(path)),
      env_(env),
      mu_(std::make_unique<std::mutex>()),
      locks_(std::make_unique<LibraryLocks>()) {}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      env_(o.env_),
      mu_(std::move(o.mu_)),
      cache_(std::move(o.cache_)),
      locks_(std::move(o.locks_)),
      search_coverage_(std::move(o.search_coverage_)) {}

Database::~Database() {
  if (!db_) return;
  drop_cache();
  sqlite3_close_v2(db_);
}

void Database::drop_cache() noexcept {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
}

void Database::give_back(sqlite3_stmt* s) noexcept {
  try {
    cache_.emplace(sqlite3_sql(s), s);
  } catch (...) {
    sqlite3_finalize(s);
  }
}

void Database::refuse_relock() const {
  if (owner_.load() == std::this_thread::get_id()) {
    // std::mutex is not re-entrant: waiting here would hang this thread for good.
    spdlog::critical("database lock taken twice on one thread ({})", path_.string());
    std::abort();
  }
}

DbConn Database::lock() {
  refuse_relock();
  return DbConn(*this, std::unique_lock<std::mutex>(*mu_));
}

std::optional<DbConn> Database::try_lock() {
  refuse_relock();
  std::unique_lock<std::mutex> lk(*mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return DbConn(*this, std::move(lk));
}

namespace {

// The raw connection with extended result codes and the busy time-out, nothing else set.
Result<sqlite3*> open_connection(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = engine_error(raw, rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return raw;
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& path, LibraryEnv env) {
  Database db(QV_TRY(open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                               SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX)),
              path, env);
  {
    auto conn = db.lock();
    QV_TRY(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
    // The engine's default page cache (2 MiB) is far smaller than a library of some ten
    // thousand files, so every search of the generation records or the analyses went back to
    // the file for each page. The cache only grows as pages are read; the file is unchanged.
    QV_TRY(conn.execute_batch("PRAGMA cache_size = -65536;"));
    // Pages read through a memory map are not copied into that cache first: the first search
    // after start, which reads every asset, costs the pages the system already holds. The
    // engine caps the size at what it was built for.
    QV_TRY(conn.execute_batch("PRAGMA mmap_size = 2147418112;"));
    // The search-text triggers gather each changed asset's rows in a temporary table; kept in
    // a file, every row written made and removed one, and rewriting 100k analyses took minutes
    // in system calls. They are small: memory holds them.
    QV_TRY(conn.execute_batch("PRAGMA temp_store = MEMORY;"));
  }
  return db;
}

Result<void> make_connection_defensive(Database& db) {
  auto conn = db.lock();
  int on = 0;
  const int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
  if (rc != SQLITE_OK) return fail(engine_error(conn.raw(), rc));
  if (on != 1) return fail(AppError::db(DbError{SQLITE_ERROR, "defensive mode not available"}));
  return {};
}

Result<Database> open_database_read_only(const std::filesystem::path& path, LibraryEnv env) {
  Database db(QV_TRY(open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)), path, env);
  QV_TRY(make_connection_defensive(db));
  {
    auto conn = db.lock();
    QV_TRY(conn.execute_batch("PRAGMA trusted_schema=OFF; PRAGMA foreign_keys=ON;"));
  }
  return db;
}

SharedDatabase new_shared_database(Database db) {
  return std::make_shared<Database>(std::move(db));
}

Result<bool> table_exists(DbConn& conn, std::string_view name) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
}

Result<bool> fts5_available(Database& db) {
  auto conn = db.lock();
  auto n = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_compile_options WHERE compile_options = 'ENABLE_FTS5'"));
  return n > 0;
}

}  // namespace qv::db
