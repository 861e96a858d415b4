/*
 * Reads single columns of a statement's current row, checking the stored type before taking the
 * value, so that a mismatch becomes a Db error instead of one of SQLite's silent conversions. The
 * optional readers turn NULL into nullopt and pass everything else to their strict counterpart, so
 * a wrong type still fails there. Columns are addressed by index; the lookups at the end turn a
 * result column's name into one.
 */
#include "db/row_read.h"

#include <fmt/format.h>

#include <cstring>

#include "support/unicode.h"

namespace qv::db {
namespace {

std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Ask before fetching the value: once SQLite has converted a column, its reported type is
// undefined.
int type_of(const Statement& st, int col) { return sqlite3_column_type(st.raw(), col); }

}  // namespace

AppError invalid_column_type(const Statement& st, int col) {
  // SQLite may return null here, for instance when memory runs out; the message then carries an
  // empty name.
  const char* name = sqlite3_column_name(st.raw(), col);
  return AppError::db(
      DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                           type_name(type_of(st, col)), col, name ? name : "")});
}

AppError conversion_error(std::string_view type, int col, std::string_view message) {
  return AppError::db(
      DbError{SQLITE_MISMATCH,
              fmt::format("Conversion error from type {} at index: {}, {}", type, col, message)});
}

// Leaves the encoding unchecked, so the result may not be valid UTF-8.
Result<std::string> read_text_bytes(const Statement& st, int col) {
  if (type_of(st, col) != SQLITE_TEXT) return fail(invalid_column_type(st, col));
  return st.get_text(col);
}

Result<std::string> read_text(const Statement& st, int col) {
  std::string value = QV_TRY(read_text_bytes(st, col));
  // A stored text that is not UTF-8 would make every JSON reply built from it invalid.
  if (!text::is_valid_utf8(value)) return fail(conversion_error("Text", col, "invalid utf-8"));
  return value;
}

Result<std::optional<std::string>> read_opt_text(const Statement& st, int col) {
  if (type_of(st, col) == SQLITE_NULL) return std::nullopt;
  return QV_TRY(read_text(st, col));
}

// The view points into SQLite's own buffer: copy it before the statement is stepped, reset or
// finalized.
Result<std::string_view> read_text_view(const Statement& st, int col) {
  if (type_of(st, col) != SQLITE_TEXT) return fail(invalid_column_type(st, col));
  // Text is fetched before its length, because fetching may convert the encoding and change the
  // byte count.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  const std::string_view value(bytes ? bytes : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
  if (!text::is_valid_utf8(value)) return fail(conversion_error("Text", col, "invalid utf-8"));
  return value;
}

Result<std::optional<std::string_view>> read_opt_text_view(const Statement& st, int col) {
  if (type_of(st, col) == SQLITE_NULL) return std::nullopt;
  return QV_TRY(read_text_view(st, col));
}

Result<std::int64_t> read_i64(const Statement& st, int col) {
  // A REAL is refused even when whole: 3.0 fails rather than becoming 3.
  if (type_of(st, col) != SQLITE_INTEGER) return fail(invalid_column_type(st, col));
  return st.get_i64(col);
}

Result<std::optional<std::int64_t>> read_opt_i64(const Statement& st, int col) {
  if (type_of(st, col) == SQLITE_NULL) return std::nullopt;
  return QV_TRY(read_i64(st, col));
}

Result<double> read_real(const Statement& st, int col) {
  const int t = type_of(st, col);
  // Integers are accepted and widened, so a stored 3 reads as 3.0; beyond 2^53 the result may be
  // rounded.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(invalid_column_type(st, col));
  return st.get_double(col);
}

Result<std::optional<double>> read_opt_real(const Statement& st, int col) {
  if (type_of(st, col) == SQLITE_NULL) return std::nullopt;
  return QV_TRY(read_real(st, col));
}

int column_index(const Statement& st, std::string_view name) {
  const int n = st.column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(st.raw(), i);
    // Equal lengths are required first, since the bounded comparison alone would let "id" match
    // "id_x". Case is ignored for ASCII letters only, and the first of several equal names wins.
    if (c && std::strlen(c) == name.size() &&
        sqlite3_strnicmp(c, name.data(), static_cast<int>(name.size())) == 0) {
      return i;
    }
  }
  return -1;
}

Result<int> require_column(const Statement& st, std::string_view name) {
  const int col = column_index(st, name);
  if (col < 0) {
    return fail(AppError::db(DbError{SQLITE_RANGE, fmt::format("Invalid column name: {}", name)}));
  }
  return col;
}

}  // namespace qv::db
