// The JSON forms of the material catalog and of a visual-evidence card. Their builders live with
// the catalog and visual-profile features; only the shapes are fixed here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "support/json_record.h"

namespace qv::core::organisation {

struct CatalogTag {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t count = 0;          // assets with the tag in the whole library
  std::int64_t project_count = 0;  // assets with the tag in the given project

  static constexpr auto json_record = json::record(
      {.name = "CatalogTag"}, json::field("id", &CatalogTag::id),
      json::field("name", &CatalogTag::name), json::field("description", &CatalogTag::description),
      json::field("count", &CatalogTag::count),
      json::field("projectCount", &CatalogTag::project_count));
};

struct MaterialCatalog {
  std::vector<CatalogTag> tags;
  std::vector<assets::LibraryFolder> collections;
  std::vector<std::string> prompts;
  std::map<std::string, std::vector<std::string>> tag_asset_ids;  // ascending tag id

  static constexpr auto json_record = json::record(
      {.name = "MaterialCatalog", .array_form = false}, json::field("tags", &MaterialCatalog::tags),
      json::field("collections", &MaterialCatalog::collections),
      json::field("prompts", &MaterialCatalog::prompts),
      json::field("tag_asset_ids", &MaterialCatalog::tag_asset_ids));
};

struct EvidenceSection {
  std::string title;
  std::string body;

  static constexpr auto json_record =
      json::record({.name = "EvidenceSection"}, json::field("title", &EvidenceSection::title),
                   json::field("body", &EvidenceSection::body));
};

struct VisualEvidenceCard {
  std::string asset_id;
  std::string caption_id;
  std::string caption_hash;
  std::vector<EvidenceSection> sections;
  std::map<std::string, std::string> dimensions;
  std::optional<std::string> text_fallback;
  std::string parse_status;
  std::string source_class;

  // The in-memory form sorts the keys, so the order here is only that of the reader.
  static constexpr auto json_record =
      json::record({.name = "VisualEvidenceCard", .array_form = false},
                   json::field("assetId", &VisualEvidenceCard::asset_id),
                   json::field("captionId", &VisualEvidenceCard::caption_id),
                   json::field("captionHash", &VisualEvidenceCard::caption_hash),
                   json::field("sections", &VisualEvidenceCard::sections),
                   json::field("dimensions", &VisualEvidenceCard::dimensions),
                   json::field("textFallback", &VisualEvidenceCard::text_fallback,
                               json::kDefault | json::kOmitWhenEmpty),
                   json::field("parseStatus", &VisualEvidenceCard::parse_status),
                   json::field("sourceClass", &VisualEvidenceCard::source_class));
};

// {"tags":[{id,name,description,count,projectCount}],"collections":[...],"prompts":[...],
//  "tag_asset_ids":{...}} in that member order.
nlohmann::ordered_json serialize_material_view(const MaterialCatalog& catalog);

// Appends the card as an in-memory object (members in ascending key order; no "textFallback"
// when absent; sections without ids).
void serialize_evidence_card(const VisualEvidenceCard& card, std::vector<nlohmann::json>& out);

}  // namespace qv::core::organisation
