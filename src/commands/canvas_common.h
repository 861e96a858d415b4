// What the canvas command families share: the library database, the call's time stamp and the
// argument records that several of them take.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/database.h"
#include "lib/dispatcher.h"
#include "support/json_record.h"
#include "support/time.h"

namespace qv::commands::canvas_detail {

inline Result<std::shared_ptr<db::Database>> canvas_db(const lib::CallContext& ctx) {
  return ctx.state<db::Database>("db");
}

// Whole seconds, taken once per call for every row it writes.
inline std::int64_t call_time() { return timeutil::unix_now_seconds(); }

struct ProjectIdArgs {
  std::string project_id;
  static constexpr auto json_record =
      json::record({.name = "ProjectIdArgs"}, json::field("projectId", &ProjectIdArgs::project_id));
};

struct NodeIdArgs {
  std::string node_id;
  static constexpr auto json_record =
      json::record({.name = "NodeIdArgs"}, json::field("nodeId", &NodeIdArgs::node_id));
};

// A command whose only argument is the record `value`.
template <class T>
struct ValueArgs {
  T value;
  static constexpr auto json_record =
      json::record({.name = "ValueArgs"}, json::field("value", &ValueArgs::value));
};

}  // namespace qv::commands::canvas_detail
