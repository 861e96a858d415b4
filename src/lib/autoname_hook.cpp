#include "lib/autoname_hook.h"

#include <spdlog/spdlog.h>

#include <shared_mutex>

#include "core/records/auto_name.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "support/log.h"
#include "support/runtime.h"
#include "understanding/understand.h"

namespace qv::lib {

namespace {

namespace asio = boost::asio;
using core::records::NamingAnswer;
using core::records::NamingRequest;
using core::records::NamingTask;

understanding::UnderstandOperation operation_of(NamingTask task) {
  return task == NamingTask::kAutoname ? understanding::UnderstandOperation::kAutoname
                                       : understanding::UnderstandOperation::kClassify;
}

// Naming as the application runs it: its settings, its events, its understanding providers.
// Runs outlive the commands that start them and may outlive the application itself, so the
// host holds the application only until its state goes (see `AppNamer`); after that a
// run still going sees default settings, emits nothing and asks no cloud account.
class AppNamingHost final : public core::records::NamingHost {
 public:
  explicit AppNamingHost(AppHandle& app) : app_(&app) {}

  void detach() {
    std::unique_lock lock(mu_);
    app_ = nullptr;
  }

  core::records::NamingSettings settings() override {
    std::shared_lock lock(mu_);
    auto state = app_ ? app_->state().try_get<SettingsState>() : nullptr;
    const AppSettings s = state ? settings_snapshot(*state) : default_settings();
    return {.auto_analyze_on_ingest = s.auto_analyze_on_ingest,
            .auto_analyze_prompt = s.auto_analyze_prompt,
            .cloud_auto_understand = s.cloud_auto_understand};
  }

  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    std::shared_lock lock(mu_);
    if (app_) app_->emit_event(name, payload);
  }

  asio::awaitable<Result<NamingAnswer>> ask(NamingRequest request) override {
    std::shared_ptr<net::CloudAccess> cloud;
    {
      std::shared_lock lock(mu_);
      if (app_) cloud = app_->state().try_get<net::CloudAccess>();
    }
    if (!cloud) cloud = net::unavailable_cloud_access();
    auto provider = understanding::understand_image(request.provider_id, std::move(cloud));
    if (!provider) co_return fail(std::move(provider.error()));
    // Named, not a temporary of the co_await expression: GCC 12 may destroy it twice.
    core::generation::UnderstandRequest ask;
    ask.instruction = std::move(request.instruction);
    ask.images = std::move(request.images);
    auto out = co_await (*provider)->understand(operation_of(request.task), std::move(ask));
    if (!out) co_return fail(std::move(out.error()));
    co_return NamingAnswer{.text = std::move(out->text),
                           .session_id = std::move(out->session_id),
                           .provider_name = std::string((*provider)->name())};
  }

 private:
  std::shared_mutex mu_;
  AppHandle* app_;  // null once the application's state is gone
};

// The application's one namer, kept in its state: when that state goes, the host lets go of
// the application before any of it is torn down further.
class AppNamer {
 public:
  explicit AppNamer(AppHandle& app)
      : host_(std::make_shared<AppNamingHost>(app)),
        namer_(core::records::AutoNamer::create(global_runtime(), host_)) {}
  ~AppNamer() { host_->detach(); }
  AppNamer(const AppNamer&) = delete;
  AppNamer& operator=(const AppNamer&) = delete;

  core::records::AutoNamer& namer() { return *namer_; }

 private:
  std::shared_ptr<AppNamingHost> host_;
  std::shared_ptr<core::records::AutoNamer> namer_;
};

// Made on first use; its permits are shared by every run.
core::records::AutoNamer& namer_of(AppHandle& app) {
  auto& registry = app.state();
  if (auto made = registry.try_get<AppNamer>()) return made->namer();
  registry.manage(std::make_shared<AppNamer>(app));  // a racing first use may have won
  return registry.try_get<AppNamer>()->namer();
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

void schedule_auto_name(AppHandle& app, db::Database& db, const core::assets::Asset& asset) {
  if (auto shared = shared_handle(app, db)) namer_of(app).schedule_auto_name(shared, asset);
}

void schedule_auto_name_only(AppHandle& app, db::Database& db, std::string_view asset_id) {
  if (auto shared = shared_handle(app, db)) {
    namer_of(app).schedule_auto_name_only(shared, std::string(asset_id));
  }
}

void schedule_auto_name_from_text(AppHandle& app, db::Database& db, std::string_view asset_id) {
  if (auto shared = shared_handle(app, db)) {
    namer_of(app).schedule_auto_name_from_text(shared, std::string(asset_id));
  }
}

}  // namespace qv::lib
