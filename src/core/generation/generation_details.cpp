#include "core/generation/generation_details.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/records/asset_lookups.h"
#include "db/row_read.h"
#include "support/json_members.h"
#include "support/json_value.h"
#include "support/json_write.h"

namespace qv::core::generation {

using assets::Asset;
using assets::AssetWithCaption;
using records::AssetsByPath;
using records::get_asset_with_caption;
using records::list_conversation_assets;
using records::resolve_assets_by_store_paths;
namespace {

using Json = nlohmann::json;

// The session's analyses, oldest first. A payload the engine cannot read as JSON would make
// json_extract fail the whole statement, so one broken record anywhere in the library would
// block every history; such rows are passed over instead. The records are found through
// `generation_record_sessions`, which names every generation record of the session (a record
// without an id never has a row there); the session test itself still decides.
constexpr const char* kSessionRowsSql =
    "SELECT json_extract(an.payload, '$.prompt'), json_extract(an.payload, '$.prompt_raw'), "
    "a.store_path, an.payload FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE "
    "an.kind = 'generation_meta' AND (an.id IN (SELECT analysis_id FROM "
    "generation_record_sessions WHERE session_id = ?1) OR an.id IS NULL) AND CASE WHEN "
    "json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.session_id') END = ?1 AND (?2 IS NULL OR EXISTS(SELECT 1 FROM "
    "project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?2)) ORDER BY an.created_at "
    "ASC, an.id ASC";

// The same columns for one record found beforehand (see session_details_from_records).
constexpr const char* kRecordRowSql =
    "SELECT json_extract(an.payload, '$.prompt'), json_extract(an.payload, '$.prompt_raw'), "
    "a.store_path, an.payload FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE an.rowid "
    "= ?1";

constexpr const char* kAssetSessionSql =
    "SELECT generation_session_id FROM assets a WHERE a.id = ?1 AND (?2 IS NULL OR EXISTS(SELECT "
    "1 FROM project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?2))";

struct SessionRow {
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_raw;
  std::optional<std::string> store_path;
  std::string payload;
};

// A prompt that is not text (a number in the payload) counts as missing rather than failing
// the whole history.
Result<std::optional<std::string>> prompt_column(const db::Statement& row, int col) {
  const int type = sqlite3_column_type(row.raw(), col);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return std::nullopt;
  return db::read_opt_text(row, col);
}

Result<SessionRow> map_session_row(const db::Statement& row) {
  SessionRow r;
  r.prompt = QV_TRY(prompt_column(row, 0));
  r.prompt_raw = QV_TRY(prompt_column(row, 1));
  r.store_path = QV_TRY(db::read_opt_text(row, 2));
  r.payload = QV_TRY(db::read_text(row, 3));
  return r;
}

const Json& member(const Json& payload, const char* key) {
  static const Json kNull;
  if (!payload.is_object()) return kNull;
  auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

std::optional<std::string> text_member(const Json& payload, const char* key) {
  return json::json_value_as_text(member(payload, key));
}

// The text elements of an array member; anything else in it is passed over.
std::vector<std::string> text_elements(const Json& payload, const char* key) {
  return json::collect_json_array_texts(member(payload, key));
}

// Texts and nulls (a reference without a canvas node); any other element voids the list.
std::vector<std::optional<std::string>> node_ids_member(const Json& payload) {
  std::vector<std::optional<std::string>> out;
  const Json& v = member(payload, "reference_node_ids");
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) {
      out.emplace_back(item.get<std::string>());
    } else if (item.is_null()) {
      out.emplace_back(std::nullopt);
    } else {
      return {};
    }
  }
  return out;
}

GenerationTurn new_turn(const SessionRow& row, const Json& payload) {
  GenerationTurn t;
  t.submit_id = text_member(payload, "submit_id");
  t.project_id = text_member(payload, "project_id");
  t.provider = text_member(payload, "provider");
  t.reference_node_ids = node_ids_member(payload);
  t.prompt = *row.prompt;
  t.media = text_member(payload, "media").value_or("image");
  if (const Json& v = member(payload, "video_options"); !v.is_null()) t.video_options = v;
  t.ratio = text_member(payload, "ratio");
  t.turn_key = text_member(payload, "turn_key");
  t.applied_prompt = text_member(payload, "applied_prompt");
  t.prompt_raw = row.prompt_raw;
  t.images.push_back(*row.store_path);
  t.references = text_elements(payload, "references");
  return t;
}

// Only the last turn is compared: a key seen before but interrupted by another starts anew.
bool joins(const GenerationTurn& last, const SessionRow& row, const Json& payload) {
  const auto key = text_member(payload, "turn_key");
  if (last.turn_key) return key == last.turn_key;
  return !key && *row.prompt == last.prompt &&
         text_member(payload, "applied_prompt") == last.applied_prompt &&
         text_member(payload, "submit_id") == last.submit_id;
}

std::vector<std::string> distinct_in_order(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : items) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// A session's rows walked into turns; its references are not looked up yet.
struct WalkedSession {
  GenerationSessionDetails details;
  // Of the first row only.
  std::vector<std::string> session_refs;
  std::vector<std::string> dimension_sources;

