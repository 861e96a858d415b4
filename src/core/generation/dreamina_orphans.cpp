/*
 * Pulls task records out of a JSON listing of any nesting and drops those the library already
 * holds. The collector flattens the listing by recursion, and the filter then tests each record
 * against a set of known ids; neither keeps state between calls.
 */
#include "core/generation/dreamina_orphans.h"

namespace qv::core::generation {

namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void walk(const nlohmann::json& v, std::vector<DreaminaOrphan>& out) {
  if (v.is_array()) {
    for (const auto& item : v) walk(item, out);
    return;
  }
  // Texts, numbers and null end the recursion here and yield no record.
  if (!v.is_object()) return;
  auto id = v.find("submit_id");
  auto status = v.find("gen_status");
  if (id != v.end() && id->is_string() && status != v.end() && status->is_string()) {
    // A record without a text task type gets an empty one, which the image test in filter_orphans
    // then drops.
    out.push_back({id->get<std::string>(), text_or_empty(v, "prompt"),
                   text_or_empty(v, "gen_task_type"), status->get<std::string>()});
    return;
  }
  // nlohmann::json keeps members in ascending byte order of their keys.
  for (const auto& [key, item] : v.items()) walk(item, out);
}

}  // namespace

std::vector<DreaminaOrphan> collect_task_records(const nlohmann::json& listing) {
  std::vector<DreaminaOrphan> out;
  walk(listing, out);
  return out;
}

std::vector<DreaminaOrphan> filter_orphans(const std::vector<DreaminaOrphan>& records,
                                           const std::unordered_set<std::string>& known) {
  std::vector<DreaminaOrphan> out;
  for (const auto& r : records) {
    if (r.gen_task_type.find("image") == std::string::npos) continue;
    if (r.gen_status != "success" && r.gen_status != "querying") continue;
    if (known.contains(r.submit_id)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace qv::core::generation
