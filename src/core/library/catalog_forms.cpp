/*
 * Builds the JSON values of the material catalog and of visual-evidence cards, without writing
 * them as text. The catalog uses ordered_json, so the order of assignments is the order of
 * members; the card uses nlohmann::json, which sorts its keys.
 */
#include "core/library/catalog_forms.h"

namespace qv::core::library {

nlohmann::ordered_json serialize_material_view(const MaterialCatalog& catalog) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  for (const auto& t : catalog.tags) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["id"] = t.id;
    obj["name"] = t.name;
    obj["description"] = t.description;
    obj["count"] = t.count;
    obj["projectCount"] = t.project_count;
    tags.push_back(std::move(obj));
  }
  out["tags"] = std::move(tags);
  out["collections"] = folder_list_json(catalog.collections);
  out["prompts"] = catalog.prompts;
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  // Each tag id becomes a member name with its asset ids as an array.
  for (const auto& [tag_id, assets] : catalog.tag_asset_ids) ids[tag_id] = assets;
  out["tag_asset_ids"] = std::move(ids);
  return out;
}

void serialize_evidence_card(const VisualEvidenceCard& card, std::vector<nlohmann::json>& out) {
  nlohmann::json obj = nlohmann::json::object();
  obj["assetId"] = card.asset_id;
  obj["captionId"] = card.caption_id;
  obj["captionHash"] = card.caption_hash;
  nlohmann::json sections = nlohmann::json::array();
  // The nested braces form a list of name and value pairs, which the JSON library reads as an
  // object.
  for (const auto& s : card.sections) sections.push_back({{"title", s.title}, {"body", s.body}});
  obj["sections"] = std::move(sections);
  // Set before the loop so that a card without dimensions still carries an empty object.
  obj["dimensions"] = nlohmann::json::object();
  for (const auto& [k, v] : card.dimensions) obj["dimensions"][k] = v;
  if (card.text_fallback) obj["textFallback"] = *card.text_fallback;
  obj["parseStatus"] = card.parse_status;
  obj["sourceClass"] = card.source_class;
  out.push_back(std::move(obj));
}

}  // namespace qv::core::library
