// The JSON forms of the material catalog and of a visual-evidence card. Their builders live with
// the catalog and visual-profile features; only the shapes are fixed here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/library/asset.h"

namespace qv::core::library {

struct CatalogTag {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t count = 0;          // assets with the tag in the whole library
  std::int64_t project_count = 0;  // assets with the tag in the given project
};

struct MaterialCatalog {
  std::vector<CatalogTag> tags;
  std::vector<LibraryFolder> collections;
  std::vector<std::string> prompts;
  std::map<std::string, std::vector<std::string>> tag_asset_ids;  // ascending tag id
};

struct EvidenceSection {
  std::string title;
  std::string body;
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
};

// {"tags":[{id,name,description,count,projectCount}],"collections":[...],"prompts":[...],
//  "tag_asset_ids":{...}} in that member order.
nlohmann::ordered_json serialize_material_view(const MaterialCatalog& catalog);

// Appends the card as an in-memory object (members in ascending key order; no "textFallback"
// when absent; sections without ids).
void serialize_evidence_card(const VisualEvidenceCard& card, std::vector<nlohmann::json>& out);

}  // namespace qv::core::library
