/*
 * Turns picture rows into evidence cards and reads stored cards back. On the way in, rows are
 * selected with their latest caption, the caption payload is parsed and checked, and its content
 * is hashed into a card; the finished list is then searched for the rows' own names, paths and
 * links. On the way back, a stored payload is parsed more strictly than a caption and gives empty
 * results when it does not read. The functions share no state, but the privacy check needs the
 * rows the cards were built from.
 */
#include "core/visual_profile/evidence_cards.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/visual_profile/capsule.h"
#include "core/visual_profile/privacy_search.h"
#include "db/row_read.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

// A non-null first parameter selects by folder, a null one by the id list. Both caption subqueries
// must keep the same ordering, with rowid settling equal times, or a card could pair one caption's
// id with another's payload. The column order is what map_source_row reads by index.
constexpr const char* kSelectSourcesSql =
    "SELECT a.id, a.name, a.origin_path, a.store_path, a.source_url, a.source, "
    "(SELECT ca.id FROM analyses ca WHERE ca.asset_id = a.id AND ca.kind = 'caption' "
    "ORDER BY ca.created_at DESC, ca.rowid DESC LIMIT 1), "
    "(SELECT ca.payload FROM analyses ca WHERE ca.asset_id = a.id AND ca.kind = 'caption' "
    "ORDER BY ca.created_at DESC, ca.rowid DESC LIMIT 1) "
    "FROM assets a "
    "WHERE (?1 IS NOT NULL AND a.folder_id = ?1) OR (?1 IS NULL AND a.id IN (SELECT value FROM "
    "json_each(?2))) "
    "ORDER BY a.id";

Result<SourceAssetRow> map_source_row(const db::Statement& row) {
  SourceAssetRow r;
  r.id = QV_TRY(db::read_text(row, 0));
  r.name = QV_TRY(db::read_text(row, 1));
  r.origin_path = QV_TRY(db::read_opt_text(row, 2));
  r.store_path = QV_TRY(db::read_opt_text(row, 3));
  r.source_url = QV_TRY(db::read_opt_text(row, 4));
  r.source = QV_TRY(db::read_opt_text(row, 5)).value_or("");
  r.caption_id = QV_TRY(db::read_opt_text(row, 6));
  r.caption_payload = QV_TRY(db::read_opt_text(row, 7));
  return r;
}

constexpr std::array<std::string_view, 5> kCaptionMembers = {"sections", "dimensions", "text",
                                                             "parse_status", "instruction"};

// Captions keep the last of a dimension given twice, while every other key that is read may
// appear only once: the top-level members and a section's title and body.
bool has_refused_duplicate(std::string_view text) {
  // One open object or array. The stack of these tells how deep a key lies, which the duplicate
  // rule depends on.
  struct Frame {
    bool object = false;
    bool section = false;  // an element of the top-level "sections" array
    std::string key;       // the key whose value is being read
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  bool refused = false;
  using Event = nlohmann::json::parse_event_t;
  auto callback = [&](int, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        Frame f;
        f.object = event == Event::object_start;
        // Two open containers, the root and an array under its "sections" key, mean this object is
        // a section. In {"sections":[{"title":"a","title":"b"}]} the inner object is the third
        // frame, so its second title is refused. An object under "dimensions" starts with one open
        // container and is not marked, so its repeated keys pass.
        f.section = f.object && stack.size() == 2 && !stack[1].object && stack[0].key == "sections";
        stack.push_back(std::move(f));
        break;
      }
      case Event::object_end:
      case Event::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Event::key: {
        if (stack.empty()) break;
        Frame& f = stack.back();
        f.key = parsed.get<std::string>();
        const bool watched =
            (stack.size() == 1 && std::find(kCaptionMembers.begin(), kCaptionMembers.end(),
                                            f.key) != kCaptionMembers.end()) ||
            (f.section && (f.key == "title" || f.key == "body"));
        // The insert fails on the second sighting within the same object; two sections may both
        // have a title because each has its own frame.
        if (watched && !f.seen.insert(f.key).second) refused = true;
        break;
      }
      default:
        break;
    }
    // Returning true keeps the parser from discarding the value; the findings travel through the
    // captured flag instead.
    return true;
  };
  try {
    auto discarded =
        nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    (void)discarded;
  } catch (const std::exception&) {
    // Text that fails to parse counts as refused, so the caller gives up on it.
    return true;
  }
  return refused;
}

