#include "core/assets/asset_search.h"

#include <fmt/format.h>

#include "db/query_support.h"
#include "support/unicode.h"

namespace qv::core::assets {
namespace {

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
    pos += to.size();
  }
}

}  // namespace

std::string like_pattern(std::string_view term) {
  std::string p(term);
  replace_all(p, "\\", "\\\\");
  replace_all(p, "%", "\\%");
  replace_all(p, "_", "\\_");
  return "%" + p + "%";
}

namespace {

struct Terms {
  std::vector<std::string_view> positive, negative;
};

Terms split_terms(std::string_view query) {
  Terms out;
  for (auto term : text::split_white_space(query)) {
    if (term.size() > 1 && term.front() == '-') {
      out.negative.push_back(term.substr(1));
    } else {
      out.positive.push_back(term);
    }
  }
  return out;
}

enum class Narrowing { kNone, kOnePass, kPerAsset };

// `kOnePass`: the ids of the assets that the search text (db/query_support.h) cannot rule out
// are collected in one pass over that text: the risky ones and those whose text matches every
// positive word. An asset outside them is passed over unless it has no text at all;
// `text_covers_every_asset` drops that test when every asset with an id is known to have its
// row. `kPerAsset`: each asset met looks its own text up instead, and is passed over when the
// text exists, is not risky and does not match every positive word; a walk that fills its page
// early then reads only the texts of the assets it met. In both, a negative word's clause is
// skipped when the asset's own text rules it out. The results are those of the plain statement;
// the tests are not indexable (`+`, correlated), so the planner keeps the plain statement's scan,
// order and early stop.
SearchStatement build_statement(std::string_view query, Narrowing narrowing,
                                bool text_covers_every_asset) {
  const auto [positive, negative] = split_terms(query);
  SearchStatement out;
  if (positive.empty()) return out;

  const bool prefilter = narrowing != Narrowing::kNone;
  std::string clauses;
  std::size_t n = 0;
  constexpr std::string_view own_text =
      "SELECT 1 FROM asset_search_text st WHERE st.asset_id = a.id AND NOT st.risky";
  std::string with;
  std::string visible = "0";
  if (narrowing == Narrowing::kOnePass) {
    std::string candidates = "SELECT asset_id FROM asset_search_text WHERE risky OR (";
    for (std::size_t i = 1; i <= positive.size(); ++i) {
      candidates += fmt::format("{}body LIKE ?{} ESCAPE '\\'", i > 1 ? " AND " : "", i);
    }
    candidates += ")";
    if (text_covers_every_asset) {
      // The ids are gathered once and serve two tests. Without candidates and without assets
      // lacking an id (which never have a row) nothing can match: the walk's index key is then
      // one no asset has, so the walk is skipped (a plain test in the WHERE would still be
      // checked at every asset).
      with = "WITH candidates(id) AS MATERIALIZED (" + candidates + ") ";
      visible =
          "(CASE WHEN EXISTS(SELECT 1 FROM candidates) OR EXISTS(SELECT 1 FROM assets WHERE id IS "
          "NULL) THEN 0 ELSE -1 END)";
      clauses += "(+a.id IN candidates OR a.id IS NULL) AND ";
    } else {
      clauses += "(+a.id IN (" + candidates +
                 ") OR NOT EXISTS(SELECT 1 FROM asset_search_text st WHERE st.asset_id = a.id)) "
                 "AND ";
    }
  } else if (narrowing == Narrowing::kPerAsset) {
    clauses += fmt::format("NOT EXISTS({} AND NOT (", own_text);
    for (std::size_t i = 1; i <= positive.size(); ++i) {
      clauses += fmt::format("{}st.body LIKE ?{} ESCAPE '\\'", i > 1 ? " AND " : "", i);
    }
    clauses += ")) AND ";
  }
  for (auto term : positive) {
    if (n) clauses += " AND ";
    clauses += term_clause(++n);
    out.patterns.push_back(like_pattern(term));
  }
  // A NULL source address makes a non-matching term clause NULL rather than false, and NOT NULL
  // would drop the asset; a negative term must only drop assets it actually matches.
  for (auto term : negative) {
    ++n;
    if (prefilter) {
      clauses += fmt::format(
          " AND (EXISTS({} AND NOT st.body LIKE ?{} ESCAPE '\\') OR NOT COALESCE({}, 0))", own_text,
          n, term_clause(n));
    } else {
      clauses += " AND NOT COALESCE(";
      clauses += term_clause(n);
      clauses += ", 0)";
    }
    out.patterns.push_back(like_pattern(term));
  }
  const std::size_t p = n + 1, h = n + 2, l = n + 3;
  out.sql = fmt::format(
      "{with}SELECT {cols} FROM assets a WHERE a.library_hidden={visible} AND {clauses} AND (?{p} "
      "IS NULL "
      "OR "
      "EXISTS(SELECT 1 FROM project_assets pf WHERE pf.asset_id = a.id AND pf.project_id IS "
      "?{p})) AND (?{h} = 0 OR ?{p} IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pg "
      "WHERE pg.asset_id = a.id)) ORDER BY a.created_at DESC LIMIT ?{l}",
      fmt::arg("with", with), fmt::arg("visible", visible), fmt::arg("cols", kAssetColumnsA.view()),
      fmt::arg("clauses", clauses), fmt::arg("p", p), fmt::arg("h", h), fmt::arg("l", l));
  return out;
}

constexpr std::size_t kPlainSearchQueryBytes = 16 * 1024;

Result<std::vector<Asset>> run_statement(db::DbConn& conn, const SearchStatement& stmt,
                                         const ProjectFilter& filter, std::int64_t limit) {
  auto st = QV_TRY(conn.prepare_cached(stmt.sql));
  int idx = 0;
  for (const auto& pattern : stmt.patterns) st.bind(++idx, pattern);
  st.bind(++idx, filter.project_id);
  st.bind(++idx, std::int64_t{filter.hide_project_assets ? 1 : 0});
  st.bind(++idx, limit);
  return read_asset_rows(st);
}

// Whether a walk newest first is likely to fill the page long before it ends, so that looking
// up the text of each asset met costs less than one pass over all of them: the newest texts,
// sampled, say how often a text cannot rule its asset out. Only the speed depends on the answer.
Result<bool> page_fills_early(db::DbConn& conn, std::string_view query, std::int64_t limit) {
  constexpr std::int64_t kSample = 1000;
  // A lookup per asset met costs a few plain reads of a text.
  constexpr std::int64_t kLookupCost = 4;
  // Rows are written in asset order and rarely removed: the rowid span is about the row count.
  const auto span = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT coalesce((SELECT max(rowid) FROM asset_search_text) - (SELECT min(rowid) FROM "
      "asset_search_text) + 1, 0)"));
  if (span <= kSample) return false;
  const auto positive = split_terms(query).positive;
  std::string sql =
      "SELECT count(*) FROM (SELECT risky, body FROM asset_search_text ORDER BY rowid DESC LIMIT "
      "?1) WHERE risky OR (";
  for (std::size_t i = 0; i < positive.size(); ++i) {
    sql += fmt::format("{}body LIKE ?{} ESCAPE '\\'", i ? " AND " : "", i + 2);
  }
  sql += ")";
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind(1, kSample);
  for (std::size_t i = 0; i < positive.size(); ++i) {
    st.bind(static_cast<int>(i + 2), like_pattern(positive[i]));
  }
  if (!QV_TRY(st.step())) return false;
  const std::int64_t hits = st.get_i64(0);
  return hits > 0 && limit * kSample / hits * kLookupCost < span;
}

}  // namespace

