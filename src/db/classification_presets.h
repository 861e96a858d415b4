// The built-in vocabulary of 27 classification labels, seeded once into each library database.
#pragma once

#include <span>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

struct ClassificationPreset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

// The 27 presets, in insertion order.
std::span<const ClassificationPreset> classification_presets();

// Adds the presets as tags with source 'auto' unless this database was seeded before
// (`local_classification_state.presets_initialized`). A preset whose name or id is already taken
// by another tag is skipped and logged; existing tags and assignments are never changed. Takes
// the lock itself. Fails with the engine's error as Db; then nothing is inserted and the flag
// stays 0, so the next start tries again.
Result<void> seed_classification_presets(Database& db);

}  // namespace qv::db
