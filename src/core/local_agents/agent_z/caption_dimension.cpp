/*
 * Stores a new section in an asset's caption, either by rewriting the section list of an existing
 * analysis or by inserting a fresh analysis record. In both cases the caller gets the id of the
 * record that now holds the section.
 */
#include "core/local_agents/agent_z/caption_dimension.h"

#include "core/records/analyses.h"
#include "core/records/asset_lookups.h"
#include "core/records/caption.h"
#include "support/ids.h"

namespace qv::core::local_agents::agent_z {

Result<std::string> append_caption_section_blocking(db::Database& db, const std::string& asset_id,
                                                    assets::CaptionSection section,
                                                    const CaptionSource& source) {
  const auto analyses = QV_TRY(records::list_asset_analyses(db, asset_id));
  for (const auto& a : analyses) {
    // The first caption in list order decides, as the loop either returns or breaks there;
    // "newest" therefore rests on the order list_asset_analyses gives.
    if (a.kind != "caption") continue;
    auto extras = records::read_caption_extras(a.payload);
    if (!extras.sections) break;
    auto sections = std::move(*extras.sections);
    sections.push_back(std::move(section));
    QV_TRY(records::update_caption_sections_blocking(db, a.id, std::move(sections)));
    return a.id;
  }
  section.id = ids::new_ulid(db.clock());
  auto caption = records::finish_caption_sections({section});
  // Rendered from the finished sections, not the raw input, so the stored text and sections agree.
  const auto text = records::render_caption_text(caption.sections);
  records::AnalysisRecord analysis;
  analysis.id = ids::new_ulid(db.clock());
  analysis.asset_id = asset_id;
  analysis.kind = "caption";
  analysis.payload = records::build_caption_payload(text, source.instruction, source.session_id,
                                                    source.provider, caption);
  analysis.provider = source.provider;
  QV_TRY(records::insert_analysis(db, analysis));
  return analysis.id;
}

}  // namespace qv::core::local_agents::agent_z
