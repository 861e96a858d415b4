/*
 * Turns a typed query into one SQL statement and runs it. build_search_statement splits the text
 * at white space, gives each word a numbered clause and a LIKE pattern, and adds project,
 * visibility and limit parameters after them. search_assets_blocking binds values by counting up,
 * so the order of `patterns` must equal the order in which clauses were numbered.
 */
#include "core/library/asset_search.h"

#include <fmt/format.h>

#include "support/unicode.h"

namespace qv::core::library {
namespace {

// The word may match in any one of the asset's name, source address, tags, prompts, caption
// sections, folder or projects. The same number is used throughout, so term_clause(2) needs just
// one value bound at ?2.
std::string term_clause(std::size_t n) {
  return fmt::format(
      "(a.name LIKE ?{0} ESCAPE '\\' OR a.source_url LIKE ?{0} ESCAPE '\\' OR EXISTS(SELECT 1 "
      "FROM asset_tags at JOIN tags t ON t.id = at.tag_id WHERE at.asset_id = a.id AND t.name "
      "LIKE ?{0} ESCAPE '\\') OR EXISTS(SELECT 1 FROM asset_prompts ap JOIN prompts pm ON pm.id = "
      "ap.prompt_id WHERE ap.asset_id = a.id AND pm.body LIKE ?{0} ESCAPE '\\') OR EXISTS(SELECT "
      "1 FROM analyses an, json_each(an.payload, '$.sections') s WHERE an.asset_id = a.id AND "
      "an.kind = 'caption' AND json_extract(s.value, '$.body') LIKE ?{0} ESCAPE '\\') OR "
      "EXISTS(SELECT 1 FROM folders f WHERE f.id = a.folder_id AND f.name LIKE ?{0} ESCAPE '\\') "
      "OR EXISTS(SELECT 1 FROM project_assets pa JOIN projects pr ON pr.id = pa.project_id WHERE "
      "pa.asset_id = a.id AND pr.name LIKE ?{0} ESCAPE '\\'))",
      n);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text. Otherwise replacing one backslash by two would find its
    // own output again and never end.
    pos += to.size();
  }
}

}  // namespace

std::string like_pattern(std::string_view term) {
  std::string p(term);
  // Backslashes go first; done later, this step would double the ones added before % and _. The
  // term 50%_a becomes %50\%\_a%.
  replace_all(p, "\\", "\\\\");
  replace_all(p, "%", "\\%");
  replace_all(p, "_", "\\_");
  return "%" + p + "%";
}

SearchStatement build_search_statement(std::string_view query) {
  std::vector<std::string_view> positive, negative;
  for (auto term : text::split_white_space(query)) {
    // "-cat" excludes cat, while a lone "-" is searched for as an ordinary word.
    if (term.size() > 1 && term.front() == '-') {
      negative.push_back(term.substr(1));
    } else {
      positive.push_back(term);
    }
  }
  SearchStatement out;
  // A blank query, or one with exclusions alone, builds no SQL, and the search then answers with
  // an empty list.
  if (positive.empty()) return out;

  std::string clauses;
  std::size_t n = 0;
  for (auto term : positive) {
    // Every positive word must match, though each may do so in a different field.
    if (n) clauses += " AND ";
    clauses += term_clause(++n);
    out.patterns.push_back(like_pattern(term));
  }
  // A NULL source address makes a non-matching term clause NULL rather than false, and NOT NULL
  // would drop the asset; a negative term must only drop assets it actually matches.
  for (auto term : negative) {
    clauses += " AND NOT COALESCE(";
    clauses += term_clause(++n);
    clauses += ", 0)";
    out.patterns.push_back(like_pattern(term));
  }
  // These follow the last word: with two positive words and one negative, n is 3, so project is
  // ?4, the hide flag ?5 and the limit ?6.
  const std::size_t p = n + 1, h = n + 2, l = n + 3;
  // With a project, only its members remain and the hide flag has no effect. Without one, a flag
  // of 1 drops assets that belong to any project.
  out.sql = fmt::format(
      "SELECT {cols} FROM assets a WHERE a.library_hidden=0 AND {clauses} AND (?{p} IS NULL OR "
      "EXISTS(SELECT 1 FROM project_assets pf WHERE pf.asset_id = a.id AND pf.project_id IS "
      "?{p})) AND (?{h} = 0 OR ?{p} IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pg "
      "WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC LIMIT ?{l}",
      fmt::arg("cols", kAssetColumnsA), fmt::arg("clauses", clauses), fmt::arg("p", p),
      fmt::arg("h", h), fmt::arg("l", l));
  return out;
}

Result<std::vector<Asset>> search_assets_blocking(db::Database& db, std::string_view query,
                                                  const ProjectFilter& filter, std::int64_t limit) {
  const SearchStatement stmt = build_search_statement(query);
  if (stmt.empty()) return std::vector<Asset>{};
  auto conn = db.lock();
  // The words are bound and not written into the SQL, so queries with equal numbers of positive
  // and negative words share one statement text.
  auto st = QV_TRY(conn.prepare_cached(stmt.sql));
  int idx = 0;
  for (const auto& pattern : stmt.patterns) st.bind(++idx, pattern);
  st.bind(++idx, filter.project_id);
  st.bind(++idx, std::int64_t{filter.hide_project_assets ? 1 : 0});
  st.bind(++idx, limit);
  return read_asset_rows(st);
}

}  // namespace qv::core::library
