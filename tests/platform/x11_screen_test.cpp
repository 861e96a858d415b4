// Screen capture and global keys against a real X server (Xvfb): a known picture on the root
// window, two monitors made with xrandr, key presses sent by xdotool.
#include "platform/x11_screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "core/screenshot/image_codecs.h"
#include "platform/x11_windows.h"
#include "support/files.h"

// Last: Xlib's macros (None, Status, True) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::platform::x11 {
namespace {

namespace shot = core::screenshot;

class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xdotool", "import"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                "0", "640x480x24"});
    auto n = x_->wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_TRUE(n) << x_->output();
    display_ = ":" + *n;
    old_display_ = getenv("DISPLAY") ? std::optional<std::string>(getenv("DISPLAY")) : std::nullopt;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    if (painter_) XCloseDisplay(painter_);
    if (old_display_) {
      setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  // A picture whose pixels all differ, set as the root window's background.
  shot::RgbaImage put_root_picture() {
    shot::RgbaImage img{640, 480, std::vector<std::uint8_t>(640 * 480 * 4)};
    for (std::uint32_t y = 0; y < 480; ++y) {
      for (std::uint32_t x = 0; x < 640; ++x) {
        auto* p = &img.pixels[(y * 640 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>((x * 3 + y * 5) & 0xFF);
        p[3] = 255;
      }
    }
    // As a background pixmap of the root window, so every client reads it back.
    Display* d = XOpenDisplay(display_.c_str());
    EXPECT_NE(d, nullptr);
    if (!d) return img;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    Pixmap pixmap = XCreatePixmap(d, root, 640, 480, DefaultDepth(d, screen));
    XImage* x = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                             nullptr, 640, 480, 32, 0);
    x->data = static_cast<char*>(malloc(static_cast<std::size_t>(x->bytes_per_line) * 480));
    for (int y = 0; y < 480; ++y) {
      for (int px = 0; px < 640; ++px) {
        const auto* p = &img.pixels[(y * 640 + px) * 4];
        XPutPixel(x, px, y,
                  (static_cast<unsigned long>(p[0]) << 16) |
                      (static_cast<unsigned long>(p[1]) << 8) | p[2]);
      }
    }
    XPutImage(d, pixmap, DefaultGC(d, screen), x, 0, 0, 0, 0, 640, 480);
    XDestroyImage(x);
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XFreePixmap(d, pixmap);
    XSync(d, 0);
    // Kept open until the test ends: closing it could take the background with it.
    painter_ = d;
    return img;
  }

  static shot::RgbaImage crop(const shot::RgbaImage& img, std::uint32_t x0, std::uint32_t y0,
                              std::uint32_t w, std::uint32_t h) {
    shot::RgbaImage out{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto* row = &img.pixels[((y0 + y) * img.width + x0) * 4];
      out.pixels.insert(out.pixels.end(), row, row + w * 4);
    }
    return out;
  }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::string display_;
  std::optional<std::string> old_display_;
  Display* painter_ = nullptr;
};

TEST_F(X11Screen, EachMonitorIsItsCropOfTheRootPixelForPixel) {
  // This Xvfb has one CRTC and ignores monitors made with "xrandr --setmonitor" (the command
  // succeeds, the list keeps one); "+xinerama" with two screens gives Xinerama heads but still
  // one RandR monitor. So the one monitor is the whole root; the order and placement of several
  // are the capture's (tests in core/screenshot and the test host's fixture screens).
  const auto picture = put_root_picture();
  auto monitors = grab_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& m = monitors->front();
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(0, 0, 640u, 480u));
  EXPECT_EQ(m.rgba, crop(picture, 0, 0, 640, 480).pixels);
  EXPECT_EQ(monitor_count(), 1u);

  // ImageMagick reads the same screen the same way.
  const auto shot_file = dir_ / "import.png";
  test::run_program("import", {"-window", "root", shot_file.string()});
  auto bytes = files::read_file_bytes(shot_file);
  ASSERT_TRUE(bytes);
  auto theirs =
      shot::decode_png_rgba({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(theirs->pixels, m.rgba);
}

TEST_F(X11Screen, WithoutAServerCaptureFailsWithAText) {
  auto r = grab_monitors(":987");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open display \":987\"");
  EXPECT_EQ(monitor_count(":987"), 0u);
}

struct Presses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(std::uint8_t mods, std::string_view code) {
    std::lock_guard lock(mu);
    seen.push_back(std::to_string(mods) + ":" + std::string(code));
    cv.notify_all();
  }
  // Waits until `n` presses came (at most 30 s) and returns them.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
    return seen;
  }
};

