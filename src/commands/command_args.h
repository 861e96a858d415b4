// Argument records that commands of several families share, declared as the arguments of typed
// rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json_record.h"

namespace qv::commands {

struct IdArgs {
  std::string id;
  static constexpr auto json_record =
      json::record({.name = "IdArgs"}, json::field("id", &IdArgs::id));
};

struct NameArgs {
  std::string name;
  static constexpr auto json_record =
      json::record({.name = "NameArgs"}, json::field("name", &NameArgs::name));
};

struct PathArgs {
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "PathArgs"}, json::field("path", &PathArgs::path));
};

// The string "assetId", not the member's name, is the key looked for in the call: {"assetId":
// "a1"} fills asset_id with a1. Renaming the member is a local change, while renaming the string
// changes what callers must send.
struct AssetIdArgs {
  std::string asset_id;
  static constexpr auto json_record =
      json::record({.name = "AssetIdArgs"}, json::field("assetId", &AssetIdArgs::asset_id));
};

// Nothing declared here bars an empty list or repeated ids, so a command that takes this record
// has to decide what they mean.
struct AssetIdsArgs {
  std::vector<std::string> asset_ids;
  static constexpr auto json_record =
      json::record({.name = "AssetIdsArgs"}, json::field("assetIds", &AssetIdsArgs::asset_ids));
};

// Unlike the other ids in these records, this one is optional, so a handler must cope with a call
// that names no project.
struct ProjectIdArgs {
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "ProjectIdArgs"}, json::field("projectId", &ProjectIdArgs::project_id));
};

}  // namespace qv::commands
