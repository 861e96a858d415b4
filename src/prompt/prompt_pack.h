// A prompt pack: the distinct main-role prompt bodies of a selection of assets joined into one
// prompt, with the assets' stored files as references. Computed on request, never stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::prompt {

inline constexpr std::string_view kPackSeparator = "\n\n---\n\n";
inline constexpr std::string_view kNoMainPrompt =
    "（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）";

struct PromptPack {
  std::string prompt;
  std::vector<std::string> references;
  std::vector<std::string> asset_ids;

  static constexpr auto json_record =
      json::record({.name = "PromptPack"}, json::field("prompt", &PromptPack::prompt),
                   json::field("references", &PromptPack::references),
                   json::field("asset_ids", &PromptPack::asset_ids));
};

// Locks the database twice per asset (bodies, then the asset), releasing it in between.
Result<PromptPack> assemble_prompt_pack(db::Database& db,
                                        const std::vector<std::string>& asset_ids);

}  // namespace qv::prompt
