// The caption format shared by the whole system: splitting an understanding answer into titled
// sections, picking the five dimension sections out of them, the stored payload document of an
// analysis of kind "caption", and the rewrite of a stored caption's sections.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/clock.h"

namespace qv::core::records {

// Sections with their dimensions and the grade of the parse.
struct CaptionPayload {
  std::vector<assets::CaptionSection> sections;
  // "structured" (all five dimensions), "partial" (one to four) or "raw_fallback" (none).
  std::string parse_status;
  std::map<std::string, std::string> dimensions;

  friend bool operator==(const CaptionPayload&, const CaptionPayload&) = default;
};

// The comparison form of a heading: trimmed, without white space and the separators
// ( ) * , / : [ ] ` 、 「 」 【 】 （ ） ， ：, lower-cased.
std::string normalize_caption_heading(std::string_view text);
// Whether a text may serve as a heading: its normalised form is 1 to 16 characters and holds no
// ASCII digit.
bool is_caption_heading(std::string_view text);
// The stored form of a heading: trimmed, without surrounding "*" and then "`" runs.
std::string clean_caption_title(std::string_view text);

// Drops sections with an empty body and derives the dimensions and the parse status. Pure.
CaptionPayload finish_caption_sections(std::vector<assets::CaptionSection> sections);
// Splits an answer text into sections (each with a fresh ULID of `clock`'s time) and finishes
// them. Reads nothing but the clock.
CaptionPayload parse_caption_sections(std::string_view text, const Clock& clock);

// The section array in list order, "id" only where present.
nlohmann::ordered_json serialize_caption_sections(
    const std::vector<assets::CaptionSection>& sections);
// The payload document, compact, every object's keys in ascending order. Never fails: text that
// is not valid UTF-8 is repaired first.
std::string build_caption_payload(std::string_view text, std::string_view instruction,
                                  const std::optional<std::string>& session_id,
                                  std::string_view provider, const CaptionPayload& caption);
// The text written back after an edit: "- **title**：body" lines.
std::string render_caption_text(const std::vector<assets::CaptionSection>& sections);

// Replaces the sections of a stored caption analysis (ids kept by title where the editor sent
// none) and returns the analysis' asset id. Locks the database twice by itself, never across the
// rebuild. Errors: Other "反推结果不存在", "仅反推（caption）结果支持编辑维度",
// "原反推结果无法解析，编辑失败"; Db.
Result<std::string> update_caption_sections_blocking(db::Database& db, std::string_view analysis_id,
                                                     std::vector<assets::CaptionSection> sections);

// ---- stored caption extras, read tolerantly ---------------------------------------------------

struct CaptionExtras {
  std::optional<std::vector<assets::CaptionSection>> sections;
  std::optional<std::map<std::string, std::string>> dimensions;
  std::optional<std::string> parse_status;

  friend bool operator==(const CaptionExtras&, const CaptionExtras&) = default;
};

// Reads "sections", "dimensions" and "parse_status" of a caption payload. Anything unreadable
// (not JSON, a key given twice, a wrong type, a section without title or body) gives all three
// absent; an empty array or object counts as absent. Never fails.
CaptionExtras read_caption_extras(const std::optional<std::string>& payload);

// The asset columns, then the newest caption's text (`caption`) and payload (`caption_payload`),
// for statements over `assets` whose rows map_asset_caption_row reads.
inline constexpr auto kAssetCaptionColumns =
    assets::kAssetColumns +
    ", (SELECT json_extract(payload, '$.text') FROM analyses WHERE asset_id = assets.id AND kind "
    "= 'caption' ORDER BY created_at DESC LIMIT 1) AS caption, (SELECT payload FROM analyses "
    "WHERE asset_id = assets.id AND kind = 'caption' ORDER BY created_at DESC LIMIT 1) AS "
    "caption_payload";
// Such a row: the asset, its caption text and the extras of the caption payload. Db errors only.
Result<assets::AssetWithCaption> map_asset_caption_row(const db::Statement& row);

// The "标注" section of an annotation payload: the text "token"s of its "shapes" joined with
// "；", with the given id; nothing when no shape carries a text token. Never fails.
std::optional<assets::CaptionSection> annotation_shapes_text(std::string_view payload,
                                                             std::string section_id);
// An optional section as an optional one-element list.
std::optional<std::vector<assets::CaptionSection>> section_as_list(
    std::optional<assets::CaptionSection> section);

}  // namespace qv::core::records
