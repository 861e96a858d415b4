// Classification labels in the database: listing, saving and deleting them, and the state row's
// classification revision and automatic-classification switch. The records and the name rule are
// in label_records.h.
//
// Every operation takes the database it is given (the library's, or a folder session's) and locks
// it for its whole duration. Writes run in one deferred transaction and leave nothing behind when
// they fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels/label_records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::labels {

// Every label, most used first, ties by name in byte order. A stored provenance that cannot be
// read fails the whole listing with a Db error.
Result<std::vector<Label>> list_classification_labels(db::Database& db);

// Creates (no `id`) or updates the label and returns its id. The description's length is checked
// as given, the trimmed text is stored. A name or description change clears the dimension; every
// save bumps the revision and an enabled label is queued for classification. A label whose
// protected "#ai生成" must stay keeps its name only when the requested name, trimmed, is the
// stored one; any other name is refused.
Result<std::string> save_label(db::Database& db, const std::optional<std::string>& id,
                               std::string_view name, std::string_view description, bool enabled);

// Deletes the labels (unknown ids are passed over) with their assignments, rejections and jobs.
// A protected "#ai生成" among them refuses the whole call. Bumps the revision when any went.
Result<void> delete_labels(db::Database& db, const std::vector<std::string>& ids);

Result<std::int64_t> read_classification_revision(db::Database& db);
// For writers inside their own transaction: the bump is part of the change it guards.
Result<void> bump_classification_revision(db::Tx& tx);
Result<bool> read_local_classification_enabled(db::Database& db);
// The schema's triggers empty the pending queue when the value changes; the revision stays.
Result<void> set_local_classification_enabled(db::Database& db, bool enabled);

// Whether the label is the protected "#ai生成" carried by a video-replication source.
Result<bool> is_protected_label(db::Tx& tx, std::string_view id);

}  // namespace qv::core::labels
