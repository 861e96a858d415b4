#include "shell/screenshot_setup.h"

#include "commands/command_deps.h"
#include "lib/settings.h"
#include "platform/x11_screen.h"
#include "shell/shell_core.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::shell {
namespace {

namespace shot = core::screenshot;

auto logger() { return log::logger("screenshot"); }

class X11Grabber final : public shot::ScreenGrabber {
 public:
  shot::TextResult<std::vector<shot::CapturedMonitor>> capture_all_monitors() override {
    // No X server is the enumeration failing: the X layer's text alone, as the system's would be.
    if (!platform::x11::x11_available()) {
      // Called for its error text, which goes out without the permission hint added further down.
      // Should the grab succeed after all, control falls through and the monitors are grabbed
      // again.
      auto none = platform::x11::grab_monitors();
      if (!none) return std::unexpected(none.error());
    }
    auto pictures = platform::x11::grab_monitors();
    if (!pictures) {
      return std::unexpected("无法截取屏幕，请检查系统的屏幕录制权限：" + pictures.error());
    }
    std::vector<shot::CapturedMonitor> out;
    for (auto& p : *pictures) {
      // Width and height go in twice, once for the monitor's place on the desktop and once for its
      // picture, so both have the same pixel size. The pixels are moved, not copied.
      out.push_back({p.x, p.y, p.width, p.height, {p.width, p.height, std::move(p.rgba)}});
    }
    return out;
  }
};

// Global keys on the X server, or none at all (a Wayland session, no display).
class X11Keys final : public shot::GlobalShortcuts {
 public:
  // `keys` may be null, which stands for no global keys: add then fails with a text, remove does
  // nothing and has answers false.
  explicit X11Keys(std::unique_ptr<platform::x11::GlobalKeys> keys) : keys_(std::move(keys)) {}
  shot::TextStatus add(const shot::Shortcut& s) override {
    if (!keys_) return std::unexpected(std::string("global shortcuts need an X11 desktop"));
    return keys_->add(s.modifiers, s.code);
  }
  void remove(const shot::Shortcut& s) override {
    if (keys_) keys_->remove(s.modifiers, s.code);
  }
  bool has(const shot::Shortcut& s) override { return keys_ && keys_->has(s.modifiers, s.code); }

 private:
  std::unique_ptr<platform::x11::GlobalKeys> keys_;
};

// Where the host has no windows: every window use fails, nothing exists.
class NoDesktop final : public shot::ScreenshotDesktop {
 public:
  std::vector<std::string> window_labels() override { return {}; }
  bool window_exists(const std::string&) override { return false; }
  // The callback is dropped without being called, since no window comes into being.
  shot::TextStatus build_window(const shot::WindowRequest&, std::function<void()>) override {
    return unavailable();
  }
  bool watch_destroyed(const std::string&, std::function<void()>) override { return false; }
  shot::TextStatus move_resize(const std::string&, std::int32_t, std::int32_t, std::uint32_t,
                               std::uint32_t) override {
    return unavailable();
  }
  shot::TextStatus show(const std::string&) override { return unavailable(); }
  shot::TextStatus focus(const std::string&) override { return unavailable(); }
  shot::TextStatus hide(const std::string&) override { return unavailable(); }
  shot::TextStatus destroy(const std::string&) override { return unavailable(); }
  // Empty means the focus is unknown, which a caller can tell apart from a window that lacks it.
  std::optional<bool> has_focus(const std::string&) override { return std::nullopt; }
  std::size_t monitor_count() override { return 0; }
  void send_session(const std::string&, const std::optional<std::string>&) override {}
  shot::TextResult<std::optional<std::filesystem::path>> save_dialog(const std::string&,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     const std::string&) override {
    return std::unexpected(std::string("no window system"));
  }
  // With no window to show it in, the message becomes a warning in the log; a failed capture or
  // pin is reported this way too.
  void message_dialog(const std::string& title, const std::string& message) override {
    logger()->warn("{}: {}", title, message);
  }

