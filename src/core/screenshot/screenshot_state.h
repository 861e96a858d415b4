// The screenshot tool's one shared object and the capture sessions: every monitor grabbed at
// once into reusable capture windows, ended by a cancel, an output or a window going away.
// The desktop (windows, events, dialogs), the screen grabber and the clipboard are interfaces
// that setup fills with the X11 and GTK layers, or with the test host's fakes.
//
// Locks: `capture_lock` (FIFO) before the `window_images` lock, which is never held across a
// window operation; the clipboard lock is taken alone.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/screenshot/image_codecs.h"
#include "support/async_semaphore.h"

namespace qv {
class Runtime;
namespace files {
class FileEnv;
}
}  // namespace qv

namespace qv::core::screenshot {

using TextStatus = TextResult<void>;

struct WindowImage {
  std::string session;
  std::string png;
};

// One monitor as grabbed: its top-left corner and size in physical desktop pixels and its
// whole area as RGBA.
struct CapturedMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RgbaImage image;
};

// Grabs every monitor, in the order the system lists them (that order is the window index).
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual TextResult<std::vector<CapturedMonitor>> capture_all_monitors() = 0;
};

// A window the tool builds for its pages: always hidden at creation, frameless, above the others,
// without a taskbar or pager entry and not focused when mapped.
struct WindowRequest {
  std::string label;
  std::string page;  // "screenshot.html?screenshot=capture"
  std::string title;
  bool resizable = false;
  // Logical inner size, centred on the primary monitor's work area; none leaves both to the
  // first move and resize.
  std::optional<std::pair<int, int>> logical_size;
};

// The shell's windows, events and dialogs as the tool uses them. Texts of failures are the
// shell's. Any thread; the shell runs the work on its event loop.
class ScreenshotDesktop {
 public:
  virtual ~ScreenshotDesktop() = default;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool window_exists(const std::string& label) = 0;
  // `on_destroyed` runs once on the event loop when the window is gone.
  virtual TextStatus build_window(const WindowRequest& wanted,
                                  std::function<void()> on_destroyed) = 0;
  // Adds a hook to an existing window (the main window's); false when there is none.
  virtual bool watch_destroyed(const std::string& label, std::function<void()> on_destroyed) = 0;
  // Position and size in physical pixels.
  virtual TextStatus move_resize(const std::string& label, std::int32_t x, std::int32_t y,
                                 std::uint32_t width, std::uint32_t height) = 0;
  virtual TextStatus show(const std::string& label) = 0;
  virtual TextStatus focus(const std::string& label) = 0;
  virtual TextStatus hide(const std::string& label) = 0;
  virtual TextStatus destroy(const std::string& label) = 0;
  // Whether the window has the keyboard focus; none when there is no such window or it cannot
  // tell.
  virtual std::optional<bool> has_focus(const std::string& label) = 0;
  virtual std::size_t monitor_count() = 0;
  // "screenshot-session" to one window: the session id, or null.
  virtual void send_session(const std::string& label,
                            const std::optional<std::string>& session) = 0;
  // A save dialog with one filter; the chosen path, none when cancelled. Blocks.
  virtual TextResult<std::optional<std::filesystem::path>> save_dialog(
      const std::string& parent_label, const std::string& filter_name, const std::string& extension,
      const std::string& proposed_name) = 0;
  virtual void message_dialog(const std::string& title, const std::string& message) = 0;
};

// What another program offers on the clipboard.
struct ClipboardOffer {
  std::optional<std::string> png;  // "image/png"
  std::optional<std::string> bmp;  // "image/bmp", a BMP file
};

class ImageClipboard {
 public:
  virtual ~ImageClipboard() = default;
  // Takes the clipboard and serves both forms until another owner takes it.
  virtual TextStatus write_image(std::string png, std::string bmp) = 0;
  // Fails when the clipboard cannot be read at all.
  virtual TextResult<ClipboardOffer> read_image() = 0;
};

