// Screen capture and global keys on an X11 desktop (Xlib, XRandR 1.5, XShm), in place of the
// Windows monitor enumeration, screen grabber and hot keys. Nothing here needs GTK. A Wayland
// session without an X server, or with XWayland only, shows them as unavailable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform::x11 {

template <class T>
using TextResult = std::expected<T, std::string>;

struct MonitorPicture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, rows top to bottom, alpha 255
};

// Whether `display_name` (empty: $DISPLAY) names an X server this process can open.
bool x11_available(const std::string& display_name = {});

// Every monitor XRandR lists (XRRGetMonitors; its order is the index), each as its area of the
// root window at physical size. Falls back to the whole root window as one monitor when the
// server has no RandR 1.5. The error texts are ours ("cannot open display ...").
TextResult<std::vector<MonitorPicture>> grab_monitors(const std::string& display_name = {});

// The number of monitors the server lists (at least 1 with an open display; 0 without).
std::size_t monitor_count(const std::string& display_name = {});

enum KeyModifier : std::uint8_t { kAlt = 1, kControl = 2, kShift = 4, kSuper = 8 };

// Key combinations grabbed on the root window (XGrabKey with the NumLock and CapsLock variants;
// Super is Mod4). A thread of its own reads the X events and calls the handler for every press
// of a grabbed combination; held keys do not repeat (detectable auto-repeat). Thread-safe.
class GlobalKeys {
 public:
  using Handler = std::function<void(std::uint8_t modifiers, std::string_view code)>;

  // Opens its own connection; an error when there is no X server.
  static TextResult<std::unique_ptr<GlobalKeys>> open(Handler on_press,
                                                      const std::string& display_name = {});
  virtual ~GlobalKeys() = default;

  // Grabs modifiers + `code` (a W3C key code such as "KeyA" or "F1"). Failures:
  // "HotKey already registered: " + the combination when another client holds it;
  // "Unable to register hotkey: Unknown VKCode for " + code when the key has no keysym or no key
  // on this keyboard.
  virtual TextResult<void> add(std::uint8_t modifiers, std::string_view code) = 0;
  virtual void remove(std::uint8_t modifiers, std::string_view code) = 0;
  virtual bool has(std::uint8_t modifiers, std::string_view code) = 0;
};

// The keysym of a W3C key code; 0 when there is none.
unsigned long keysym_of_code(std::string_view code);

}  // namespace qv::platform::x11
