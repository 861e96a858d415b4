// Handing a file to the desktop: showing it in the file manager, or opening it with the program
// the user associates with it. Programs are started from an argument vector, never a shell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::platform {

enum class SystemOpenAction { kReveal, kOpen };

// The action's name in error texts: "定位文件" (reveal) or "打开文件" (open).
std::string_view system_open_label(SystemOpenAction action);

// Hands `path` (an existing file or folder) to the desktop, as its canonical absolute path so
// that no part of a name can be read as an option. Open starts `xdg-open <path>` (`gio open
// <path>` when xdg-open cannot be started) and does not wait for it. Reveal asks the file manager
// over D-Bus to show the item (org.freedesktop.FileManager1.ShowItems with its file:// URI, sent
// by `gdbus`, else by `dbus-send`) and waits for that answer, at most about 25 s; when no file
// manager takes it, the containing folder is opened as above. What was started is never waited
// for. Fails with the Other error of the label, "失败: " and the system's message when the path
// cannot be resolved or nothing could be started. Blocking: call from the blocking pool.
Result<void> launch_system_open(const std::filesystem::path& path, SystemOpenAction action);

// Hands `url` (an address whose scheme the caller has checked, so it cannot be read as an
// option) to the desktop's handler for its scheme, as Open does a file: `xdg-open <url>`, else
// `gio open <url>`, not waited for. Fails with the error of starting xdg-open when neither
// could be started. Blocking: call from the blocking pool.
Result<void> launch_system_open_url(const std::string& url);

// "file://" and the absolute path with every byte other than ASCII letters, digits, "-", ".",
// "_", "~" and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace qv::platform