  // The two lists of stored paths the history resolves, in the order and form it asks for them.
  std::vector<std::string> wanted_session_refs() const { return distinct_in_order(session_refs); }
  std::vector<std::string> wanted_turn_refs() const {
    std::vector<std::string> out;
    for (const auto& t : details.turns)
      out.insert(out.end(), t.references.begin(), t.references.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

// The members the walk below reads: of every record, and also of the first. A record holds much
// more (a visual profile capsule among it); only these are built from its text.
constexpr std::array<std::string_view, 10> kTurnMembers = {
    "submit_id",     "project_id", "provider", "reference_node_ids", "media",
    "video_options", "ratio",      "turn_key", "applied_prompt",     "references"};
constexpr auto kFirstRecordMembers = [] {
  std::array<std::string_view, kTurnMembers.size() + 2> members{};
  std::ranges::copy(kTurnMembers, members.begin());
  members[kTurnMembers.size()] = "dimension_sources";
  members[kTurnMembers.size() + 1] = "visual_profile_capsule";
  return members;
}();

WalkedSession walk_rows(std::string_view session_id, const std::vector<SessionRow>& rows) {
  WalkedSession w;
  GenerationSessionDetails& out = w.details;
  out.session_id = std::string(session_id);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SessionRow& row = rows[i];
    auto parsed = json::parse_json_members(
        row.payload, i == 0 ? std::span<const std::string_view>(kFirstRecordMembers)
                            : std::span<const std::string_view>(kTurnMembers));
    const Json payload = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();

    if (i == 0) {
      w.session_refs = text_elements(payload, "references");
      w.dimension_sources = text_elements(payload, "dimension_sources");
      out.provider = text_member(payload, "provider");
      out.visual_profile =
          visual_profile::read_capsule_value(member(payload, "visual_profile_capsule"));
    }
    if (!row.prompt || !row.store_path) continue;

    if (!out.turns.empty() && joins(out.turns.back(), row, payload)) {
      out.turns.back().images.push_back(*row.store_path);
    } else {
      out.turns.push_back(new_turn(row, payload));
    }
  }

  if (!out.turns.empty()) {
    const GenerationTurn& first = out.turns.front();
    out.media = first.media;
    out.video_options = first.video_options;
    out.ratio = first.ratio;
  }
  return w;
}

// Looks up stored paths as resolve_assets_by_store_paths does for the history.
using Resolver = std::function<Result<AssetsByPath>(const std::vector<std::string>&)>;

// Looks up the references and dimension assets of a walked session: all of them but the turns'
// reference records, which are left in `turn_refs` by stored path.
Result<AssetsByPath> resolve_references(db::DbConn& conn, WalkedSession& w,
                                        const Resolver& resolve) {
  GenerationSessionDetails& out = w.details;
  if (!w.session_refs.empty()) {
    const auto wanted = w.wanted_session_refs();
    const auto found = QV_TRY(resolve(wanted));
    for (const auto& path : wanted) {
      if (auto it = found.find(path); it != found.end()) out.references.push_back(it->second);
    }
  }

  AssetsByPath turn_refs;
  if (const auto wanted = w.wanted_turn_refs(); !wanted.empty()) {
    turn_refs = QV_TRY(resolve(wanted));
  }

  for (const auto& id : distinct_in_order(w.dimension_sources)) {
    if (auto found = records::try_get_asset_with_caption(conn, id)) {
      out.dimension_assets.push_back(std::move(*found));
    }
  }
  return turn_refs;
}

// The references and dimension assets of a walked session.
Result<GenerationSessionDetails> finish(db::DbConn& conn, WalkedSession w,
                                        const Resolver& resolve) {
  const AssetsByPath turn_refs = QV_TRY(resolve_references(conn, w, resolve));
  for (auto& t : w.details.turns) {
    for (const auto& path : t.references) {
      if (auto it = turn_refs.find(path); it != turn_refs.end()) t.ref_assets.push_back(it->second);
    }
  }
  return std::move(w.details);
}

// Compact JSON text appended piece by piece, giving the text and the failure of write_compact
// for the same record: the first string that is not UTF-8 fails the whole text.
class HistoryText {
 public:
  std::string& out() { return out_; }
  bool failed() const { return error_.has_value(); }
  Result<std::string> take() {
    if (error_) return fail(AppError::other(*error_));
    return std::move(out_);
  }

  void raw(std::string_view text) { out_ += text; }
  void text(const std::string& s) { text(std::string_view(s)); }
  void text(std::string_view s) {
    if (failed()) return;
    if (json::first_invalid_utf8(s) == std::string_view::npos) {
      json::append_quoted(out_, s);
    } else {
      error_ = json::write_compact(nlohmann::ordered_json(std::string(s))).error();
    }
  }
  void text(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      out_ += "null";
    }
  }
  template <class T>
  void value(const T& v) {
    if (failed()) return;
    auto written = json::write_compact(json::write_json(v));
    if (written) {
      out_ += *written;
    } else {
      error_ = std::move(written.error());
    }
  }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(items[i]);
    }
    out_ += ']';
  }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

// A reference record is written once and its text repeated for every turn that names it.
class ReferenceTexts {
 public:
  explicit ReferenceTexts(const AssetsByPath& found) : found_(found) {}
  // Nothing when the path was not found.
  const std::string* text_of(const std::string& path, HistoryText& out) {
    auto known = texts_.find(path);
    if (known != texts_.end()) return &known->second;
    auto it = found_.find(path);
    if (it == found_.end()) return nullptr;
    HistoryText one;
    one.value(it->second);
    if (one.failed()) {
      // The failure surfaces where the record is written, as the whole writer would report it.
      out.value(it->second);
      return nullptr;
    }
    return &texts_.emplace(path, *one.take()).first->second;
  }

