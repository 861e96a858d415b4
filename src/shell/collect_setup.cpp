/*
 * Assembles the collect server's state from the core's deps and spawns the server on the core's
 * runtime. The extension status is created first and stored in the deps, so commands and server
 * share one object. An adapter class forwards the server's events and naming requests to the
 * application.
 */
#include "shell/collect_setup.h"

#include <nlohmann/json.hpp>

#include "collect/ws_server/collect_server.h"
#include "commands/command_deps.h"

namespace qv::shell {

namespace {

class AppCollectHost final : public collect::CollectHost {
 public:
  AppCollectHost(lib::AppHandle& app, std::shared_ptr<lib::AutoNaming> naming)
      : app_(app), naming_(std::move(naming)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    app_.emit_event(event, payload);
  }
  void schedule_auto_name(const core::assets::Asset& asset) override {
    naming_->schedule_auto_name(asset);
  }

 private:
  lib::AppHandle& app_;
  std::shared_ptr<lib::AutoNaming> naming_;
};

}  // namespace

void start_collect_server(ShellCore& core, CollectSetup setup) {
  auto& deps = core.deps();
  deps.extension_status = std::make_shared<collect::ExtensionStatus>();
  collect::CollectState state;
  state.host = std::make_shared<AppCollectHost>(core, deps.naming);
  state.paths = deps.paths;
  state.workspace = deps.workspace;
  state.db = deps.db;
  state.extension = deps.extension_status;
  state.active_project = deps.active_project;
  collect::CollectServerOptions options;
  // Without a port in the setup kCollectPort is used; a given 0 stays 0, since value_or replaces
  // only an empty optional.
  options.port = setup.port.value_or(collect::kCollectPort);
  options.on_started = std::move(setup.on_started);
  core.runtime().spawn(
      collect::start_collect_ws_server(core.runtime(), std::move(state), std::move(options)));
}

}  // namespace qv::shell