TEST_F(X11Screen, GrabbedKeysReportOnePressPerHold) {
  Presses presses;
  auto keys = GlobalKeys::open([&](std::uint8_t m, std::string_view c) { presses.add(m, c); });
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE((*keys)->add(0, "F1"));
  ASSERT_TRUE((*keys)->add(kControl | kShift, "KeyA"));
  ASSERT_TRUE((*keys)->add(0, "F2"));  // a marker: once it arrives, everything before has too
  EXPECT_TRUE((*keys)->has(0, "F1"));

  test::run_program("xdotool", {"key", "F1"});
  EXPECT_EQ(presses.wait(1), (std::vector<std::string>{"0:F1"}));
  // Held long enough for the server's auto-repeat, then released: still one press.
  test::run_program("xdotool", {"keydown", "F1", "sleep", "1.2", "keyup", "F1"});
  test::run_program("xdotool", {"key", "ctrl+shift+a"});
  // NumLock on must not make the combination miss.
  test::run_program("xdotool", {"key", "Num_Lock", "F1", "Num_Lock"});
  test::run_program("xdotool", {"key", "F2"});
  EXPECT_EQ(presses.wait(5), (std::vector<std::string>{"0:F1", "0:F1", "6:KeyA", "0:F1", "0:F2"}));

  (*keys)->remove(0, "F1");
  EXPECT_FALSE((*keys)->has(0, "F1"));
  test::run_program("xdotool", {"key", "F1", "F2"});
  EXPECT_EQ(presses.wait(6).back(), "0:F2");
  EXPECT_EQ(presses.wait(6).size(), 6u);
}

TEST_F(X11Screen, AKeyHeldByAnotherClientOrWithoutKeysymIsRefused) {
  auto other = GlobalKeys::open([](std::uint8_t, std::string_view) {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->add(kAlt, "F5"));
  auto keys = GlobalKeys::open([](std::uint8_t, std::string_view) {});
  ASSERT_TRUE(keys);
  auto taken = (*keys)->add(kAlt, "F5");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "HotKey already registered: Alt+F5");
  EXPECT_FALSE((*keys)->has(kAlt, "F5"));
  auto unknown = (*keys)->add(0, "MediaSelect");
  EXPECT_EQ(unknown.error(), "Unable to register hotkey: Unknown VKCode for MediaSelect");
  // Once the other client lets go, the key is ours.
  other->reset();
  EXPECT_TRUE((*keys)->add(kAlt, "F5"));
}

// The window that _NET_ACTIVE_WINDOW asks the manager for, seen by a test client acting as the
// manager; nothing when no request comes within a generous bound.
std::optional<Window> next_activation(Display* wm) {
  const Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  for (int waited = 0; waited < 200;) {
    while (XPending(wm) > 0) {
      XEvent e;
      XNextEvent(wm, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active) return e.xclient.window;
    }
    pollfd p{ConnectionNumber(wm), POLLIN, 0};
    if (poll(&p, 1, 50) == 0) ++waited;
  }
  return std::nullopt;
}

TEST_F(X11Screen, TheFirstViewableWindowWithTheTitleIsActivated) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  auto window = [&](const std::string& title, bool mapped, bool utf8_title) {
    Window w = XCreateSimpleWindow(d, root, 0, 0, 50, 50, 0, 0, 0);
    if (utf8_title) {
      XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    } else {
      XStoreName(d, w, title.c_str());
    }
    if (mapped) XMapWindow(d, w);
    return w;
  };
  const Window other = window("Terminal", true, false);
  const Window hidden = window("Quorvelle Agent Z", false, true);
  const Window first = window("Quorvelle Agent Z — tmux", true, true);
  const Window second = window("Quorvelle Agent Z", true, false);
  const Window agent_g = window("Quorvelle Agent G", true, false);
  XSync(d, False);

  Display* wm = XOpenDisplay(display_.c_str());
  ASSERT_NE(wm, nullptr);
  XSelectInput(wm, root, SubstructureRedirectMask);
  XSync(wm, False);

  // Without a client list the root's children count, in stacking order; the unmapped one and a
  // title that only starts alike ("Agent G") are passed over. A prefix nothing has asks nothing.
  activate_window_titled("Quorvelle Agent X", display_);
  activate_window_titled("Quorvelle Agent Z", display_);
  EXPECT_EQ(next_activation(wm), first);
  activate_window_titled("Quorvelle Agent G", display_);
  EXPECT_EQ(next_activation(wm), agent_g);

  // The manager's client list, when there is one, gives the order.
  const long listed[] = {static_cast<long>(other), static_cast<long>(hidden),
                         static_cast<long>(second), static_cast<long>(first)};
  XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(listed), 4);
  XSync(d, False);
  activate_window_titled("Quorvelle Agent Z", display_);
  EXPECT_EQ(next_activation(wm), second);

  XCloseDisplay(wm);
  XCloseDisplay(d);
  activate_window_titled("Quorvelle Agent Z", ":987");  // no server: nothing happens
}

}  // namespace
}  // namespace qv::platform::x11