 private:
  const AssetsByPath& found_;
  std::unordered_map<std::string, std::string> texts_;
};

void write_turn(HistoryText& w, const GenerationTurn& t, ReferenceTexts& refs) {
  w.raw("{\"submit_id\":");
  w.text(t.submit_id);
  w.raw(",\"project_id\":");
  w.text(t.project_id);
  w.raw(",\"provider\":");
  w.text(t.provider);
  w.raw(",\"reference_node_ids\":");
  w.list(t.reference_node_ids, [&](const std::optional<std::string>& id) { w.text(id); });
  w.raw(",\"prompt\":");
  w.text(t.prompt);
  w.raw(",\"media\":");
  w.text(t.media);
  w.raw(",\"video_options\":");
  w.value(t.video_options);
  w.raw(",\"ratio\":");
  w.text(t.ratio);
  w.raw(",\"turn_key\":");
  w.text(t.turn_key);
  w.raw(",\"applied_prompt\":");
  w.text(t.applied_prompt);
  w.raw(",\"prompt_raw\":");
  w.text(t.prompt_raw);
  w.raw(",\"images\":");
  w.list(t.images, [&](const std::string& p) { w.text(p); });
  if (!t.references.empty()) {
    w.raw(",\"references\":");
    w.list(t.references, [&](const std::string& p) { w.text(p); });
    // The records of the references that were found, in reference order.
    bool any = false;
    for (const auto& path : t.references) {
      const std::string* text = refs.text_of(path, w);
      if (w.failed()) return;
      if (!text) continue;
      w.raw(any ? "," : ",\"ref_assets\":[");
      any = true;
      w.raw(*text);
    }
    if (any) w.raw("]");
  }
  w.raw("}");
}

// The text write_json gives for the history whose turns' reference records are `turn_refs`.
Result<std::string> history_text(const GenerationSessionDetails& d, const AssetsByPath& turn_refs) {
  HistoryText w;
  // About what a turn of one request with its reference records takes; a guess only saves
  // regrowth.
  w.out().reserve(512 + d.turns.size() * 1800);
  ReferenceTexts refs(turn_refs);
  w.raw("{\"session_id\":");
  w.text(d.session_id);
  w.raw(",\"media\":");
  w.text(d.media);
  w.raw(",\"video_options\":");
  w.value(d.video_options);
  w.raw(",\"ratio\":");
  w.text(d.ratio);
  w.raw(",\"turns\":[");
  for (std::size_t i = 0; i < d.turns.size() && !w.failed(); ++i) {
    if (i) w.raw(",");
    write_turn(w, d.turns[i], refs);
  }
  w.raw("],\"references\":");
  w.value(d.references);
  if (!d.dimension_assets.empty()) {
    w.raw(",\"dimension_assets\":");
    w.value(d.dimension_assets);
  }
  w.raw(",\"provider\":");
  w.text(d.provider);
  w.raw(",\"visual_profile\":");
  w.value(d.visual_profile);
  w.raw("}");
  return w.take();
}

Resolver direct_resolver(
    db::DbConn& conn, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder,
    records::AnnotationRecordId record_ids = records::AnnotationRecordId::kStem) {
  return [&conn, &project_id, &annotations_folder,
          record_ids](const std::vector<std::string>& paths) {
    return resolve_assets_by_store_paths(conn, paths, project_id, annotations_folder, record_ids);
  };
}

// Stored paths resolved together for many histories, in slices that stay well below the
// engine's limit on bound parameters. A path is asked for in one slice only, so the record
// found for it is the one a lookup of any list holding it finds.
Result<AssetsByPath> resolve_all(db::DbConn& conn, const std::set<std::string>& paths,
                                 const std::optional<std::filesystem::path>& annotations_folder) {
  constexpr std::size_t kSlice = 500;
  AssetsByPath out;
  std::vector<std::string> slice;
  auto flush = [&]() -> Result<void> {
    auto found =
        QV_TRY(resolve_assets_by_store_paths(conn, slice, std::nullopt, annotations_folder));
    out.merge(found);
    slice.clear();
    return {};
  };
  for (const auto& p : paths) {
    slice.push_back(p);
    if (slice.size() == kSlice) QV_TRY(flush());
  }
  if (!slice.empty()) QV_TRY(flush());
  return out;
}

}  // namespace

