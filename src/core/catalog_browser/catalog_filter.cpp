/*
 * Turns a JSON description of a library view into a SQL WHERE text with its bound values, and
 * separately gathers the distinct prompts recorded for a project. A filter is parsed first, then
 * build_catalog_where joins fixed condition strings with AND and collects user input only as
 * values, which bind_texts attaches to the prepared statement. The conditions refer to the asset
 * row as `a`, so the query that embeds them must use that alias. Placeholders are anonymous, so
 * values must be pushed in the same order as their conditions.
 */
#include "core/catalog_browser/catalog_filter.h"

#include <set>

#include "db/row_read.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::core::catalog_browser {
namespace {

constexpr std::string_view kProjectCondition =
    "a.library_hidden=0 AND EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id=a.id AND "
    "pa.project_id=?)";
constexpr std::string_view kNameCondition = "a.name LIKE ? ESCAPE '\\'";
constexpr std::string_view kGeneratedCondition = "a.generation_session_id IS NOT NULL";
constexpr std::string_view kNotGeneratedCondition = "a.generation_session_id IS NULL";
constexpr std::string_view kColorCondition =
    "EXISTS(SELECT 1 FROM asset_colors c WHERE c.asset_id=a.id AND c.bucket=?)";
// Membership as a list the planner can drive from (the tag's or the collection's assets, then
// sorted), rather than a test on every asset of the library in display order: a label or a
// collection holds a small share of the library.
constexpr std::string_view kTagCondition =
    "a.id IN (SELECT t.asset_id FROM asset_tags t WHERE t.tag_id=?)";
constexpr std::string_view kUntaggedCondition =
    "NOT EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id=a.id)";
// The recursive part walks from the chosen folder down through its child collections, so assets of
// nested collections are included. UNION rather than UNION ALL drops folders already visited,
// which also ends the recursion if parent links form a loop.
constexpr std::string_view kCollectionCondition =
    "a.id IN (WITH RECURSIVE scope(id) AS (SELECT id FROM folders WHERE id=? AND "
    "kind='collection' UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_id=s.id WHERE "
    "f.kind='collection') SELECT ac.asset_id FROM asset_collections ac JOIN scope s ON "
    "s.id=ac.folder_id)";
constexpr std::string_view kEmptyCondition = "0";

// Both halves use the numbered ?1, so one bind serves the two. json_extract raises an error on
// malformed text, hence the json_valid test beside it; malformed task_queue payloads are skipped
// later, when they are parsed.
constexpr std::string_view kGenerationPayloadsSql =
    "SELECT payload FROM task_queue WHERE project_id=?1 AND kind='generation'\n"
    "            UNION ALL SELECT payload FROM analyses WHERE kind='generation_meta' AND "
    "json_valid(payload)\n"
    "            AND json_extract(payload,'$.project_id')=?1";

// An entry without a string `media` counts as an image. Every non-blank spelling of the prompt key
// is taken, so one entry can add several prompts, and the set removes repeats.
void collect_prompts(const nlohmann::json& entry, std::set<std::string>& out) {
  if (!entry.is_object()) return;
  if (auto media = entry.find("media"); media != entry.end() && media->is_string() &&
                                        media->get_ref<const std::string&>() != "image") {
    return;
  }
  for (const char* key : {"prompt_raw", "prompt", "applied_prompt", "appliedPrompt"}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) continue;
    const auto& prompt = it->get_ref<const std::string&>();
    if (!text::is_blank(prompt)) out.insert(prompt);
  }
}

}  // namespace

Result<CatalogFilter> parse_catalog_filter(const nlohmann::json& value) {
  auto read = json::read_json<CatalogFilter>(value);
  if (!read) return fail(AppError::other(read.error()));
  return std::move(*read);
}

// Works byte by byte, which is sound for UTF-8 because these three ASCII characters never occur
// inside a multibyte sequence. The backslash must be escaped too, as it is the ESCAPE character:
// `50%_a` becomes `50\%\_a`.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// With project `p1` and query `50%`, the values are `p1` then `%50\%%`, matching the order of
// their placeholders. An unknown media or kind is refused rather than ignored.
Result<CatalogWhere> build_catalog_where(const CatalogFilter& filter) {
  CatalogWhere where;
  std::vector<std::string_view> conditions;
  conditions.push_back(kVisibleCondition);
  if (filter.media == "images") {
    conditions.push_back(kImageCondition);
  } else if (filter.media == "videos") {
    conditions.push_back(kVideoCondition);
  } else {
    return fail(AppError::other("未知素材类型"));
  }
  if (filter.project_id) {
    conditions.push_back(kProjectCondition);
    where.values.push_back(*filter.project_id);
  }
  if (filter.query && !filter.query->empty()) {
    conditions.push_back(kNameCondition);
    where.values.push_back("%" + escape_like(*filter.query) + "%");
  }
  // Tests presence, not the value: absent adds no condition, while false selects assets without a
  // generation session.
  if (filter.generated) {
    conditions.push_back(*filter.generated ? kGeneratedCondition : kNotGeneratedCondition);
  }
  if (filter.color) {
    conditions.push_back(kColorCondition);
    where.values.push_back(*filter.color);
  }
  if (filter.kind == "all") {
  } else if (filter.kind == "tags") {
    // The untagged id is a marker, not a tag, so it must be tested before the ordinary tag case
    // and pushes no value. With no id at all, the view is left unrestricted.
    if (filter.id && *filter.id == kUntaggedId) {
      conditions.push_back(kUntaggedCondition);
    } else if (filter.id) {
      conditions.push_back(kTagCondition);
      where.values.push_back(*filter.id);
    }
  } else if (filter.kind == "collections") {
    if (filter.id) {
      conditions.push_back(kCollectionCondition);
      where.values.push_back(*filter.id);
    } else {
      // Without a chosen collection the constant 0 makes the whole AND chain false, so the view is
      // empty, unlike the tags view.
      conditions.push_back(kEmptyCondition);
    }
  } else {
    return fail(AppError::other("未知素材视图"));
  }
  // No parentheses are added around the parts, so a new condition with a top-level OR must bring
  // its own.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) where.sql += " AND ";
    where.sql += conditions[i];
  }
  return where;
}

// Numbering starts at 1, so these placeholders must come first in the statement.
void bind_texts(db::Statement& st, const std::vector<std::string>& values) {
  int idx = 0;
  for (const auto& v : values) st.bind(++idx, std::string_view(v));
}

// Returns prompts, not raw payloads, distinct and in ascending byte order. No project gives an
// empty list without touching the database.
Result<std::vector<std::string>> read_generation_payloads(
    db::DbConn& conn, const std::optional<std::string>& project_id) {
  if (!project_id) return std::vector<std::string>{};
  auto st = QV_TRY(conn.prepare_cached(kGenerationPayloadsSql));
  st.bind(1, std::string_view(*project_id));
  std::set<std::string> prompts;
  while (QV_TRY(st.step())) {
    auto text = QV_TRY(db::read_text_view(st, 0));
    auto parsed = json::parse_json(text);
    if (!parsed) continue;
    collect_prompts(*parsed, prompts);
    // Turns are scanned even when the enclosing entry was passed over for its media, since each
    // turn is judged by its own.
    if (parsed->is_object()) {
      auto turns = parsed->find("turns");
      if (turns != parsed->end() && turns->is_array()) {
        for (const auto& turn : *turns) collect_prompts(turn, prompts);
      }
    }
  }
  return std::vector<std::string>(prompts.begin(), prompts.end());
}

}  // namespace qv::core::catalog_browser
