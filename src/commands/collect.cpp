// extension_status and extension_folder_path: whether the browser extension counts as connected
// to the collect server, and where its files lie so that the user can load them into a browser.
#include "commands/collect.h"

#include "collect/ws_server/extension_status.h"
#include "commands/register.h"
#include "core/onboarding/builtin_pack.h"
#include "lib/command_rows.h"
#include "support/paths_text.h"

namespace qv::commands {

using lib::CallContext;

namespace {

lib::Task<bool> extension_status(CollectCommands deps, CallContext, lib::NoArgs) {
  co_return deps.extension->connected.load();
}

lib::Task<std::string> extension_folder_path(CollectCommands, CallContext, lib::NoArgs) {
  // The resource folder is the program's own; the folder itself need not exist.
  auto resources = core::onboarding::resource_dir();
  if (!resources) {
    co_return fail(
        AppError::other("解析 resource_dir 失败: " + format_app_error(resources.error())));
  }
  co_return text::path_text(*resources / "extension");
}

}  // namespace

Result<void> register_collect_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<CollectCommands> d(dispatcher, deps);
  QV_TRY(d.add("extension_status", extension_status));
  QV_TRY(d.add("extension_folder_path", extension_folder_path));
  return {};
}

}  // namespace qv::commands
