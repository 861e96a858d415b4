// Checked column reads for row mappers: each read fails with the database layer's own error
// instead of quietly turning a NULL or a wrong storage class into 0 or "".
//
// Messages follow the access layer's wording, which the UI shows after "db: ":
//   "Invalid column type Null at index: 2, name: kind"
//   "Conversion error from type Text at index: 0, invalid node kind: Asset"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

// "Invalid column type <Type> at index: <col>, name: <column name>" for the current row.
AppError invalid_column_type(const Statement& st, int col);
// "Conversion error from type <type_name> at index: <col>, <message>".
AppError conversion_error(std::string_view type_name, int col, std::string_view message);

// Text (NULL and non-text values fail; text that is not UTF-8 is a conversion error).
Result<std::string> read_text(const Statement& st, int col);
Result<std::optional<std::string>> read_opt_text(const Statement& st, int col);
// A text value's bytes as stored, UTF-8 or not (NULL and non-text values fail): for a JSON text
// whose parse refuses what is not UTF-8, so that such a text reads as one that does not parse.
Result<std::string> read_text_bytes(const Statement& st, int col);
// The same checks without a copy: the view stays valid until the statement steps or resets.
Result<std::string_view> read_text_view(const Statement& st, int col);
Result<std::optional<std::string_view>> read_opt_text_view(const Statement& st, int col);
// Integer storage class only.
Result<std::int64_t> read_i64(const Statement& st, int col);
Result<std::optional<std::int64_t>> read_opt_i64(const Statement& st, int col);
// Real or integer storage class, as a 64-bit float.
Result<double> read_real(const Statement& st, int col);
Result<std::optional<double>> read_opt_real(const Statement& st, int col);

// Index of the first result column called `name`, ASCII case ignored as SQL does, or -1.
int column_index(const Statement& st, std::string_view name);
// The same, failing with "Invalid column name: <name>" when there is no such column.
Result<int> require_column(const Statement& st, std::string_view name);

// Every row of `sql` through a mapper that returns Result<T>; the first failing row ends the read.
template <class F, class... A>
auto query_rows(DbConn& conn, std::string_view sql, F&& map, const A&... args)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind_all(args...);
  std::vector<T> out;
  while (QV_TRY(st.step())) out.push_back(QV_TRY(map(static_cast<const Statement&>(st))));
  return out;
}

// The first row of `sql` through such a mapper, or nothing when there is no row.
template <class F, class... A>
auto query_first(DbConn& conn, std::string_view sql, F&& map, const A&... args)
    -> Result<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind_all(args...);
  if (!QV_TRY(st.step())) return std::nullopt;
  return QV_TRY(map(static_cast<const Statement&>(st)));
}

}  // namespace qv::db
