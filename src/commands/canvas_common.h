// What the canvas command families share: the library database they are built with, the one shape
// of their handlers and the argument records that several of them take.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands/family_rows.h"
#include "db/database.h"
#include "lib/command_rows.h"
#include "support/json_record.h"

namespace qv::commands::canvas_detail {

// What a canvas family's handlers take.
struct CanvasCommands {
  std::shared_ptr<db::Database> db;

  static CanvasCommands from(const CommandDeps& d);
};
using CanvasRows = FamilyRows<CanvasCommands>;

// The shape of every canvas command: the arguments are the record Args, the call's time is
// taken once (whole seconds, for every row the call writes), `op(database, args, now)` runs on
// the blocking pool and its value is the reply. A refusal of `op` rejects the call.
template <json::JsonRecord Args, class Op>
Result<void> add_canvas_command(CanvasRows& rows, std::string_view name, Op op) {
  using R =
      typename std::invoke_result_t<Op&, db::Database&, const Args&, std::int64_t>::value_type;
  auto handler = [op, deps = rows.deps()](lib::CallContext ctx, Args args) -> lib::Task<R> {
    auto db = CanvasCommands::from(*deps).db;
    const std::int64_t now = db->clock().unix_seconds();
    auto result = co_await ctx.blocking([&] { return op(*db, args, now); });
    co_return QV_CO_TRY(std::move(result));
  };
  return rows.dispatcher().add<Args, R>(name, handler);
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