 private:
  static shot::TextStatus unavailable() { return std::unexpected(std::string("no window system")); }
};

class NoClipboard final : public shot::ImageClipboard {
 public:
  shot::TextStatus write_image(std::string, std::string) override {
    return std::unexpected(
        std::string("The native clipboard is not accessible due to being held by another party."));
  }
  shot::TextResult<shot::ClipboardOffer> read_image() override {
    return std::unexpected(std::string("no clipboard"));
  }
};

}  // namespace

std::shared_ptr<shot::ScreenGrabber> x11_screen_grabber() { return std::make_shared<X11Grabber>(); }

void spawn_screenshot_capture(ShellCore& core, std::shared_ptr<shot::ScreenshotServices> services,
                              bool paste) {
  Runtime& runtime = core.runtime();
  runtime.spawn([services, paste, &runtime]() -> boost::asio::awaitable<void> {
    shot::TextStatus r;
    if (paste) {
      auto env = services->env;
      // The pin is a plain synchronous call, so it goes through run_blocking. `env` lives in this
      // coroutine's frame, which waits for the result, so the reference stays valid.
      r = co_await run_blocking(runtime, [&env] { return shot::pin_clipboard_image(env); });
    } else {
      r = co_await shot::start_screenshot_capture(services->env);
    }
    if (!r) services->env.desktop->message_dialog("截图工具", r.error());
  });
}

void register_screenshot_shortcuts_at_startup(ShellCore& core, ScreenshotLayers layers) {
  auto& deps = core.deps();
  auto services = deps.screenshot;
  // Services already in place are kept whole, and the desktop, clipboard and grabber in `layers`
  // are then ignored. Keys are checked separately below, so such services still get them if they
  // have none.
  if (!services) {
    services = std::make_shared<shot::ScreenshotServices>();
    services->env.state = std::make_shared<shot::ScreenshotState>();
    services->env.desktop = layers.desktop ? layers.desktop : std::make_shared<NoDesktop>();
    services->env.clipboard = layers.clipboard ? layers.clipboard : std::make_shared<NoClipboard>();
    services->env.grabber = layers.grabber ? layers.grabber : x11_screen_grabber();
    services->env.runtime = &core.runtime();
    deps.screenshot = services;
  }
  if (!services->keys) {
    if (layers.keys) {
      services->keys = layers.keys;
    } else {
      // The handler holds the services weakly: the keys belong to them.
      std::weak_ptr<shot::ScreenshotServices> weak = services;
      // The handler keeps the settings pointer as it is now, so deps.settings must be set before
      // this step; if null, every press is ignored.
      auto settings = deps.settings;
      ShellCore* shell = &core;
      auto keys = platform::x11::GlobalKeys::open(
          [weak, settings, shell](std::uint8_t mods, std::string_view code) {
            auto s = weak.lock();
            if (!s || !settings) return;
            // Read afresh at each press, so the press is matched against the shortcuts stored at
            // that moment.
            const auto stored = lib::settings_snapshot(*settings).screenshot_shortcuts;
            auto role = shot::shortcut_press_role(*s->env.state, {mods, std::string(code)},
                                                  {stored.capture, stored.paste},
                                                  s->env.desktop->has_focus("main"));
            // No role means the press is ignored. kPaste passes true and pins the clipboard's
            // picture; any other role passes false and starts a capture.
            if (role) spawn_screenshot_capture(*shell, s, *role == shot::ShortcutRole::kPaste);
          });
      if (!keys) logger()->info("global shortcuts unavailable: {}", keys.error());
      // If opening failed, the wrapper is still made around null, so `services->keys` can be
      // dereferenced below and adding a shortcut fails with a text.
      services->keys = std::make_shared<X11Keys>(keys ? std::move(*keys) : nullptr);
    }
  }
  if (deps.settings) {
    const auto stored = lib::settings_snapshot(*deps.settings).screenshot_shortcuts;
    shot::register_stored_shortcuts(*services->env.state, *services->keys,
                                    {stored.capture, stored.paste});
  }
  shot::watch_main_window(services->env);
  core.runtime().spawn(shot::prepare_capture_windows(services->env));
}

}  // namespace qv::shell
