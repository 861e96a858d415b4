// The plug-in calls the shell serves itself ("plugin:app|version", "plugin:fs|read_file", ...),
// as rows of the command table. The permission table is checked before a call reaches them;
// their argument texts are the plug-ins' own ("missing required key path").
#pragma once

#include <memory>

#include "lib/dispatcher.h"
#include "shell/app_config.h"
#include "shell/asset_scope.h"
#include "shell/deep_link.h"

namespace qv::shell {

class ShellHost;
class Updater;

// What the plug-in rows work with; the shell owns all of it and outlives its dispatcher.
struct PluginDeps {
  const AppConfig* config = nullptr;
  AssetScope* scope = nullptr;
  DeepLinkState* deep_links = nullptr;
  Updater* updater = nullptr;
  ShellHost* host = nullptr;  // answers the window and dialog calls
};

// Attaches a row to every plug-in call of the command table. Nothing is called here: `deps`
// must be complete by the first call.
Result<void> register_plugin_commands(lib::Dispatcher& dispatcher, PluginDeps deps);

// "plugin:menu|new is unsupported on this platform"
std::string unsupported_plugin_text(std::string_view full_name);

// Whether shell|open may hand `url` to the desktop: http, https and mailto only.
bool openable_url(std::string_view url);

}  // namespace qv::shell
