// Text layers: the recognition of a layer's lettering by the cloud, and the font families the
// editor offers.
#include "cloud/cloud_config.h"
#include "commands/layer_cloud.h"
#include "commands/register.h"
#include "core/layers/cloud_relay.h"
#include "lib/command_rows.h"
#include "platform/fonts.h"

namespace qv::commands {

using lib::CallContext;

namespace {

// The peer holds a bare pointer to the cloud access. It stays valid during the relay because c,
// which shares ownership of that object, lives in this coroutine's frame until the answer is in.
lib::Task<nlohmann::json> layer_text_request(LayerCloudCommands c, CallContext,
                                             LayerCloudRequestArgs a) {
  auto answer = co_await core::layers::relay_layer_text_request(layer_cloud_peer(*c.auth, *c.cloud),
                                                                a.request);
  co_return QV_CO_TRY(std::move(answer));
}

// Asking the system for its fonts can block, so it is done on the pool.
lib::Task<std::vector<std::string>> layer_fonts(CallContext ctx, lib::NoArgs) {
  auto families = co_await ctx.blocking([] { return platform::enumerate_font_families(); });
  co_return QV_CO_TRY(std::move(families));
}

}  // namespace

// The result must not outlive access, whose address it keeps; auth is only needed during the call.
core::layers::LayerCloudPeer layer_cloud_peer(const cloud::AuthClient& auth,
                                              net::CloudAccess& access) {
  core::layers::LayerCloudPeer peer;
  peer.access = &access;
  const auto& client = auth.cloud();
  // service_base stays unset when the configuration is not ready or has no URL, so the relay can
  // tell that there is no backend.
  if (cloud::cloud_config_ready(client.config) && client.config.supabase_url) {
    std::string base = *client.config.supabase_url;
    while (base.ends_with('/')) base.pop_back();
    // Trailing slashes are gone by now: a base ending in "//" loses both, and one made only of
    // slashes ends up empty and is left unset.
    if (!base.empty()) peer.service_base = std::move(base);
  }
  // Captures the client by copy, so the function still works after the reference to auth has gone.
  peer.download_request = [client](std::string url) {
    return client.request("GET", std::move(url));
  };
  return peer;
}

// layer_fonts needs no cloud objects and is therefore added straight to the dispatcher, past the
// family's rows.
Result<void> register_layer_text_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<LayerCloudCommands> d(dispatcher, deps);
  QV_TRY(d.add("layer_text_request", layer_text_request));
  QV_TRY(dispatcher.add("layer_fonts", layer_fonts));
  return {};
}

}  // namespace qv::commands
