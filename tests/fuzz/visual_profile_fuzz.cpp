// libFuzzer target for the visual-profile readers: caption payloads, stored source payloads, the
// cloud's draft with its conversion against a few cards, and share files. Any text must read or
// be refused, never crash; a draft that converts keeps only the cards' ids and its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/visual_profile/cloud_draft.h"
#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/share_file.h"
#include "support/clock.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "tests/common/providers.h"

namespace vp = qv::core::visual_profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto card = vp::build_evidence_card(qv::test::kProviders, "A", "c", text, "codex");
  if (card.caption_hash.size() != 64) __builtin_trap();
  if (vp::read_caption_payload(text) && card.parse_status.empty()) __builtin_trap();

  for (const auto& id : vp::read_source_asset_ids(text)) (void)id;
  (void)vp::read_source_payload(text);

  static const std::vector<vp::VisualEvidenceCard> cards = {
      vp::build_evidence_card(qv::test::kProviders, "A", "c1", "{}", ""),
      vp::build_evidence_card(qv::test::kProviders, "B", "c2", "{}", "")};
  for (bool allow : {false, true}) {
    auto draft = vp::convert_cloud_draft(text, cards, "F", allow, qv::real_clock());
    if (!draft) continue;
    if (draft->rules.size() > 64 || draft->content_themes.size() > 64 ||
        draft->conflicts.size() > 32 || draft->candidate_directions.size() > 3) {
      __builtin_trap();
    }
    for (const auto& r : draft->rules) {
      for (const auto& id : r.supporting_asset_ids) {
        if (id != "A" && id != "B") __builtin_trap();
      }
      if (r.confidence < 0 || r.confidence > 1) __builtin_trap();
    }
  }

  auto doc = qv::json::parse_json(text, {.duplicate_keys = qv::json::DuplicateKeys::kRefuse});
  if (doc) (void)qv::json::read_json<vp::VisualProfileShare>(*doc);
  return 0;
}
