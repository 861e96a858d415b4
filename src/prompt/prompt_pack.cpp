#include "prompt/prompt_pack.h"

#include <algorithm>

#include "core/library/asset.h"
#include "db/row_read.h"

namespace qv::prompt {

Result<std::vector<std::string>> prompt_bodies_by_role(db::Database& db, std::string_view asset_id,
                                                       std::string_view role) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT p.body FROM prompts p JOIN asset_prompts ap ON ap.prompt_id = p.id WHERE "
      "ap.asset_id = ?1 AND ap.role = ?2"));
  st.bind_all(asset_id, role);
  std::vector<std::string> bodies;
  while (QV_TRY(st.step())) bodies.push_back(QV_TRY(db::read_text(st, 0)));
  return bodies;
}

Result<PromptPack> assemble_prompt_pack(db::Database& db,
                                        const std::vector<std::string>& asset_ids) {
  std::vector<std::string> bodies;
  PromptPack pack;
  for (const auto& id : asset_ids) {
    for (auto& body : QV_TRY(prompt_bodies_by_role(db, id, "main"))) {
      if (std::find(bodies.begin(), bodies.end(), body) == bodies.end()) {
        bodies.push_back(std::move(body));
      }
    }
    auto asset = QV_TRY(core::library::get_asset(db, id));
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
