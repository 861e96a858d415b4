#include "lib/autoname_hook.h"

#include <spdlog/spdlog.h>

#include "core/records/auto_name.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "support/log.h"
#include "support/runtime.h"
#include "understanding/understand.h"

namespace qv::lib {

namespace {

namespace asio = boost::asio;
using core::library::NamingAnswer;
using core::library::NamingRequest;
using core::library::NamingTask;

codex::understand::UnderstandOperation operation_of(NamingTask task) {
  return task == NamingTask::kAutoname ? codex::understand::UnderstandOperation::kAutoname
                                       : codex::understand::UnderstandOperation::kClassify;
}

// Naming as the application runs it: its settings, its events, its understanding providers.
class AppNamingHost final : public core::library::NamingHost {
 public:
  explicit AppNamingHost(AppHandle& app) : app_(app) {}

  core::library::NamingSettings settings() override {
    auto state = app_.state().try_get<SettingsState>();
    const AppSettings s = state ? settings_snapshot(*state) : default_settings();
    return {.auto_analyze_on_ingest = s.auto_analyze_on_ingest,
            .auto_analyze_prompt = s.auto_analyze_prompt,
            .cloud_auto_understand = s.cloud_auto_understand};
  }

  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    app_.emit_event(name, payload);
  }

  asio::awaitable<Result<NamingAnswer>> ask(NamingRequest request) override {
    auto cloud = app_.state().try_get<net::CloudAccess>();
    if (!cloud) cloud = net::unavailable_cloud_access();
    auto provider = codex::understand::understand_image(request.provider_id, std::move(cloud));
    if (!provider) co_return fail(std::move(provider.error()));
    // Named, not a temporary of the co_await expression: GCC 12 may destroy it twice.
    codex::understand::UnderstandRequest ask;
    ask.instruction = std::move(request.instruction);
    ask.images = std::move(request.images);
    auto out = co_await (*provider)->understand(operation_of(request.task), std::move(ask));
    if (!out) co_return fail(std::move(out.error()));
    co_return NamingAnswer{.text = std::move(out->text),
                           .session_id = std::move(out->session_id),
                           .provider_name = std::string((*provider)->name())};
  }

 private:
  AppHandle& app_;
};

// The application's one namer, made on first use; its permits are shared by every run.
std::shared_ptr<core::library::AutoNamer> namer_of(AppHandle& app) {
  auto& registry = app.state();
  if (auto namer = registry.try_get<core::library::AutoNamer>()) return namer;
  registry.manage(
      core::library::AutoNamer::create(global_runtime(), std::make_shared<AppNamingHost>(app)));
  return registry.try_get<core::library::AutoNamer>();
}

// The runs outlive the call, so they hold the application's shared handle; a caller's own
// database that is not that handle cannot be kept alive and is not named.
db::SharedDatabase shared_handle(AppHandle& app, db::Database& db) {
  auto shared = app.state().try_get<db::Database>();
  if (shared.get() == &db) return shared;
  log::logger("lib::autoname_hook")->warn("auto-name: the database is not the application's");
  return nullptr;
}

}  // namespace

void schedule_auto_name(AppHandle& app, db::Database& db, const core::library::Asset& asset) {
  if (auto shared = shared_handle(app, db)) namer_of(app)->schedule_auto_name(shared, asset);
}

void schedule_auto_name_only(AppHandle& app, db::Database& db, std::string_view asset_id) {
  if (auto shared = shared_handle(app, db)) {
    namer_of(app)->schedule_auto_name_only(shared, std::string(asset_id));
  }
}

void schedule_auto_name_from_text(AppHandle& app, db::Database& db, std::string_view asset_id) {
  if (auto shared = shared_handle(app, db)) {
    namer_of(app)->schedule_auto_name_from_text(shared, std::string(asset_id));
  }
}

}  // namespace qv::lib