SearchStatement build_search_statement(std::string_view query) {
  return build_statement(query, Narrowing::kNone, false);
}

SearchStatement build_prefiltered_search_statement(std::string_view query,
                                                   bool text_covers_every_asset) {
  return build_statement(query, Narrowing::kOnePass, text_covers_every_asset);
}

SearchStatement build_per_asset_search_statement(std::string_view query) {
  return build_statement(query, Narrowing::kPerAsset, false);
}

Result<std::vector<Asset>> search_assets_blocking(db::Database& db, std::string_view query,
                                                  const ProjectFilter& filter, std::int64_t limit) {
  // A pattern past the engine's LIKE length limit fails the plain statement at its first asset;
  // the narrowed one might rule every asset out first and answer instead.
  const bool narrow = query.size() <= kPlainSearchQueryBytes;
  const SearchStatement plain = build_search_statement(query);
  if (plain.empty()) return std::vector<Asset>{};
  auto conn = db.lock();
  // A library opened without the search text (the migrations alone) is searched plainly.
  if (!narrow || !QV_TRY(db::table_exists(conn, "asset_search_text"))) {
    return run_statement(conn, plain, filter, limit);
  }
  // The check and the search see one state of the file.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  // A page within a project is a small part of what matches: the walk would not stop early.
  const bool per_asset =
      limit >= 0 && !filter.project_id && QV_TRY(page_fills_early(conn, query, limit));
  const SearchStatement narrowed =
      per_asset ? build_per_asset_search_statement(query)
                : build_prefiltered_search_statement(
                      query, QV_TRY(db::search_text_covers_every_asset(conn)));
  auto found = run_statement(conn, narrowed, filter, limit);
  QV_TRY(tx.commit());
  return found;
}

}  // namespace qv::core::assets
