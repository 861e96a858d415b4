/*
 * Decides whether a web view may call a plug-in command. CommandAcl::resolved() expands the
 * constant group tables into a map from full command name to grants, and each grant holds label
 * patterns. allows() then looks the command up by exact name and tries the caller's label against
 * those patterns with label_pattern_matches(). Anything without an entry is refused, so a new
 * plug-in command stays blocked until it is added to a table here.
 */
#include "shell/acl.h"

#include <initializer_list>

namespace qv::shell {

// The whole label has to match, not just a part of it. With "*ab" and "aab", the star first takes
// nothing and "a" matches, then "b" fails against the second "a"; the star is widened to one
// character and "ab" matches the rest.
bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Retry just after the star with one more label character given to it. Since mark only
      // grows, the loop ends.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "pin-*" accepts "pin-"; any other remainder fails, so "main"
  // does not accept "mai".
  return p == pattern.size();
}

namespace {

// Owns nothing: the names and the command list must outlive it, as those of the namespace-scope
// tables below do.
struct Group {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Granted to every window of both capabilities: the core modules' default sets plus closing
// and dragging the window.
const std::initializer_list<Group> kSharedGroups = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "start_dragging",
      "theme",
      "title"}},
};

// No command here is also in kSharedGroups, so add() gives the main window one grant per key. The
// same holds for kScreenshotOnlyGroups and the screenshot windows.
const std::initializer_list<Group> kMainOnlyGroups = {
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
    {"process", {"restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"window", {"minimize", "toggle_maximize"}},
};

const std::initializer_list<Group> kScreenshotOnlyGroups = {
    {"window", {"set_cursor_position", "set_focus", "set_size", "show"}},
};

}  // namespace

CommandAcl CommandAcl::resolved() {
  CommandAcl acl;
  const AclGrant main{"main-window", {"main"}};
  const AclGrant screenshots{"screenshot-windows", {"pin-*", "snip-*"}};
  auto add = [&](const std::initializer_list<Group>& groups, const AclGrant& grant) {
    for (const auto& g : groups) {
      for (auto cmd : g.commands) {
        // "dialog" and "open" give "plugin:dialog|open", the exact text allows() searches for.
        // Appending the grant, not replacing the list, lets both capabilities hold a shared
        // command.
        auto key = "plugin:" + std::string(g.plugin) + "|" + std::string(cmd);
        acl.allowed_[key].push_back(grant);
      }
    }
  };
  // main-window first, so its grant leads every shared key.
  add(kSharedGroups, main);
  add(kMainOnlyGroups, main);
  add(kSharedGroups, screenshots);
  add(kScreenshotOnlyGroups, screenshots);
  return acl;
}

bool CommandAcl::allows(std::string_view command, std::string_view label,
                        bool from_app_origin) const {
  if (!from_app_origin) return false;
  // The map's transparent comparison lets a string_view be looked up without building a string.
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  // One matching pattern in any grant is enough: "plugin:window|show" passes for "pin-2" through
  // "pin-*", but not for "main".
  for (const auto& grant : it->second) {
    for (const auto& pattern : grant.labels) {
      if (label_pattern_matches(pattern, label)) return true;
    }
  }
  return false;
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace qv::shell
