// The transport-free half of the window shell: it takes the pages' calls, checks plug-in calls
// against the permission table, answers the plug-ins that need no window, hands the program's
// own commands to the dispatcher and sends events to the windows. The GTK host and the test
// host differ only in how calls and events travel (see ShellHost).
//
// Threads: `invoke` may be called from any thread; every call is routed on one dedicated
// dispatcher thread, so an inline command never blocks a transport's event loop. Replies are
// sent from whichever thread finishes the call; transports marshal them back themselves.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "core/events.h"
#include "lib/app_handle.h"
#include "lib/dispatcher.h"
#include "shell/app_config.h"
#include "shell/asset_scope.h"
#include "shell/deep_link.h"
#include "shell/plugin_commands.h"
#include "support/runtime.h"

namespace qv::commands {
struct CommandDeps;
}

namespace qv::shell {

class Updater;

// The event of a running update download, sent to the window that started it.
inline constexpr std::string_view kUpdaterProgressEvent =
    core::events::kUpdaterDownloadProgress.name;

struct InvokeRequest {
  std::string name;
  lib::CallArgs args;
  std::string label;             // label of the calling web view
  bool from_app_origin = false;  // the main frame of one of the program's own pages
};

// What only the transport can do.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Sends `message` ({"event":..,"payload":..} as JSON text) to the web views labelled `label`,
  // or to every web view when `label` is empty. Any thread.
  virtual void deliver_event(std::string_view label, const std::string& message) = 0;
  // Runs a window or dialog plug-in command ("window|minimize", "dialog|open") for the web
  // view `label`, answering `reply`. Called on the dispatcher thread.
  virtual void window_plugin(std::string command, nlohmann::json args, std::string label,
                             lib::Reply reply) = 0;
  // Ends the event loop so that the program starts again.
  virtual void request_restart() = 0;
  // The child web views docked in the windows; none for a host without windows.
  virtual lib::WebViews* web_views() { return nullptr; }
};

class ShellCore : public lib::AppHandle {
 public:
  ShellCore(const AppContext& context, Runtime& runtime, ShellHost& host);
  ~ShellCore() override;
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  // Attaches every area's command handlers, built with deps(), which setup fills before the
  // first call, and the plug-in calls' rows.
  Result<void> register_commands();

  // Takes one call of a page; `reply` is answered exactly once (unless the call restarts the
  // program).
  void invoke(InvokeRequest request, lib::Reply reply);

  // lib::AppHandle
  void emit_event(std::string_view event, const nlohmann::json& payload,
                  std::string_view window = {}) override;
  void emit_ordered_event(std::string_view event, const nlohmann::ordered_json& payload,
                          std::string_view window = {}) override;
  void request_restart() override { host_.request_restart(); }
  lib::WebViews* web_views() override { return host_.web_views(); }
  Result<void> allow_folder_access(const std::filesystem::path& dir) override {
    scope_.allow_directory(dir, /*recursive=*/true);
    return {};
  }
  Result<void> allow_file_access(const std::filesystem::path& file) override {
    scope_.allow_file(file);
    return {};
  }

  const AppContext& context() const { return context_; }
  AssetScope& scope() { return scope_; }
  DeepLinkState& deep_links() { return deep_links_; }
  lib::Dispatcher& dispatcher() { return dispatcher_; }
  // What the command families are built with; setup fills it.
  commands::CommandDeps& deps() { return *deps_; }
  Runtime& runtime() { return runtime_; }

 private:
  void route(InvokeRequest request, lib::Reply reply);

  const AppContext& context_;
  Runtime& runtime_;
  ShellHost& host_;
  std::shared_ptr<commands::CommandDeps> deps_;
  AssetScope scope_;
  DeepLinkState deep_links_;
  std::unique_ptr<Updater> updater_;
  lib::Dispatcher dispatcher_;
  boost::asio::io_context calls_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> calls_work_;
  std::thread calls_thread_;
};

}  // namespace qv::shell
