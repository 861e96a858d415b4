/*
 * Connects the core's namer to the running application through a host that can be cut off while
 * runs are still going. AutoNaming passes each asset to the namer with its database handle, and
 * the host answers for settings, events and questions about a picture. The host's three pointers
 * share one mutex and are cleared together by detach(), after which it falls back to defaults,
 * silence and an unavailable cloud.
 */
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

// Any task other than kAutoname is asked as a classification, so a new NamingTask would need its
// own case here.
understanding::UnderstandOperation operation_of(NamingTask task) {
  return task == NamingTask::kAutoname ? understanding::UnderstandOperation::kAutoname
                                       : understanding::UnderstandOperation::kClassify;
}

}  // namespace

// Naming as the application runs it: its settings, its events, its understanding providers.
// Runs outlive the commands that start them and may outlive the application itself, so the
// host holds the application only until its naming goes (see `AutoNaming`).
class AppNamingHost final : public core::records::NamingHost {
 public:
  AppNamingHost(AppHandle& app, std::shared_ptr<SettingsState> settings,
                std::shared_ptr<net::CloudAccess> cloud)
      : app_(&app), settings_(std::move(settings)), cloud_(std::move(cloud)) {}

  // The exclusive lock waits for calls that hold the shared one, so once this returns no run is
  // still inside the application handle.
  void detach() {
    std::unique_lock lock(mu_);
    app_ = nullptr;
    settings_ = nullptr;
    cloud_ = nullptr;
  }

  core::records::NamingSettings settings() override {
    std::shared_lock lock(mu_);
    const AppSettings s = settings_ ? settings_snapshot(*settings_) : default_settings();
    return {.auto_analyze_on_ingest = s.auto_analyze_on_ingest,
            .auto_analyze_prompt = s.auto_analyze_prompt,
            .cloud_auto_understand = s.cloud_auto_understand};
  }

  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    // Held through the whole call, so that detach() cannot let the application go in the middle of
    // an event. An event handler must therefore not call detach() on this thread, or it would wait
    // for itself.
    std::shared_lock lock(mu_);
    if (app_) app_->emit_event(name, payload);
  }

  asio::awaitable<Result<NamingAnswer>> ask(NamingRequest request) override {
    std::shared_ptr<net::CloudAccess> cloud;
    {
      std::shared_lock lock(mu_);
      // Only the pointer is copied under the lock. Holding the lock across the co_await would make
      // detach() wait for the provider's answer, and the coroutine may resume on a thread that
      // does not own it. A question already under way keeps its cloud access alive through this
      // copy.
      cloud = cloud_;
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
  AppHandle* app_;  // null once the application's naming is gone
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<net::CloudAccess> cloud_;
};

AutoNaming::AutoNaming(AppHandle& app, Runtime& runtime, db::SharedDatabase db,
                       std::shared_ptr<SettingsState> settings,
                       std::shared_ptr<net::CloudAccess> cloud,
                       std::shared_ptr<const core::ProviderTable> providers)
    : db_(std::move(db)),
      host_(std::make_shared<AppNamingHost>(app, std::move(settings), std::move(cloud))),
      namer_(
          core::records::AutoNamer::create(runtime, host_, {.providers = std::move(providers)})) {}

AutoNaming::~AutoNaming() { detach(); }

void AutoNaming::detach() { host_->detach(); }

void AutoNaming::schedule_auto_name(const core::assets::Asset& asset) {
  // The namer gets the database handle with each call.
  namer_->schedule_auto_name(db_, asset);
}

void AutoNaming::schedule_auto_name_only(std::string_view asset_id) {
  namer_->schedule_auto_name_only(db_, std::string(asset_id));
}

void AutoNaming::schedule_auto_name_from_text(std::string_view asset_id) {
  namer_->schedule_auto_name_from_text(db_, std::string(asset_id));
}

}  // namespace qv::lib
