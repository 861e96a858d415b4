// The searchable text of every asset, kept in temporary tables of the one connection so that a
// search can rule out most assets with one LIKE per word instead of seven probes per asset.
//
// For each asset with an id, `temp.qv_search_text` holds one row: the asset's name, source
// address, tag names, linked prompt bodies, caption section bodies, folder name and project
// names, each value on its own line (NUL bytes also become line breaks). Whenever a value of the
// asset matches a search word's LIKE pattern, so does this text; the opposite need not hold.
// `risky` marks assets with a caption payload that the search's JSON functions could reject
// (malformed JSON, sections holding plain strings or numbers): they are never ruled out, so the
// search reaches them and fails exactly as it would without this text.
//
// Rows are written in id order, a chunk at a time within a time budget per refresh; temporary
// triggers on the library tables note which assets changed after their row was written, and the
// next refresh rewrites those first. An asset without a row or with a pending note is never ruled
// out, so the text can be used at any point of its making: the first search of a session pays
// only its budget, and each later one finishes a little more. A write by another connection
// (seen through PRAGMA data_version) or missing temporary objects start the text over. Nothing is
// stored in the library file.
#pragma once

#include <chrono>
#include <cstddef>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::library {

struct SearchTextBudget {
  std::size_t chunk = 2000;             // notes taken per step
  std::chrono::milliseconds time{100};  // no new step once this is spent; at least one step runs
};

// Takes stock of changes and rewrites noted assets within the budget, on the caller's locked
// connection; creates the temporary objects on first use. Errors: the engine's, as Db; the text
// must then not be used for that search.
Result<void> refresh_search_text(db::DbConn& conn, const SearchTextBudget& budget = {});

}  // namespace qv::core::library
