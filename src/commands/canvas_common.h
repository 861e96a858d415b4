// What the canvas command families share: the library database, the one shape of their
// handlers and the argument records that several of them take.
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

// The shape of every canvas command: decode the arguments as the record Args, take the call's
// time (whole seconds, once, for every row the call writes), run `op(database, args, now)` on
// the blocking pool and reply with what it returns. A refusal of `op` rejects the call.
template <json::JsonRecord Args, class Op>
lib::CommandTask run_canvas_command(lib::CallContext ctx, Op op) {
  auto args = QV_CO_TRY(ctx.args<Args>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const std::int64_t now = timeutil::unix_now_seconds();
  co_return lib::reply(co_await ctx.blocking([&] { return op(*db, args, now); }));
}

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
