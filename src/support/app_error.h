// The one error type of the back end. Failures are values: every fallible operation returns
// `Result<T>`; nothing is thrown across a layer. The display text is what the user sees.
#pragma once

#include <cerrno>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qv {

// An operating-system I/O failure. `code` is the errno value, 0 for a failure the program
// describes itself (then only `message` is shown).
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(std::string message);
  std::string display() const;
};

// A failure of the SQLite layer: the engine's result code with its own message, or a
// condition of the access layer (code -1) such as a query that returned no row.
struct DbError {
  int code = 0;
  std::string message;

  static DbError no_rows() { return DbError{-1, "Query returned no rows"}; }
  bool is_no_rows() const { return code == -1 && message == "Query returned no rows"; }
  std::string display() const { return message; }
};

// A failure of the schema migration runner, with the runner's own text.
struct MigrationError {
  std::string message;
  std::string display() const { return message; }
};

class AppError {
 public:
  // Declaration order is fixed: it is the order of the debug names and prefixes.
  enum class Kind { Io, Db, Migration, Codex, Jimeng, Cloud, Media, NotFound, Other, Cancelled };

  static AppError io(IoError e) { return AppError(Kind::Io, std::move(e)); }
  static AppError io_errno(int err) { return io(IoError::from_errno(err)); }
  static AppError io(const std::error_code& ec) { return io(IoError::from_error_code(ec)); }
  static AppError db(DbError e) { return AppError(Kind::Db, std::move(e)); }
  static AppError migration(MigrationError e) { return AppError(Kind::Migration, std::move(e)); }
  static AppError codex(std::string text) { return AppError(Kind::Codex, std::move(text)); }
  static AppError jimeng(std::string text) { return AppError(Kind::Jimeng, std::move(text)); }
  static AppError cloud(std::string text) { return AppError(Kind::Cloud, std::move(text)); }
  static AppError media(std::string text) { return AppError(Kind::Media, std::move(text)); }
  static AppError not_found(std::string text) { return AppError(Kind::NotFound, std::move(text)); }
  static AppError other(std::string text) { return AppError(Kind::Other, std::move(text)); }
  // A run ended by its own cancel. It reads as the Codex failure the user has always seen
  // ("codex: 已取消"), but callers tell it apart by kind, never by its text.
  static AppError cancelled() { return AppError(Kind::Cancelled, std::string("已取消")); }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }

  Kind kind() const { return kind_; }
  // The payload of the message variants; empty for Io, Db and Migration.
  const std::string& text() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const DbError* db_error() const { return std::get_if<DbError>(&payload_); }
  const MigrationError* migration_error() const { return std::get_if<MigrationError>(&payload_); }

  friend bool operator==(const AppError& a, const AppError& b);

 private:
  using Payload = std::variant<std::string, IoError, DbError, MigrationError>;
  AppError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

// Prefix + payload text, e.g. "media: 无法解码", "即梦: ...", or the bare text for Other.
std::string format_app_error(const AppError& e);
// Variant name and the payload's debug form, e.g. `Other("x")`. Diagnostics only.
std::string debug_app_error(const AppError& e);
// One JSON string holding the display text: the value a failed UI call is rejected with.
nlohmann::json serialize_app_error(const AppError& e);
// An error of the JSON reader or writer: Other "json: " + its text.
AppError app_error_from_json(std::string_view json_error_text);
inline AppError other_error(std::string_view message) {
  return AppError::other(std::string(message));
}

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace qv

// Propagates the error of a Result out of the enclosing function (returning Result<...>)
// and otherwise yields its value. GCC statement expression.
#define QV_TRY(...)                                                                 \
  ({                                                                                \
    auto&& qv_try_result_ = (__VA_ARGS__);                                          \
    if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                              \
  })

// The same for coroutines returning Result<...>.
#define QV_CO_TRY(...)                                                                 \
  ({                                                                                   \
    auto&& qv_try_result_ = (__VA_ARGS__);                                             \
    if (!qv_try_result_) co_return std::unexpected(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                                 \
  })
