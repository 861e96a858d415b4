/*
 * Runs a screenshot from the grab of all monitors to the copied, saved or pinned result. A capture
 * stores one PNG per "snip-" window in `window_images` under a common session id and sends that id
 * to the windows; a page gets its picture, or is shown, only while its id still matches.
 * `capture_active` turns away a second start, `capture_lock` keeps preparing, capturing and
 * resetting apart, `images_mu` guards the map, and `clipboard_mu` the clipboard. The region a page
 * sends back is decoded, encoded anew and handed to the chosen output.
 */
#include "core/screenshot/screenshot_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <future>

#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::core::screenshot {
namespace {

namespace fs = std::filesystem;

// The label prefix is the only mark of a window's kind: access, reset and the end of a capture are
// all decided by it.
constexpr std::string_view kSnipPrefix = "snip-";
constexpr std::string_view kPinPrefix = "pin-";
constexpr std::string_view kNoClipboardImage = "剪贴板中没有可贴出的图片";

auto logger() { return log::logger("screenshot"); }

// A view only; the string must outlive it.
std::span<const std::uint8_t> byte_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_snip(std::string_view label) { return label.starts_with(kSnipPrefix); }

std::string fail_text(std::string_view text) { return std::string(text); }

// Removes the window's entry; whether one was there.
bool remove_entry(ScreenshotState& state, const std::string& label) {
  std::lock_guard lock(state.images_mu);
  return state.window_images.erase(label) > 0;
}

// Holds the state weakly, so a window that is still open does not keep it alive, and a hook that
// fires after the state is gone does nothing. The label is stored in the hook because the caller's
// string may be gone by then.
std::function<void()> destroyed_hook(const ScreenshotEnv& env, std::string label) {
  std::weak_ptr<ScreenshotState> weak = env.state;
  return [weak, label = std::move(label)] {
    if (auto state = weak.lock()) on_screenshot_window_destroyed(*state, label);
  };
}

}  // namespace

TextStatus check_screenshot_window(std::string_view label) {
  if (label == "main" || label.starts_with(kSnipPrefix) || label.starts_with(kPinPrefix)) return {};
  return std::unexpected(std::string("此窗口不能使用截图工具"));
}

// Returns a copy, so the answer may be outdated once the lock is released. Nothing is returned for
// a window without a picture, such as a capture window after a reset.
std::optional<std::string> current_screenshot_session(ScreenshotState& state,
                                                      const std::string& label) {
  std::lock_guard lock(state.images_mu);
  auto it = state.window_images.find(label);
  if (it == state.window_images.end()) return std::nullopt;
  return it->second.session;
}

// An unknown window and an old session get the same answer. The PNG is copied under the lock,
// since a new capture may replace the entry right afterwards.
TextResult<std::string> screenshot_image(ScreenshotState& state, const std::string& label,
                                         const std::string& session) {
  std::lock_guard lock(state.images_mu);
  auto it = state.window_images.find(label);
  if (it == state.window_images.end() || it->second.session != session) {
    return std::unexpected(fail_text(kSessionEnded));
  }
  return it->second.png;
}

TextStatus screenshot_show(const ScreenshotEnv& env, const std::string& label,
                           const std::string& session) {
  // A page whose session was reset or replaced meanwhile gets success and stays hidden. An absent
  // session also compares unequal.
  if (current_screenshot_session(*env.state, label) != session) return {};
  if (auto r = env.desktop->show(label); !r) return r;
  return env.desktop->focus(label);
}

