// The history of a generation session, rebuilt from the "generation_meta" analyses of the files
// it produced: its turns (one per request, with the files of that request), the reference
// pictures of the session and of each turn, its dimension-source assets, provider and visual
// profile capsule. Also the generation groups of assets (the visible assets of the same
// conversation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/records/asset_lookups.h"
#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

// One request of a session and the files it produced.
struct GenerationTurn {
  std::optional<std::string> submit_id;
  std::optional<std::string> project_id;
  std::optional<std::string> provider;
  // Canvas nodes of the references, null where a reference has none.
  std::vector<std::optional<std::string>> reference_node_ids;
  std::string prompt;
  std::string media = "image";
  std::optional<nlohmann::json> video_options;
  std::optional<std::string> ratio;
  // Groups the files of one request.
  std::optional<std::string> turn_key;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> prompt_raw;
  // Stored paths of the produced files, oldest analysis first.
  std::vector<std::string> images;
  // Stored paths of the reference pictures.
  std::vector<std::string> references;
  // The records of `references` that were found, in reference order (repeats kept).
  std::vector<assets::AssetWithCaption> ref_assets;

  friend bool operator==(const GenerationTurn&, const GenerationTurn&) = default;

  // Absent values as null; "references" and "ref_assets" only when not empty.
  static constexpr auto json_record = json::record(
      {.name = "GenerationTurn", .array_form = false},
      json::field("submit_id", &GenerationTurn::submit_id),
      json::field("project_id", &GenerationTurn::project_id),
      json::field("provider", &GenerationTurn::provider),
      json::field("reference_node_ids", &GenerationTurn::reference_node_ids),
      json::field("prompt", &GenerationTurn::prompt), json::field("media", &GenerationTurn::media),
      json::field("video_options", &GenerationTurn::video_options),
      json::field("ratio", &GenerationTurn::ratio),
      json::field("turn_key", &GenerationTurn::turn_key),
      json::field("applied_prompt", &GenerationTurn::applied_prompt),
      json::field("prompt_raw", &GenerationTurn::prompt_raw),
      json::field("images", &GenerationTurn::images),
      json::field("references", &GenerationTurn::references, json::kDefault | json::kOmitWhenEmpty),
      json::field("ref_assets", &GenerationTurn::ref_assets,
                  json::kDefault | json::kOmitWhenEmpty));
};

struct GenerationSessionDetails {
  // Absent only for the empty history of an asset without a session.
  std::optional<std::string> session_id;
  // Of the first turn; "image" and absent without turns.
  std::string media = "image";
  std::optional<nlohmann::json> video_options;
  std::optional<std::string> ratio;
  std::vector<GenerationTurn> turns;
  // From the session's first analysis only.
  std::vector<assets::AssetWithCaption> references;
  std::vector<assets::AssetWithCaption> dimension_assets;
  std::optional<std::string> provider;
  std::optional<visual_profile::VisualProfileCapsule> visual_profile;

  friend bool operator==(const GenerationSessionDetails&,
                         const GenerationSessionDetails&) = default;

  // The reply of `generation_history`: absent values as null, "dimension_assets" only when not
  // empty.
  static constexpr auto json_record =
      json::record({.name = "GenerationSessionDetails", .array_form = false},
                   json::field("session_id", &GenerationSessionDetails::session_id),
                   json::field("media", &GenerationSessionDetails::media),
                   json::field("video_options", &GenerationSessionDetails::video_options),
                   json::field("ratio", &GenerationSessionDetails::ratio),
                   json::field("turns", &GenerationSessionDetails::turns),
                   json::field("references", &GenerationSessionDetails::references),
                   json::field("dimension_assets", &GenerationSessionDetails::dimension_assets,
                               json::kDefault | json::kOmitWhenEmpty),
                   json::field("provider", &GenerationSessionDetails::provider),
                   json::field("visual_profile", &GenerationSessionDetails::visual_profile));
};

// Builds the history of `session_id` on the caller's held connection (no lock of its own). With
// a project only analyses of that project's assets count and only its assets resolve as
// references (dimension assets are looked up without the filter). Payloads that are not JSON
// and members of the wrong type only leave values out; only database failures fail it.
// `record_ids`: the id form of annotated reference pictures (asset_lookups.h).
Result<GenerationSessionDetails> generation_session_details(
    db::DbConn& conn, std::string_view session_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder,
    records::AnnotationRecordId record_ids = records::AnnotationRecordId::kStem);

// What selects a generation record's session in the session statement above: the text of the
// payload's "session_id", NULL for a payload the engine cannot read as JSON. A pass that finds
// the records of many sessions at once must compare exactly this.
inline constexpr const char* kRecordSessionExpr =
    "CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.session_id') END";

// Several histories without a project filter, each from records found beforehand: the rowids of
// the session's "generation_meta" analyses (joined to an asset) in the statement's order, oldest
// first. Spares each history its own search of every generation record, and looks the
// reference pictures of all of them up together. Each entry is what generation_session_details
// gives for that session alone, or the error it fails with. Locks per step.
std::map<std::string, Result<GenerationSessionDetails>> session_details_from_records(
    db::Database& db, const std::map<std::string, std::vector<std::int64_t>>& records,
    const std::optional<std::filesystem::path>& annotations_folder);

// The history of the session that produced the asset, read under one hold of the lock. The empty
// history when the asset is unknown, outside the given project, or has no session.
Result<GenerationSessionDetails> asset_generation_history(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder);

// `asset_generation_history` written as its compact JSON text (the reply of
// `generation_history`), straight from the records: the same text and the same failures as
// writing the history's value, a string that is not UTF-8 failing as Other with the writer's text.
Result<std::string> asset_generation_history_json(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_folder);

// The non-empty generation groups of the given assets by asset id, one lock per id; the first
// failing query fails the whole call.
Result<std::map<std::string, std::vector<assets::Asset>>> list_generation_groups_blocking(
    db::Database& db, const std::vector<std::string>& asset_ids,
    const std::optional<std::string>& project_id);

}  // namespace qv::core::generation
