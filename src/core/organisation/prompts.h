// The prompt store beyond the shared single-statement writers of analyses.h: creating, editing
// and deleting prompts, unlinking them from assets and the prompts linked to one asset. Each
// call locks the database by itself, so a caller must not hold the lock; times come from the
// database's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::organisation {

// A prompt as linked to an asset, with the link's role.
struct LinkedPrompt {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> source_model;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::string role;

  static constexpr auto json_record = json::record(
      {.name = "LinkedPrompt"}, json::field("id", &LinkedPrompt::id),
      json::field("title", &LinkedPrompt::title), json::field("body", &LinkedPrompt::body),
      json::field("kind", &LinkedPrompt::kind),
      json::field("source_model", &LinkedPrompt::source_model),
      json::field("created_at", &LinkedPrompt::created_at),
      json::field("updated_at", &LinkedPrompt::updated_at),
      json::field("role", &LinkedPrompt::role));
};

// The prompts linked to the asset, oldest link first (re-linking moves a link to the end).
// Columns are read strictly (db/row_read.h): a NULL or another storage class where the record
// has text, or text that is not UTF-8, fails with the database error instead of becoming "".
Result<std::vector<LinkedPrompt>> list_asset_prompts(db::Database& db, std::string_view asset_id);

// A new prompt of no source model; returns its new id (a ULID).
Result<std::string> create_prompt(db::Database& db, const std::optional<std::string>& title,
                                  std::string_view body, const std::optional<std::string>& kind);
// Sets title and body (an absent title clears it) and the update time; an unknown id changes
// nothing and does not fail.
Result<void> update_prompt(db::Database& db, std::string_view id,
                           const std::optional<std::string>& title, std::string_view body);
// Deletes the prompt with its links; an unknown id does not fail.
Result<void> delete_prompt(db::Database& db, std::string_view id);
// Removes one link; a missing link does not fail.
Result<void> unlink_asset_prompt(db::Database& db, std::string_view asset_id,
                                 std::string_view prompt_id);

// Bodies of the prompts linked to the asset with that role, in the database's order.
Result<std::vector<std::string>> prompt_bodies_by_role(db::Database& db, std::string_view asset_id,
                                                       std::string_view role);

}  // namespace qv::core::organisation
