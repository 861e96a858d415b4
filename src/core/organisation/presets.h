// The prompt presets: named prompt texts kept by name. Each call locks the database by itself,
// so a caller must not hold the lock; times come from the database's clock.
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

struct Preset {
  std::string id;
  std::string name;
  std::string body;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  static constexpr auto json_record = json::record(
      {.name = "Preset"}, json::field("id", &Preset::id), json::field("name", &Preset::name),
      json::field("body", &Preset::body), json::field("created_at", &Preset::created_at),
      json::field("updated_at", &Preset::updated_at));
};

// Every preset by name (byte order). Columns are read strictly (db/row_read.h): a NULL or
// another storage class where the record has text, or text that is not UTF-8, fails with the
// database error instead of becoming "".
Result<std::vector<Preset>> list_presets(db::Database& db);
// A new preset; returns its new id (a ULID). Names need not be unique.
Result<std::string> create_preset(db::Database& db, std::string_view name, std::string_view body);
// Unknown ids change nothing and do not fail.
Result<void> update_preset(db::Database& db, std::string_view id, std::string_view name,
                           std::string_view body);
Result<void> delete_preset(db::Database& db, std::string_view id);

}  // namespace qv::core::organisation