// Tries the strict parse first and pays for the duplicate scan just when that fails over a
// repeated key. With {"dimensions":{"tone":"warm","tone":"cool"}} the strict parse fails, the scan
// finds nothing to refuse, and the last parse yields "cool".
std::optional<nlohmann::json> parse_payload(std::string_view text) {
  auto strict = json::parse_json(text, {.duplicate_keys = json::DuplicateKeys::kRefuse});
  if (strict) return std::move(*strict);
  // Depends on the wording of the parser's message: if it changed, captions with a repeated
  // dimension would become unreadable.
  if (strict.error().find("duplicate field") == std::string::npos) return std::nullopt;
  if (has_refused_duplicate(text)) return std::nullopt;
  auto lenient = json::parse_json(text, {.duplicate_keys = json::DuplicateKeys::kKeepLast});
  if (!lenient) return std::nullopt;
  return std::move(*lenient);
}

// A missing key or a null leaves the output unset and succeeds; another type fails, which makes
// the whole caption unreadable.
bool read_optional_text(const nlohmann::json& doc, const char* key,
                        std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// All or nothing: one card that does not read empties the whole list.
std::vector<VisualEvidenceCard> read_cards_value(const nlohmann::json& value) {
  auto cards = json::read_json<std::vector<VisualEvidenceCard>>(value);
  return cards ? std::move(*cards) : std::vector<VisualEvidenceCard>{};
}

}  // namespace

Result<std::string> check_source_folder(db::DbConn& conn, std::string_view folder_id) {
  if (folder_id == "root") {
    return fail(AppError::other("「全部素材」不能作为视觉设定来源，请选择一个普通文件夹"));
  }
  // A NULL kind counts as a plain folder. The result has two layers to unwrap below: whether a row
  // was found, and whether its columns could be read.
  auto row = QV_TRY(conn.query_optional(
      "SELECT name, COALESCE(kind,'folder') FROM folders WHERE id = ?1",
      [](const db::Statement& s) -> Result<std::pair<std::string, std::string>> {
        return std::pair{QV_TRY(db::read_text(s, 0)), QV_TRY(db::read_text(s, 1))};
      },
      folder_id));
  if (!row) return fail(AppError::other("文件夹不存在"));
  auto folder = QV_TRY(std::move(*row));
  if (folder.second != "folder") {
    return fail(AppError::other("只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）"));
  }
  return std::move(folder.first);
}

Result<std::vector<SourceAssetRow>> select_source_assets(
    db::DbConn& conn, const std::optional<std::string>& folder_id,
    const std::vector<std::string>& asset_ids) {
  // Bound in folder mode too, so the statement's json_each parameter is valid JSON either way.
  std::string ids = "[]";
  if (!folder_id) {
    auto written = json::write_json_text(asset_ids);
    if (!written) return fail(AppError::other(written.error()));
    ids = std::move(*written);
  }
  auto rows = QV_TRY(conn.query_all(kSelectSourcesSql, map_source_row, folder_id, ids));
  std::vector<SourceAssetRow> out;
  out.reserve(rows.size());
  // Every row carries its own result, and the first unreadable one fails the whole selection.
  for (auto& r : rows) out.push_back(QV_TRY(std::move(r)));
  return out;
}

