#include "shell/shell_core.h"

#include <boost/asio/post.hpp>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "shell/updater.h"
#include "support/json_value.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::shell {

using lib::Reply;
using nlohmann::json;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

ShellCore::ShellCore(const AppContext& context, Runtime& runtime, ShellHost& host)
    : context_(context),
      runtime_(runtime),
      host_(host),
      deps_(std::make_shared<commands::CommandDeps>()),
      updater_(std::make_unique<Updater>(updater_settings_from(context.config))),
      dispatcher_(runtime, *this),
      calls_work_(boost::asio::make_work_guard(calls_)) {
  calls_thread_ = std::thread([this] { calls_.run(); });
}

ShellCore::~ShellCore() {
  calls_work_.reset();
  calls_.stop();
  if (calls_thread_.joinable()) calls_thread_.join();
  // Background runs may outlive this object: naming lets go of it now, before the members it
  // would call into are gone.
  if (deps_->naming) deps_->naming->detach();
}

Result<void> ShellCore::register_commands() {
  QV_TRY(commands::register_all_commands(dispatcher_, deps_));
  return register_plugin_commands(
      dispatcher_, {&context_.config, &scope_, &deep_links_, updater_.get(), &host_});
}

void ShellCore::invoke(InvokeRequest request, Reply reply) {
  boost::asio::post(calls_, [this, request = std::move(request), reply]() mutable {
    route(std::move(request), reply);
  });
}

void ShellCore::route(InvokeRequest request, Reply reply) {
  const bool plugin = request.name.starts_with(kPluginPrefix);
  // A plug-in call must be granted to the calling window; the program's own commands are open
  // to every window of its own pages.
  if (plugin ? !context_.acl.allows(request.name, request.label, request.from_app_origin)
             : !request.from_app_origin) {
    reply.reject_text(acl_refusal_text(request.name));
    return;
  }
  std::string name = request.name;
  if (!dispatcher_.dispatch_command(
          {std::move(request.name), std::move(request.args), std::move(request.label), reply})) {
    reply.reject_text(plugin ? unsupported_plugin_text(name) : lib::command_not_found_text(name));
  }
}

void ShellCore::emit_event(std::string_view event, const json& payload, std::string_view window) {
  json message = {{"event", event}, {"payload", payload}};
  host_.deliver_event(window,
                      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ShellCore::emit_ordered_event(std::string_view event, const nlohmann::ordered_json& payload,
                                   std::string_view window) {
  if (payload.is_binary()) {
    // A text written ahead (a large status record): spliced in, not parsed and written again.
    std::string message = R"({"event":)";
    qv::json::append_quoted(message, event);
    message += R"(,"payload":)";
    message += qv::json::raw_json_text(payload);
    message += '}';
    host_.deliver_event(window, message);
    return;
  }
  nlohmann::ordered_json message = {{"event", event}, {"payload", payload}};
  host_.deliver_event(
      window, message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qv::shell
