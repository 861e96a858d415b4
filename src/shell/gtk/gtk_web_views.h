// Child web views of the GTK windows on WebKitGTK. Each is docked over its parent's page in the
// parent's overlay and has a web context of its own: no command bridge, none of the program's
// schemes, its own data folder (cookies, storage, cache). Its scripts run in the top frame at
// document start; the request's handlers answer its navigations, new windows and downloads.
// Reads through a view's session are the view's own downloads, kept apart from the page's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/web_views.h"
#include "support/app_error.h"

struct _GtkOverlay;

namespace qv::shell {

struct GtkWebViewsEnv {
  // Runs a function on the GTK thread.
  std::function<void(std::function<void()>)> on_main_thread;
  // The overlay holding the page of the window `label`, or null; called on the GTK thread.
  std::function<_GtkOverlay*(std::string_view label)> find_parent;
  std::function<Result<std::filesystem::path>()> app_data_dir;
};

std::unique_ptr<lib::WebViews> make_gtk_web_views(GtkWebViewsEnv env);

}  // namespace qv::shell