Result<GenerationSessionDetails> generation_session_details(
    db::DbConn& conn, std::string_view session_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder,
    records::AnnotationRecordId record_ids) {
  const auto rows =
      QV_TRY(db::query_rows(conn, kSessionRowsSql, map_session_row, session_id, project_id));
  return finish(conn, walk_rows(session_id, rows),
                direct_resolver(conn, project_id, annotations_folder, record_ids));
}

std::map<std::string, Result<GenerationSessionDetails>> session_details_from_records(
    db::Database& db, const std::map<std::string, std::vector<std::int64_t>>& records,
    const std::optional<std::filesystem::path>& annotations_folder) {
  std::map<std::string, Result<WalkedSession>> walked;
  std::set<std::string> paths;
  for (const auto& [session, rowids] : records) {
    auto rows = [&, &rowids = rowids]() -> Result<std::vector<SessionRow>> {
      auto conn = db.lock();
      std::vector<SessionRow> out;
      out.reserve(rowids.size());
      for (const std::int64_t rowid : rowids) {
        // A record removed since it was found is simply no longer part of the session.
        auto row = QV_TRY(db::query_first(conn, kRecordRowSql, map_session_row, rowid));
        if (row) out.push_back(std::move(*row));
      }
      return out;
    }();
    if (!rows) {
      walked.emplace(session, fail(rows.error()));
      continue;
    }
    WalkedSession w = walk_rows(session, *rows);
    for (auto&& list : {w.wanted_session_refs(), w.wanted_turn_refs()})
      paths.insert(list.begin(), list.end());
    walked.emplace(session, std::move(w));
  }

  std::optional<AssetsByPath> resolved;
  if (!paths.empty()) {
    auto conn = db.lock();
    auto all = resolve_all(conn, paths, annotations_folder);
    // A record that cannot be read fails only the histories that ask for it: those then look
    // their paths up on their own and fail as they would alone.
    if (all) resolved = std::move(*all);
  } else {
    resolved.emplace();
  }

  std::map<std::string, Result<GenerationSessionDetails>> out;
  for (auto& [session, w] : walked) {
    if (!w) {
      out.emplace(session, fail(w.error()));
      continue;
    }
    auto conn = db.lock();
    const Resolver pick =
        [&resolved](const std::vector<std::string>& wanted) -> Result<AssetsByPath> {
      AssetsByPath found;
      for (const auto& p : wanted) {
        if (auto it = resolved->find(p); it != resolved->end()) found.emplace(p, it->second);
      }
      return found;
    };
    out.emplace(session,
                finish(conn, std::move(*w),
                       resolved ? pick : direct_resolver(conn, std::nullopt, annotations_folder)));
  }
  return out;
}

