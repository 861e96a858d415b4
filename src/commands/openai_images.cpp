// Images straight from an OpenAI-compatible API with the key of this process's environment; the
// pictures come back as new library assets.
#include "providers/openai/openai_images.h"

#include "commands/card_outputs.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/events.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace oai = providers::openai;

namespace {

// The initialisers of n, size and quality are the values used when a field marked kDefault is not
// sent, so changing one changes what such callers get.
struct GenerateArgs {
  std::string prompt;
  std::vector<std::string> reference_images;
  std::uint32_t n = 1;
  std::string size = "1024x1024";
  std::string quality = "auto";
  // The card the run was started from: its outputs are placed beside it.
  std::optional<std::string> project_id;
  // Works together with project_id: with just one of the two set, the images are still made and no
  // placement is attempted.
  std::optional<std::string> node_id;
  static constexpr auto json_record =
      json::record({.name = "GenerateArgs"}, json::field("prompt", &GenerateArgs::prompt),
                   json::field("referenceImages", &GenerateArgs::reference_images),
                   json::field("n", &GenerateArgs::n, json::kDefault),
                   json::field("size", &GenerateArgs::size, json::kDefault),
                   json::field("quality", &GenerateArgs::quality, json::kDefault),
                   json::field("projectId", &GenerateArgs::project_id),
                   json::field("nodeId", &GenerateArgs::node_id));
};

lib::Task<std::vector<std::string>> openai_spike_generate_image(LibraryCommands library,
                                                                CallContext ctx, GenerateArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  oai::OpenAiImageRequest request{.prompt = std::move(a.prompt),
                                  .reference_images = std::move(a.reference_images),
                                  .size = std::move(a.size),
                                  .quality = std::move(a.quality),
                                  .model = "",
                                  .n = a.n};
  // Resolved ahead of the blocking work, so an unusable environment ends the call before any image
  // is requested or any event sent.
  auto endpoint = QV_CO_TRY(oai::openai_endpoint_from_env());
  // Generation and the storing of assets both happen inside this one blocking call. It borrows
  // `request`, `endpoint` and the pointers from the frame; the database and paths are dereferenced
  // and so must be set.
  auto ids_result = co_await ctx.blocking(
      [&] { return oai::generate_openai_images(request, endpoint, *db, *paths, folder.get()); });
  auto ids = QV_CO_TRY(std::move(ids_result));
  // Sent before the placement, because the new assets exist in the library whether or not they end
  // up on a card.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  if (a.project_id && a.node_id) {
    // `ids` is copied, not moved, because it is also the reply at the end.
    const core::canvas::CardOutputs outputs{
        .project_id = *a.project_id, .source_node_id = *a.node_id, .asset_ids = ids};
    auto placed =
        co_await ctx.blocking([&] { return core::canvas::place_card_outputs(*db, outputs); });
    // `placed` is handed over without being unwrapped. A placement that fails therefore does not
    // fail the command, and the caller still receives the ids of the images already made.
    announce_card_outputs(ctx, "openai", outputs, placed);
  }
  co_return ids;
}

}  // namespace

// With a single row to add, its result is returned as the result of the registration.
Result<void> register_openai_image_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  return d.add("openai_spike_generate_image", openai_spike_generate_image);
}

}  // namespace qv::commands
