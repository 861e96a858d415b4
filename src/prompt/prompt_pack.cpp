/*
 * Builds the pack asset by asset in the order given, reading an asset's prompt bodies before its
 * record, and returns at the first failed read, so the caller gets either a whole pack or an
 * error.
 */
#include "prompt/prompt_pack.h"

#include <algorithm>

#include "core/assets/asset.h"
#include "core/organisation/prompts.h"

namespace qv::prompt {

Result<PromptPack> assemble_prompt_pack(db::Database& db,
                                        const std::vector<std::string>& asset_ids) {
  std::vector<std::string> bodies;
  PromptPack pack;
  for (const auto& id : asset_ids) {
    for (auto& body : QV_TRY(core::organisation::prompt_bodies_by_role(db, id, "main"))) {
      // The search keeps the first-seen order: bodies A, B, A are joined as A, separator, B.
      if (std::find(bodies.begin(), bodies.end(), body) == bodies.end()) {
        bodies.push_back(std::move(body));
      }
    }
    auto asset = QV_TRY(core::assets::get_asset(db, id));
    if (asset && asset->store_path) pack.references.push_back(*asset->store_path);
  }
  if (bodies.empty()) {
    pack.prompt = std::string(kNoMainPrompt);
  } else {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (i) pack.prompt += kPackSeparator;
      pack.prompt += bodies[i];
    }
  }
  pack.asset_ids = asset_ids;
  return pack;
}

}  // namespace qv::prompt
