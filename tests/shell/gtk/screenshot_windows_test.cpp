// The screenshot tool's GTK windows as the X server sees them: the desktop program runs on an
// Xvfb of its own, a global key press captures, and xwininfo and xprop read back the capture
// window the program built: hidden until its page shows it, frameless, above the others, without
// a taskbar or pager entry, not focused when mapped, and over the monitor in physical pixels also
// on a scaled desktop; and the pin window a clipboard picture gets, centred on the work area.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "core/screenshot/image_codecs.h"

namespace qv::shell::screenshot_windows {
namespace {

namespace fs = std::filesystem;
namespace shot = core::screenshot;

struct WindowInfo {
  std::string id;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// The first line of `text` matching `pattern`'s group 1, or "".
std::string field(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

class ScreenshotWindows : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xdotool", "xwininfo", "xprop", "xclip"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                "0", "640x480x24"});
    auto n = x_->wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_TRUE(n) << x_->report();
    display_ = ":" + *n;
    // xdotool, xwininfo and xprop find the server here.
    setenv("DISPLAY", display_.c_str(), 1);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    app_.emplace(QV_DESKTOP_DEV_BIN, std::vector<std::string>{},
                 std::map<std::string, std::optional<std::string>>{
                     {"DISPLAY", display_},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"GDK_BACKEND", "x11"},
                     {"GDK_SCALE", std::to_string(GetParam())},
                     {"QUORVELLE_APP_DATA_DIR", (dir_ / "data").string()},
                     {"HOME", (dir_ / "home").string()},
                     {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                     {"XDG_DATA_HOME", (dir_ / "share").string()},
                     {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                     {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                     {"QUORVELLE_UPDATER_ENDPOINT",
                      "https://127.0.0.1:9/api/desktop-update/{{target}}-{{arch}}"},
                     {"NO_COLOR", "1"}});
  }

  static std::string x(const std::string& program, std::vector<std::string> args) {
    return test::run_program(program, std::move(args), {}, /*may_fail=*/true);
  }

  // The top-level window titled `title` as it is now, if there is one.
  static std::optional<WindowInfo> find_window(const std::string& title) {
    const std::string tree = x("xwininfo", {"-root", "-tree"});
    std::smatch m;
    if (!std::regex_search(tree, m, std::regex("(0x[0-9a-f]+) \"" + title + "\""))) {
      return std::nullopt;
    }
    const std::string info = x("xwininfo", {"-id", m[1].str()});
    WindowInfo w{.id = m[1].str(),
                 .viewable = info.find("Map State: IsViewable") != std::string::npos};
    try {
      w.x = std::stoi(field(info, "Absolute upper-left X: +(-?[0-9]+)"));
      w.y = std::stoi(field(info, "Absolute upper-left Y: +(-?[0-9]+)"));
      w.width = std::stoi(field(info, "Width: ([0-9]+)"));
      w.height = std::stoi(field(info, "Height: ([0-9]+)"));
    } catch (const std::exception&) {
      return std::nullopt;  // gone between the two reads
    }
    return w;
  }

  // The window titled `title` once `ready` holds for it; none when `bound` passes first.
  std::optional<WindowInfo> wait_window(const std::string& title,
                                        const std::function<bool(const WindowInfo&)>& ready,
                                        std::chrono::seconds bound = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until && !test::process_gone(app_->pid())) {
      if (auto w = find_window(title); w && ready(*w)) return w;
    }
    return std::nullopt;
  }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::optional<test::ChildOutput> app_;
  std::string display_;
};

TEST_P(ScreenshotWindows, CaptureAndPinWindowsAreFramelessOverlaysInPhysicalPixels) {
  // The program is up once its main window is mapped and its keys are grabbed: F1 then captures.
  auto main = wait_window("Quorvelle", [](const WindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(main) << app_->report();
  // Built ahead of the first capture, the capture window is not on screen yet.
  const auto hidden = find_window("栖羽截图");
  EXPECT_TRUE(!hidden || !hidden->viewable) << hidden->id;

  std::optional<WindowInfo> shot;
  // A press that comes before the keys are grabbed is lost: press again until a capture shows.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!shot && std::chrono::steady_clock::now() < until) {
    x("xdotool", {"key", "F1"});
    shot = wait_window(
        "栖羽截图", [](const WindowInfo& w) { return w.viewable; }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(shot) << app_->report();
  // Over the whole monitor in physical pixels, whatever GDK's scale.
  auto placed = wait_window("栖羽截图", [](const WindowInfo& w) {
    return w.viewable && w.width == 640 && w.height == 480;
  });
  ASSERT_TRUE(placed) << x("xwininfo", {"-id", shot->id});
  EXPECT_EQ(std::pair(placed->x, placed->y), std::pair(0, 0));

  const std::string props = x("xprop", {"-id", placed->id});
  const std::string state = field(props, "_NET_WM_STATE\\(ATOM\\) = ([^\\n]*)");
  for (const char* s :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(state.find(s), std::string::npos) << s << "\n" << props;
  }
  // No decorations asked of the window manager; a user time of 0 keeps the focus off at map.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << props;
  EXPECT_NE(props.find("_NET_WM_USER_TIME(CARDINAL) = 0\n"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos)
      << props;

  // Escape in the page ends the capture: the window is hidden, not destroyed, and comes back in
  // place for the next capture.
  x("xdotool", {"key", "Escape"});
  auto gone = wait_window("栖羽截图", [](const WindowInfo& w) { return !w.viewable; });
  ASSERT_TRUE(gone) << app_->report();
  EXPECT_EQ(gone->id, placed->id);
  x("xdotool", {"key", "F1"});
  auto again = wait_window("栖羽截图", [](const WindowInfo& w) {
    return w.viewable && w.width == 640 && w.height == 480;
  });
  ASSERT_TRUE(again) << app_->report();
  EXPECT_EQ(again->id, placed->id);
  x("xdotool", {"key", "Escape"});

  // F3 pins the clipboard's picture: 300 x 200 gets a 300 x 240 window, in logical pixels,
  // centred on the monitor's work area.
  shot::RgbaImage picture{300, 200, std::vector<std::uint8_t>(300 * 200 * 4, 200)};
  const fs::path png = dir_ / "seed.png";
  test::write_file(png, *shot::encode_rgba_png(picture));
  x("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", png.string()});
  x("xdotool", {"key", "F3"});
  const int scale = GetParam();
  auto pin = wait_window("栖羽贴图", [&](const WindowInfo& w) {
    return w.viewable && w.width == 300 * scale && w.height == 240 * scale;
  });
  ASSERT_TRUE(pin) << app_->report() << x("xwininfo", {"-root", "-tree"});
  const int logical_w = 640 / scale, logical_h = 480 / scale;
  EXPECT_EQ(std::pair(pin->x, pin->y),
            std::pair((logical_w - 300) / 2 * scale, (logical_h - 240) / 2 * scale));
  const std::string pin_props = x("xprop", {"-id", pin->id});
  for (const char* s :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(field(pin_props, "_NET_WM_STATE\\(ATOM\\) = ([^\\n]*)").find(s), std::string::npos)
        << s << "\n"
        << pin_props;
  }
  EXPECT_NE(pin_props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << pin_props;

  // A job that fails (text on the clipboard, no picture) says so in a "截图工具" message dialog.
  const fs::path text = dir_ / "text.txt";
  test::write_file(text, "plain text");
  x("xclip", {"-selection", "clipboard", "-i", text.string()});
  x("xdotool", {"key", "F3"});
  EXPECT_TRUE(wait_window("截图工具", [](const WindowInfo& w) { return w.viewable; }))
      << app_->report();
}

INSTANTIATE_TEST_SUITE_P(Scales, ScreenshotWindows, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace
}  // namespace qv::shell::screenshot_windows
