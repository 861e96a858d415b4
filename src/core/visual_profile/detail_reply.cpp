/*
 * Flattens a loaded profile, whose summary part is nested, into a single-level reply and writes
 * that as JSON text. The writer goes through the same conversion, so both forms carry the same
 * values.
 */
#include "core/visual_profile/detail_reply.h"

#include "support/json_write.h"

namespace qv::core::visual_profile {

VisualProfileDetailReply detail_reply(VisualProfileDetail d) {
  // Refers into the by-value parameter, so the moves below empty this function's own object; the
  // writer's const argument is copied first and stays intact.
  VisualProfileSummary& p = d.profile;
  VisualProfileDetailReply r;
  r.id = std::move(p.id);
  r.project_id = std::move(p.project_id);
  r.folder_id = std::move(p.folder_id);
  r.name = std::move(p.name);
  r.version = p.version;
  r.status = std::move(p.status);
  r.extractor = std::move(p.extractor);
  r.summary = std::move(p.summary);
  r.source_count = p.source_count;
  r.rule_count = p.rule_count;
  r.created_at = p.created_at;
  r.confirmed_at = p.confirmed_at;
  r.source_scope_hash = std::move(d.source_scope_hash);
  r.source_asset_ids = std::move(d.source_asset_ids);
  r.source_requirements = std::move(d.source_requirements);
  r.rules = std::move(d.rules);
  r.content_themes = std::move(d.content_themes);
  r.conflicts = std::move(d.conflicts);
  r.candidate_directions = std::move(d.candidate_directions);
  return r;
}

std::string write_visual_profile_detail(const VisualProfileDetail& detail) {
  auto text = json::write_json_text(detail_reply(detail));
  // A failed write still gives valid JSON.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace qv::core::visual_profile
