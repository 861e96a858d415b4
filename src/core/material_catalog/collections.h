// The collection tree: named sets of assets arranged as a tree that the user edits. Membership
// never moves or copies an asset. Each call is one transaction under the database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::material_catalog {

inline constexpr std::size_t kCollectionNameMax = 100;

// Creates (no id: a new ULID) or renames and moves a collection; returns its id. The name is
// trimmed of White_Space and must keep 1..100 scalar values ("集合名称须为 1–100 个字符", before
// the lock). The id, then the parent, must name collections ("集合已不存在"); the parent must not
// be the collection or lie below it ("集合不能放入自身或其子集合"). An update writes both name and
// parent: no parent moves the collection to the top.
Result<std::string> save_collection(db::Database& db, const std::optional<std::string>& id,
                                    std::string_view name,
                                    const std::optional<std::string>& parent_id);

// Deletes the collection and everything below it with their memberships; assets stay.
Result<void> delete_collection(db::Database& db, std::string_view id);

// Adds the assets to the collection, or takes them out of it and every collection below it. All
// or nothing: the first failing id (no such asset: the foreign-key error) undoes the call.
Result<void> set_collection_membership(db::Database& db, std::string_view id,
                                       const std::vector<std::string>& asset_ids, bool added);

}  // namespace qv::core::material_catalog
