// The screenshot tool's start-up step and the desktop layers it runs on: the window host's
// windows, dialogs and clipboard, the X11 screen grabber and global keys.
#pragma once

#include <memory>

#include "core/screenshot/screenshot_state.h"
#include "core/screenshot/shortcut_service.h"

namespace qv::shell {

class ShellCore;

// What the window host gives the tool; a member left empty is unavailable (every use fails
// with a text), except the grabber and the keys, which default to the X11 ones.
struct ScreenshotLayers {
  std::shared_ptr<core::screenshot::ScreenshotDesktop> desktop;
  std::shared_ptr<core::screenshot::ImageClipboard> clipboard;
  std::shared_ptr<core::screenshot::ScreenGrabber> grabber;
  std::shared_ptr<core::screenshot::GlobalShortcuts> keys;
};

// Every monitor of the X server in $DISPLAY.
std::shared_ptr<core::screenshot::ScreenGrabber> x11_screen_grabber();

// Creates the state (keeping one already there), registers the stored shortcuts, hooks the main
// window and prepares the capture windows in the background. Cannot fail: a problem is kept
// for the settings page.
void register_screenshot_shortcuts_at_startup(ShellCore& core, ScreenshotLayers layers);

// The job of a press: a capture, or the clipboard's picture pinned; a failure is shown in a
// message dialog titled "截图工具".
void spawn_screenshot_capture(ShellCore& core,
                              std::shared_ptr<core::screenshot::ScreenshotServices> services,
                              bool paste);

}  // namespace qv::shell