std::optional<CaptionReading> read_caption_payload(std::string_view payload) {
  auto parsed = parse_payload(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  CaptionReading out;
  // An absent member leaves the list empty, but a null here is a wrong type and rejects the
  // payload, unlike the three text members below.
  if (auto it = doc.find("sections"); it != doc.end()) {
    if (!it->is_array()) return std::nullopt;
    auto sections = json::read_json<std::vector<EvidenceSection>>(*it);
    if (!sections) return std::nullopt;
    out.sections = std::move(*sections);
  }
  if (auto it = doc.find("dimensions"); it != doc.end()) {
    if (!it->is_object()) return std::nullopt;
    auto dims = json::read_json<std::map<std::string, std::string>>(*it);
    if (!dims) return std::nullopt;
    out.dimensions = std::move(*dims);
  }
  if (!read_optional_text(doc, "text", out.text) ||
      !read_optional_text(doc, "parse_status", out.parse_status) ||
      !read_optional_text(doc, "instruction", out.instruction)) {
    return std::nullopt;
  }
  return out;
}

bool is_brand_observation(const CaptionReading& reading) {
  return reading.instruction && *reading.instruction == kBrandObservationMarker;
}

// The source must equal one of the fixed names or be claimed by a provider; anything else falls
// through to imported.
std::string_view source_class_of(const ProviderTable& providers, std::string_view source) {
  // Made here: an annotation, or an agent run's final picture.
  static constexpr std::string_view kGenerated[] = {"annotation", "quorvelle-agent"};
  for (auto s : kGenerated) {
    if (source == s) return "generated_confirmed";
  }
  for (const auto& p : providers.all()) {
    if (p.is_source(source)) return "generated_confirmed";
  }
  return "imported";
}

VisualEvidenceCard build_evidence_card(const ProviderTable& providers, std::string_view asset_id,
                                       std::string_view caption_id, std::string_view payload,
                                       std::string_view source) {
  // An unreadable payload still produces a card, with no sections or dimensions. It is therefore
  // not effective, and its status becomes "raw_fallback".
  CaptionReading reading = read_caption_payload(payload).value_or(CaptionReading{});
  VisualEvidenceCard card;
  card.asset_id = std::string(asset_id);
  card.caption_id = std::string(caption_id);
  // A status given by the caption wins unless it is blank; otherwise it is derived from whether
  // there is any structured content.
  if (reading.parse_status && !text::is_blank(*reading.parse_status)) {
    card.parse_status = *reading.parse_status;
  } else {
    card.parse_status = reading.effective() ? "ok" : "raw_fallback";
  }
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& s : reading.sections) {
    sections.push_back({{"body", s.body}, {"title", s.title}});
  }
  // The hash covers dimensions, sections and text, not the parse status, ids or source class, so
  // those can differ without changing it. Missing text hashes the same as empty text. Changing
  // this shape changes the hash of every caption and, through it, the scope hash.
  const nlohmann::json hashed = {{"d", nlohmann::json(reading.dimensions)},
                                 {"s", std::move(sections)},
                                 {"t", reading.text.value_or("")}};
  card.caption_hash = sha256_hex(canonical_json(hashed));
  if (reading.text && !text::is_blank(*reading.text)) card.text_fallback = reading.text;
  card.source_class = std::string(source_class_of(providers, source));
  // Moved last, because the status and the hash above still read these members.
  card.sections = std::move(reading.sections);
  card.dimensions = std::move(reading.dimensions);
  return card;
}

std::vector<VisualEvidenceCard> build_evidence_cards(const ProviderTable& providers,
                                                     const std::vector<SourceAssetRow>& rows) {
  std::vector<VisualEvidenceCard> out;
  for (const auto& r : rows) {
    // Skipped rows make the card list shorter than the rows, so a card's index must not be used to
    // look up its row.
    if (!r.caption_id || !r.caption_payload) continue;
    out.push_back(
        build_evidence_card(providers, r.id, *r.caption_id, *r.caption_payload, r.source));
  }
  return out;
}

// Fallback text alone does not make a card effective.
bool is_effective(const VisualEvidenceCard& card) {
  return !card.sections.empty() || !card.dimensions.empty();
}

std::string write_evidence_card_json(const VisualEvidenceCard& card) {
  auto text = json::write_json_text(card);
  return text ? std::move(*text) : std::string();
}