// Capture windows are numbered from 0, so with a count of 2 "snip-1" stays and "snip-2" is
// surplus. Labels whose rest is not a number, apart from one leading "+", are never surplus.
bool is_surplus_capture_window(std::string_view label, std::size_t count) {
  if (!label.starts_with(kSnipPrefix)) return false;
  std::string_view digits = label.substr(kSnipPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Leading zeros do not change the number; a number too long for 64 bits is surely surplus.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Up to 19 digits fit into 64 bits, so the loop below cannot overflow.
  if (digits.size() > 19) return true;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n >= count;
}

// Ends the capture when the last capture window that holds a picture is destroyed; with two of
// them, closing the first leaves `capture_active` set. Pins, and capture windows whose entry was
// already removed, do not affect the flag. It takes `images_mu` itself, so the caller must not
// hold it.
void on_screenshot_window_destroyed(ScreenshotState& state, const std::string& label) {
  std::lock_guard lock(state.images_mu);
  if (state.window_images.erase(label) == 0 || !is_snip(label)) return;
  const bool snip_left =
      std::ranges::any_of(state.window_images, [](const auto& e) { return is_snip(e.first); });
  if (!snip_left) state.capture_active.store(false);
}

TextResult<std::string> open_capture_window(const ScreenshotEnv& env, std::size_t index) {
  std::string label = std::string(kSnipPrefix) + std::to_string(index);
  // A window made by prepare_capture_windows, or hidden by an earlier reset, is used again. No
  // size is requested below because the capture places each window on its monitor.
  if (env.desktop->window_exists(label)) return label;
  WindowRequest wanted{.label = label,
                       .page = std::string(kCapturePage),
                       .title = "栖羽截图",
                       .resizable = false,
                       .logical_size = std::nullopt};
  if (auto r = env.desktop->build_window(wanted, destroyed_hook(env, label)); !r) {
    return std::unexpected(r.error());
  }
  return label;
}

// Works in a fixed order: grab, start encoding, destroy surplus windows, then place each window
// and hand it its picture. An early return can leave some windows already filled;
// start_screenshot_capture answers it with a full reset.
TextStatus capture_monitors_into_session(const ScreenshotEnv& env) {
  // Every monitor is grabbed before any window moves, so no capture window shows in a picture.
  auto monitors = env.grabber->capture_all_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (monitors->empty()) return std::unexpected(std::string("没有可截图的屏幕"));
  // One id for all monitors, so a cancel from one window ends the capture on all of them.
  const std::string session = ids::new_ulid();
  // The monitors' PNGs are encoded side by side while the windows are being placed: the
  // encoding is what the user waits for.
  std::vector<std::future<TextResult<std::string>>> pngs;
  // The tasks refer to elements of `monitors`, which must not be resized while they run. `pngs` is
  // declared later and so destroyed first, and a future from std::async waits for its task in its
  // destructor; an early return therefore cannot pull the pictures away from a running encoder.
  for (auto& m : *monitors) {
    pngs.push_back(std::async(std::launch::async, [&m] {
      auto png = encode_rgba_png(m.image);
      m.image.pixels = {};
      return png;
    }));
  }
  for (const auto& label : env.desktop->window_labels()) {
    if (is_surplus_capture_window(label, monitors->size())) (void)env.desktop->destroy(label);
  }
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const auto& m = (*monitors)[i];
    auto label = open_capture_window(env, i);
    if (!label) return std::unexpected(label.error());
    if (auto r = env.desktop->move_resize(*label, m.x, m.y, m.width, m.height); !r) return r;
    // Waits for this monitor's encoder only; the others keep running.
    auto png = pngs[i].get();
    if (!png) return std::unexpected(png.error());
    {
      // Stored before the session is sent, so a page that asks at once finds its picture. The lock
      // is dropped before the desktop is called, because a destroyed hook takes it too.
      std::lock_guard lock(env.state->images_mu);
      env.state->window_images[*label] = WindowImage{session, std::move(*png)};
    }
    env.desktop->send_session(*label, session);
  }
  return {};
}

// Puts all capture windows away and leaves pins alone. Both callers hold `capture_lock`, so no
// capture fills windows meanwhile. Entries go first: a late page request then finds its session
// ended, and the hooks of windows destroyed below find nothing to remove.
void reset_capture_windows(const ScreenshotEnv& env) {
  {
    std::lock_guard lock(env.state->images_mu);
    std::erase_if(env.state->window_images, [](const auto& e) { return is_snip(e.first); });
  }
  // While the main window exists, capture windows are hidden and kept for the next capture.
  // Without it they are destroyed, as is one that cannot be hidden.
  const bool have_main = env.desktop->window_exists("main");
  for (const auto& label : env.desktop->window_labels()) {
    if (!is_snip(label)) continue;
    if (!have_main) {
      (void)env.desktop->destroy(label);
    } else if (!env.desktop->hide(label)) {
      (void)env.desktop->destroy(label);
    } else {
      env.desktop->send_session(label, std::nullopt);
    }
  }
  // Cleared last, so that a new capture is accepted only after the old windows have been dealt
  // with.
  env.state->capture_active.store(false);
}

