// Where a card lies: by project, thread and node, or by the asset it shows.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/lookups.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

// All three ids are handed to the lookup together, so a page has to know the project and thread as
// well as the card.
struct ForNodeArgs {
  std::string project_id;
  std::string thread_id;
  std::string node_id;
  static constexpr auto json_record =
      json::record({.name = "ForNodeArgs"}, json::field("projectId", &ForNodeArgs::project_id),
                   json::field("threadId", &ForNodeArgs::thread_id),
                   json::field("nodeId", &ForNodeArgs::node_id));
};

struct ForAssetArgs {
  std::string asset_id;
  static constexpr auto json_record =
      json::record({.name = "ForAssetArgs"}, json::field("assetId", &ForAssetArgs::asset_id));
};

// The time is left unnamed because a lookup has no use for it, but the parameter must stay:
// add_canvas_command calls each operation with the database, the arguments and the time.
constexpr auto for_node = [](db::Database& db, const auto& a, std::int64_t) {
  return canvas::canvas_location_for_node(db, a.project_id, a.thread_id, a.node_id);
};

// Starts from the asset alone, for a page that knows neither the project nor the thread of the
// card showing it.
constexpr auto for_asset = [](db::Database& db, const auto& a, std::int64_t) {
  return canvas::canvas_location_for_asset(db, a.asset_id);
};

}  // namespace

Result<void> register_canvas_lookup_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ForNodeArgs>(d, "project_canvas_for_node", for_node));
  QV_TRY(add_canvas_command<ForAssetArgs>(d, "project_canvas_for_asset", for_asset));
  return {};
}

}  // namespace qv::commands
