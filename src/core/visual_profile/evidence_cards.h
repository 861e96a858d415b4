// Evidence cards: what an extraction saw of each source picture's latest caption, frozen into
// the profile version it makes. Also the two reads that come before card building (the source
// folder check and the selection of source pictures with their latest caption) and the privacy
// check run over the cards before anything is stored or sent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/organisation/catalog_forms.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/digest.h"

namespace qv::core::visual_profile {

using organisation::EvidenceSection;
using organisation::VisualEvidenceCard;

// The instruction a brand observation caption was requested with.
inline constexpr std::string_view kBrandObservationMarker = "quorvelle:brand-visual-observation:v2";

struct SourceAssetRow {
  std::string id;
  std::string name;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> source_url;
  // Empty when the column is NULL.
  std::string source;
  std::optional<std::string> caption_id;
  std::optional<std::string> caption_payload;
};

// The five members of a caption payload that cards are made from.
struct CaptionReading {
  std::vector<EvidenceSection> sections;
  std::map<std::string, std::string> dimensions;
  std::optional<std::string> text;
  std::optional<std::string> parse_status;
  std::optional<std::string> instruction;

  bool effective() const { return !sections.empty() || !dimensions.empty(); }
};

// The folder's name, or Other for "root", an unknown folder and any kind but a plain folder.
// Runs on the caller's held connection.
Result<std::string> check_source_folder(db::DbConn& conn, std::string_view folder_id);

// With a folder: that folder's own pictures. Without: the listed pictures that exist, each once.
// Ascending id order, each with its latest caption; one statement however many rows.
Result<std::vector<SourceAssetRow>> select_source_assets(
    db::DbConn& conn, const std::optional<std::string>& folder_id,
    const std::vector<std::string>& asset_ids);

// The payload's five members, or nothing when the payload is unreadable (not one JSON object,
// a member of the wrong type, one of the five given twice). A dimension given twice keeps its
// last value.
std::optional<CaptionReading> read_caption_payload(std::string_view payload);

// True when the payload reads and was requested with the brand observation marker.
bool is_brand_observation(const CaptionReading& reading);

// The card's source class is read from `source` with the table of engines.
VisualEvidenceCard build_evidence_card(const ProviderTable& providers, std::string_view asset_id,
                                       std::string_view caption_id, std::string_view payload,
                                       std::string_view source);

// One card per row that has a caption, in row order.
std::vector<VisualEvidenceCard> build_evidence_cards(const ProviderTable& providers,
                                                     const std::vector<SourceAssetRow>& rows);

bool is_effective(const VisualEvidenceCard& card);

// "generated_confirmed" for what an engine of the table, an annotation or an agent run made,
// else "imported".
std::string_view source_class_of(const ProviderTable& providers, std::string_view source);

// Refuses when a row's name, path or link (trimmed, at least 4 bytes) occurs in the card list's
// JSON text; the first hit by row, then by candidate, names the asset.
Result<void> check_evidence_privacy(const std::vector<VisualEvidenceCard>& cards,
                                    const std::vector<SourceAssetRow>& rows);

// Compact JSON of one card, members in the card's declared order.
std::string write_evidence_card_json(const VisualEvidenceCard& card);
// "[" cards joined by "," "]"; the writer's error text when a card cannot be written.
Result<std::string> serialize_evidence_cards(const std::vector<VisualEvidenceCard>& cards);

// The cards of a stored source payload (a bare array or an object's "cards"), or an empty list
// when they do not read.
std::vector<VisualEvidenceCard> read_source_cards(std::string_view payload);
std::vector<std::string> read_source_asset_ids(std::string_view payload);

// What a stored profile shows of its source payload, from one parse of it: the cards' asset ids
// as `read_source_asset_ids` gives them, and the "requirements" text of an object payload.
struct SourcePayload {
  std::vector<std::string> asset_ids;
  std::optional<std::string> requirements;
};
SourcePayload read_source_payload(std::string_view payload);

// "scope|" + scope + "|" + the sorted "assetId:captionId:captionHash" texts joined by "|",
// as lower-case hex SHA-256.
std::string compute_source_scope_hash(std::string_view scope,
                                      const std::vector<VisualEvidenceCard>& cards);

using digest::sha256_hex;

}  // namespace qv::core::visual_profile
