// libFuzzer target for the catalog filter as the page sends it: any JSON value must be read or
// refused without a crash, and a filter that is read must become a condition whose every outside
// text travels as a bound value, one per placeholder, never as SQL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog_browser/catalog_filter.h"
#include "support/json_parse.h"

namespace {

// A text the fixed conditions never contain: if it shows in the SQL, it was pasted in.
bool pasted(const std::string& sql, const std::optional<std::string>& text) {
  return text && text->find(';') != std::string::npos && sql.find(*text) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace browser = qv::core::catalog_browser;
  auto value = qv::json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto filter = browser::parse_catalog_filter(*value);
  if (!filter) return 0;
  auto where = browser::build_catalog_where(*filter);
  if (!where) return 0;
  const auto placeholders = std::count(where->sql.begin(), where->sql.end(), '?');
  if (static_cast<std::size_t>(placeholders) != where->values.size()) __builtin_trap();
  if (pasted(where->sql, filter->id) || pasted(where->sql, filter->project_id) ||
      pasted(where->sql, filter->query) || pasted(where->sql, filter->color)) {
    __builtin_trap();
  }
  // The name pattern: every "%" and "_" of the search text is escaped.
  if (filter->query && !filter->query->empty()) {
    const std::string escaped = browser::escape_like(*filter->query);
    std::string plain;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\') {
        if (++i == escaped.size()) __builtin_trap();
      } else if (escaped[i] == '%' || escaped[i] == '_') {
        __builtin_trap();
      }
      plain.push_back(escaped[i]);
    }
    if (plain != *filter->query) __builtin_trap();
  }
  return 0;
}
