// Local video with ComfyUI: the on-request check that one ComfyUI can run the built-in
// workflow.
#include "comfy/comfy_http.h"
#include "commands/register.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/readiness.h"
#include "lib/dispatcher.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;

namespace {

struct EndpointArgs {
  std::string endpoint;
  static constexpr auto json_record =
      json::record({.name = "EndpointArgs"}, json::field("endpoint", &EndpointArgs::endpoint));
};

CommandTask comfy_video_check(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<EndpointArgs>());
  auto client = QV_CO_TRY(comfy::build_comfy_http_client());
  auto endpoint = QV_CO_TRY(core::comfy::check_comfy_endpoint(a.endpoint));
  co_await ctx.blocking([&] { return comfy::check_h3_workflow_nodes(client, endpoint); });
  co_return lib::reply(core::comfy::comfy_ready_text());
}

}  // namespace

Result<void> register_comfy_video_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("comfy_video_check", comfy_video_check));
  return {};
}

}  // namespace qv::commands