Result<std::string> serialize_evidence_cards(const std::vector<VisualEvidenceCard>& cards) {
  std::string out = "[";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto text = json::write_json_text(cards[i]);
    if (!text) return fail(AppError::other(text.error()));
    if (i > 0) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

Result<void> check_evidence_privacy(const std::vector<VisualEvidenceCard>& cards,
                                    const std::vector<SourceAssetRow>& rows) {
  auto serialized = serialize_evidence_cards(cards);
  if (!serialized) {
    return fail(AppError::other("证据卡序列化失败: " + serialized.error().text()));
  }
  // Candidates in row order, each row's in the order name, origin, store path, link: the first
  // one found decides, as one search after another would, but in one pass over the text.
  std::vector<std::string_view> patterns;
  // Runs parallel to the patterns: entry i is the row that pattern i came from. If row 0 gives two
  // patterns and row 1 gives one, this holds 0, 0, 1, and a hit on pattern 2 names row 1.
  std::vector<std::size_t> row_of;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const std::string* candidates[] = {&row.name, row.origin_path ? &*row.origin_path : nullptr,
                                       row.store_path ? &*row.store_path : nullptr,
                                       row.source_url ? &*row.source_url : nullptr};
    for (const std::string* c : candidates) {
      if (!c) continue;
      // A view into the row's own string, so the rows must outlive the search.
      const std::string_view t = text::trim_white_space(*c);
      // The limit counts bytes, not characters: "IMG" is skipped, while a two-character Chinese
      // name takes 6 bytes in UTF-8 and is searched.
      if (t.size() < 4) continue;
      patterns.push_back(t);
      row_of.push_back(r);
    }
  }
  if (auto hit = first_pattern_found(*serialized, patterns)) {
    return fail(AppError::other("证据载荷包含本机敏感信息（asset " + rows[row_of[*hit]].id +
                                "），已阻止落库"));
  }
  return {};
}

namespace {

std::expected<nlohmann::json, std::string> parse_source_payload(std::string_view payload) {
  return json::parse_json(payload, {.duplicate_keys = json::DuplicateKeys::kRefuse});
}

// An object without "cards" falls through to being read as a list itself, which fails and gives no
// cards.
std::vector<VisualEvidenceCard> cards_of(const nlohmann::json& doc) {
  if (doc.is_object()) {
    auto it = doc.find("cards");
    if (it != doc.end()) return read_cards_value(*it);
  }
  return read_cards_value(doc);
}

// Keeps card order and any repeated ids; the cards are taken by value so that their ids can be
// moved out.
std::vector<std::string> asset_ids_of(std::vector<VisualEvidenceCard> cards) {
  std::vector<std::string> ids;
  for (auto& card : cards) ids.push_back(std::move(card.asset_id));
  return ids;
}

// A value that is not a string is treated as absent and does not affect the cards read from the
// same payload.
std::optional<std::string> requirements_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("requirements");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<VisualEvidenceCard> read_source_cards(std::string_view payload) {
  auto doc = parse_source_payload(payload);
  if (!doc) return {};
  return cards_of(*doc);
}

std::vector<std::string> read_source_asset_ids(std::string_view payload) {
  return asset_ids_of(read_source_cards(payload));
}

SourcePayload read_source_payload(std::string_view payload) {
  auto doc = parse_source_payload(payload);
  if (!doc) return {};
  return {asset_ids_of(cards_of(*doc)), requirements_of(*doc)};
}

std::string compute_source_scope_hash(std::string_view scope,
                                      const std::vector<VisualEvidenceCard>& cards) {
  std::vector<std::string> parts;
  parts.reserve(cards.size());
  for (const auto& c : cards)
    parts.push_back(c.asset_id + ":" + c.caption_id + ":" + c.caption_hash);
  // Sorting makes the hash independent of card order. For scope f1 and cards b, a the hashed text
  // is "scope|f1|a:c1:h1|b:c2:h2"; with no cards it is "scope|f1|". As the caption id and hash are
  // included, a new caption changes the result even when the pictures are the same.
  std::sort(parts.begin(), parts.end());
  std::string text = "scope|";
  text += scope;
  text += '|';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += '|';
    text += parts[i];
  }
  return sha256_hex(text);
}

}  // namespace qv::core::visual_profile
