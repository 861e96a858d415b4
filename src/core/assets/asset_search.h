// The free-text search of the library: every positive word must occur (LIKE, ASCII case-blind)
// in one of the asset's name, source address, tag names, linked prompt bodies, caption section
// bodies, folder name or project names; no "-word" may occur in any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/asset_queries.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// The statement and its bound values for a query, built without the database.
struct SearchStatement {
  std::string sql;
  std::vector<std::string> patterns;  // ?1..?N
  // No positive term: the search answers nothing without touching the database.
  bool empty() const { return sql.empty(); }
};

// The LIKE pattern of a term: \ → \\, % → \%, _ → \_, then wrapped in %...%.
std::string like_pattern(std::string_view term);

// Splits the query at Unicode white space into positive and negative terms and builds the
// statement. Project id, hide flag and limit are bound as ?N+1, ?N+2, ?N+3.
SearchStatement build_search_statement(std::string_view query);

// The same search with the same parameters, first narrowed through the library's search text
// (db/query_support.h). Gives exactly the rows, order and errors of `build_search_statement`'s
// statement; with `text_covers_every_asset`, only while every asset with an id has its row of
// search text (`db::search_text_covers_every_asset`).
SearchStatement build_prefiltered_search_statement(std::string_view query,
                                                   bool text_covers_every_asset = false);

// The same search narrowed one asset at a time: each asset met looks up its own search text, so
// a walk that fills its page early reads only the texts of the assets it met. Gives exactly the
// rows, order and errors of `build_search_statement`'s statement, whatever the search text holds.
SearchStatement build_per_asset_search_statement(std::string_view query);

// Visible matching assets, newest first, at most `limit` (negative: all). Locks the database only
// while the statement runs. A query longer than 16 KiB, or a library without the search text,
// runs the plain statement; else one of the two narrowed forms, whichever a sample of the search
// text says is quicker for this page.
Result<std::vector<Asset>> search_assets_blocking(db::Database& db, std::string_view query,
                                                  const ProjectFilter& filter, std::int64_t limit);

}  // namespace qv::core::assets