struct ScreenshotState {
  std::mutex shortcut_error_mu;
  std::optional<std::string> shortcut_error;
  std::mutex images_mu;
  std::map<std::string, WindowImage> window_images;
  std::shared_ptr<AsyncSemaphore> capture_lock = AsyncSemaphore::create(1);
  std::atomic<bool> capture_active{false};
  std::atomic<bool> shortcut_recording{false};
  // Serialises all clipboard work.
  std::mutex clipboard_mu;
};

// Everything the operations below work with.
struct ScreenshotEnv {
  std::shared_ptr<ScreenshotState> state;
  std::shared_ptr<ScreenshotDesktop> desktop;
  std::shared_ptr<ScreenGrabber> grabber;
  std::shared_ptr<ImageClipboard> clipboard;
  Runtime* runtime = nullptr;
  // The saved file's seam; none is the real file system.
  files::FileEnv* files = nullptr;
};

inline constexpr std::string_view kCapturePage = "screenshot.html?screenshot=capture";
inline constexpr std::string_view kPinPage = "screenshot.html?screenshot=pin";
inline constexpr std::string_view kSessionEnded = "截图已结束";

// "main", or a label beginning with "snip-" or "pin-"; otherwise "此窗口不能使用截图工具".
TextStatus check_screenshot_window(std::string_view label);

// The session of the window's entry, if it has one.
std::optional<std::string> current_screenshot_session(ScreenshotState& state,
                                                      const std::string& label);
// The entry's PNG when the window's session equals `session`; else "截图已结束".
TextResult<std::string> screenshot_image(ScreenshotState& state, const std::string& label,
                                         const std::string& session);
// Shows and focuses the window when its session equals `session`; otherwise does nothing.
TextStatus screenshot_show(const ScreenshotEnv& env, const std::string& label,
                           const std::string& session);

// A capture of all monitors; a request while one is being prepared or open does nothing.
boost::asio::awaitable<TextStatus> start_screenshot_capture(ScreenshotEnv env);
// Ends the capture session (a given session no capture window carries is ignored).
boost::asio::awaitable<TextStatus> run_screenshot_task(ScreenshotEnv env,
                                                       std::optional<std::string> session);
// Blocking halves, for the pool.
TextStatus capture_monitors_into_session(const ScreenshotEnv& env);
void reset_capture_windows(const ScreenshotEnv& env);
// The window "snip-<index>", built hidden when missing. Returns its label.
TextResult<std::string> open_capture_window(const ScreenshotEnv& env, std::size_t index);
// One capture window per monitor, built ahead of the first capture; failures are dropped.
boost::asio::awaitable<void> prepare_capture_windows(ScreenshotEnv env);
// Ends an open capture when the main window goes away.
void watch_main_window(const ScreenshotEnv& env);

// What a window going away does to the state (the hook every tool window carries).
void on_screenshot_window_destroyed(ScreenshotState& state, const std::string& label);

// Whether `label` is "snip-" followed by a decimal number (an optional "+" first) of at least
// `count`.
bool is_surplus_capture_window(std::string_view label, std::size_t count);

// ---- output, pins and the clipboard ---------------------------------------------------------

// The inner size of a pinned window in logical pixels for a w x h picture.
std::pair<int, int> pin_window_size(std::uint32_t width, std::uint32_t height);
// "截图-%Y%m%d-%H%M%S.png" in local time.
std::string screenshot_file_name(std::chrono::system_clock::time_point now);

// "pin", "copy" or "save" of a PNG data URL (blocking). True unless the save was cancelled.
TextResult<bool> write_screenshot_output(const ScreenshotEnv& env, std::string_view data,
                                         std::string_view action, const std::string& caller);
// A pinned window of the PNG: hidden until its page shows it.
TextStatus open_pin_window(const ScreenshotEnv& env, std::string png, std::uint32_t width,
                           std::uint32_t height);
// The clipboard's picture in a pinned window (blocking).
TextStatus pin_clipboard_image(const ScreenshotEnv& env);
// Writes `png` to `path` through a temporary file beside it, so a failed write keeps the old
// file.
TextStatus write_png_file(files::FileEnv& file_env, const std::filesystem::path& path,
                          std::string_view png);

}  // namespace qv::core::screenshot