// `env` is taken by value because the coroutine may outlive its caller's object; the blocking
// lambdas refer to this copy. After a success `capture_active` stays set until a reset or the end
// of the last filled capture window.
boost::asio::awaitable<TextStatus> start_screenshot_capture(ScreenshotEnv env) {
  // Exchanged before waiting for the lock: a second press while one capture is being prepared
  // must not queue a second capture behind it.
  if (env.state->capture_active.exchange(true)) co_return TextStatus{};
  auto permit = co_await env.state->capture_lock->acquire();
  TextStatus result;
  try {
    result =
        co_await run_blocking(*env.runtime, [&env] { return capture_monitors_into_session(env); });
  } catch (const std::exception& e) {
    // The failure is carried out of the handler in `result`, since co_await is not allowed inside
    // a catch block and the reset below needs it.
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    logger()->warn("capture failed: {}", result.error());
    // Also clears `capture_active`; without this, one failed capture would block every later
    // start.
    co_await run_blocking(*env.runtime, [&env] { reset_capture_windows(env); });
  }
  co_return result;
}

// Without a session the reset is unconditional. With one, it happens only if a capture window
// still holds that session.
boost::asio::awaitable<TextStatus> run_screenshot_task(ScreenshotEnv env,
                                                       std::optional<std::string> session) {
  auto permit = co_await env.state->capture_lock->acquire();
  // Looked up only after the wait for `capture_lock`, because a capture that ran meanwhile may
  // have replaced the session. The block releases `images_mu` before the reset, which locks it
  // again.
  if (session) {
    std::lock_guard lock(env.state->images_mu);
    const bool found = std::ranges::any_of(env.state->window_images, [&](const auto& e) {
      return is_snip(e.first) && e.second.session == *session;
    });
    // A cancel from a window of an older session.
    if (!found) co_return TextStatus{};
  }
  try {
    co_await run_blocking(*env.runtime, [&env] { reset_capture_windows(env); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  co_return TextStatus{};
}

boost::asio::awaitable<void> prepare_capture_windows(ScreenshotEnv env) {
  auto permit = co_await env.state->capture_lock->acquire();
  co_await run_blocking(*env.runtime, [&env] {
    // Tested after the wait, as the main window may have closed in the meantime, and hidden
    // capture windows are kept only beside it.
    if (!env.desktop->window_exists("main")) return;
    const std::size_t count = env.desktop->monitor_count();
    for (std::size_t i = 0; i < count; ++i) {
      // A failure here is not reported: the next capture calls open_capture_window again for each
      // monitor and returns the error then.
      if (!open_capture_window(env, i)) return;
    }
  });
}

void watch_main_window(const ScreenshotEnv& env) {
  // Passing no session resets whatever capture is open, and with the main window gone the capture
  // windows are destroyed, not hidden. The hook keeps its own copy of `env` because it fires long
  // after this call.
  env.desktop->watch_destroyed("main", [env] {
    env.runtime->spawn([env]() -> boost::asio::awaitable<void> {
      (void)co_await run_screenshot_task(env, std::nullopt);
    });
  });
}

// ---- output ----------------------------------------------------------------------------------

std::pair<int, int> pin_window_size(std::uint32_t width, std::uint32_t height) {
  // Scales down to fit 600 x 500 but never up, then adds 40 to the height and applies the
  // minimums. 1920 x 1080 gives a factor of 0.3125 and a window of 600 x 378; 100 x 50 keeps its
  // scale and becomes 180 x 120.
  const double w = width, h = height;
  double s = std::min(600.0 / w, 500.0 / h);
  s = std::min(s, 1.0);
  return {static_cast<int>(std::lround(std::max(w * s, 180.0))),
          static_cast<int>(std::lround(std::max(h * s + 40, 120.0)))};
}

// Uses local time to the second, so two pictures within one second get the same name. It is only
// the name proposed in the save dialog.
std::string screenshot_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string("截图-") + buf + ".png";
}

TextStatus write_png_file(files::FileEnv& file_env, const fs::path& path, std::string_view png) {
  // Beside the target and renamed over it: a full disk keeps the file the user chose to replace.
  if (auto r = files::atomic_write_file_unique_tmp(file_env, path, png); !r) {
    // An I/O failure shows its own text; other errors go through the general formatter.
    const auto* io = r.error().io_error();
    return std::unexpected(io ? io->display() : format_app_error(r.error()));
  }
  return {};
}

TextStatus open_pin_window(const ScreenshotEnv& env, std::string png, std::uint32_t width,
                           std::uint32_t height) {
  const std::string label = std::string(kPinPrefix) + ids::new_ulid();
  {
    std::lock_guard lock(env.state->images_mu);
    // Stored before the window is built, so its page can fetch the picture as soon as it loads. If
    // building fails, the entry is taken out again, since there is no window whose end would
    // remove it.
    env.state->window_images[label] = WindowImage{ids::new_ulid(), std::move(png)};
  }
  WindowRequest wanted{.label = label,
                       .page = std::string(kPinPage),
                       .title = "栖羽贴图",
                       .resizable = true,
                       .logical_size = pin_window_size(width, height)};
  if (auto r = env.desktop->build_window(wanted, destroyed_hook(env, label)); !r) {
    remove_entry(*env.state, label);
    return r;
  }
  return {};
}

namespace {

TextStatus copy_to_clipboard(const ScreenshotEnv& env, const RgbaImage& image) {
  // The same mutex as in pin_clipboard_image, so a read here never overlaps a write.
  std::lock_guard lock(env.state->clipboard_mu);
  auto png = encode_rgba_png(image);
  if (!png) {
    return std::unexpected(std::string(
        "The image or the text that was about the be transferred to/from the clipboard could not "
        "be converted to the appropriate format."));
  }
  // Offers the picture both as PNG and as a bitmap file, for programs that read only one of them.
  return env.clipboard->write_image(std::move(*png), encode_bmp_file(image));
}

// False means that the user closed the dialog without choosing, which is not an error. The PNG is
// encoded only after a path was chosen, so a cancel costs no encoding.
TextResult<bool> save_with_dialog(const ScreenshotEnv& env, const RgbaImage& image,
                                  const std::string& caller) {
  auto chosen = env.desktop->save_dialog(caller, "PNG 图片", "png",
                                         screenshot_file_name(std::chrono::system_clock::now()));
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return false;
  auto png = encode_rgba_png(image);
  if (!png) return std::unexpected(png.error());
  if (auto r = write_png_file(env.files ? *env.files : files::real_file_env(), **chosen, *png);
      !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace

// The picture is decoded before the action is looked at, so bad data is reported even when the
// action is unknown too. Each output encodes from the decoded pixels instead of passing on the
// page's bytes.
TextResult<bool> write_screenshot_output(const ScreenshotEnv& env, std::string_view data,
                                         std::string_view action, const std::string& caller) {
  auto image = decode_png_data_url(data);
  if (!image) return std::unexpected(image.error());
  if (action == "pin") {
    auto png = encode_rgba_png(*image);
    if (!png) return std::unexpected(png.error());
    if (auto r = open_pin_window(env, std::move(*png), image->width, image->height); !r) {
      return std::unexpected(r.error());
    }
    return true;
  }
  if (action == "copy") {
    if (auto r = copy_to_clipboard(env, *image); !r) return std::unexpected(r.error());
    return true;
  }
  if (action == "save") return save_with_dialog(env, *image, caller);
  return std::unexpected(std::string("未知截图操作"));
}

TextStatus pin_clipboard_image(const ScreenshotEnv& env) {
  std::optional<RgbaImage> image;
  {
    // Held for reading and decoding only; the window is opened after the block.
    std::lock_guard lock(env.state->clipboard_mu);
    auto offer = env.clipboard->read_image();
    if (offer && offer->png) {
      // A PNG that cannot be read is the answer; the bitmap is not tried then.
      auto decoded = decode_png_rgba(byte_span(*offer->png));
      if (decoded) {
        image = std::move(*decoded);
      } else {
        logger()->info("clipboard PNG unreadable: {}", decoded.error());
      }
    } else if (offer && offer->bmp) {
      auto decoded = decode_clipboard_bmp(byte_span(*offer->bmp));
      if (decoded) {
        image = std::move(*decoded);
      } else {
        logger()->info("clipboard bitmap unreadable: {}", decoded.error());
      }
    }
  }
  // Also reached when decoding failed: the user sees the general text, and the decoder's reason is
  // only in the log.
  if (!image) return std::unexpected(std::string(kNoClipboardImage));
  const std::uint64_t need = std::uint64_t{image->width} * image->height * 4;
  if (image->width == 0 || image->height == 0 || image->pixels.size() < need) {
    return std::unexpected(std::string("剪贴板图片无效"));
  }
  auto png = encode_rgba_png(*image);
  if (!png) return std::unexpected(png.error());
  return open_pin_window(env, std::move(*png), image->width, image->height);
}

}  // namespace qv::core::screenshot
