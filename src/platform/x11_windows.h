// Raising another program's window on an X11 desktop, in place of the Windows foreground call.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform::x11 {

// Asks the window manager (_NET_ACTIVE_WINDOW) to bring the first viewable top-level window whose
// title begins with `title_prefix` to the front. The windows are the manager's client list, or the
// root's children when no manager keeps one. Best effort: no display or no match does nothing.
void activate_window_titled(std::string_view title_prefix, const std::string& display_name = {});

}  // namespace qv::platform::x11