Result<GenerationSessionDetails> asset_generation_history(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder) {
  auto conn = db.lock();
  const auto session = QV_TRY(db::query_first(
      conn, kAssetSessionSql, [](const db::Statement& row) { return db::read_opt_text(row, 0); },
      asset_id, project_id));
  if (!session || !*session) return GenerationSessionDetails{};
  return generation_session_details(conn, **session, project_id, annotations_folder,
                                    records::AnnotationRecordId::kPrefixed);
}

Result<std::string> asset_generation_history_json(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder) {
  auto conn = db.lock();
  const auto session = QV_TRY(db::query_first(
      conn, kAssetSessionSql, [](const db::Statement& row) { return db::read_opt_text(row, 0); },
      asset_id, project_id));
  if (!session || !*session) return history_text(GenerationSessionDetails{}, {});
  const auto rows =
      QV_TRY(db::query_rows(conn, kSessionRowsSql, map_session_row, **session, project_id));
  WalkedSession w = walk_rows(**session, rows);
  const AssetsByPath turn_refs =
      QV_TRY(resolve_references(conn, w,
                                direct_resolver(conn, project_id, annotations_folder,
                                                records::AnnotationRecordId::kPrefixed)));
  return history_text(w.details, turn_refs);
}

Result<std::map<std::string, std::vector<Asset>>> list_generation_groups_blocking(
    db::Database& db, const std::vector<std::string>& asset_ids,
    const std::optional<std::string>& project_id) {
  std::map<std::string, std::vector<Asset>> out;
  for (const auto& id : asset_ids) {
    auto group = QV_TRY(list_conversation_assets(db, id, project_id));
    if (!group.empty()) out.insert_or_assign(id, std::move(group));
  }
  return out;
}

}  // namespace qv::core::generation
