// Capture sessions over the fake desktop: what the windows, the entries and the events look like
// after each step a user or the system takes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/faulty_file_env.h"
#include "common/scratch_dir.h"
#include "core/screenshot/screenshot_state.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/runtime.h"
#include "tests/fakes/screenshot/fake_desktop.h"

namespace qv::core::screenshot {
namespace {

namespace asio = boost::asio;

// Fills every byte with v, alpha included, so solid(4, 4, 200) is a grey of alpha 200. Widening w
// to size_t first keeps the product from overflowing 32 bits.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, v)};
}

// Wires a ScreenshotEnv to fakes for the desktop, the screens and the clipboard, with a real
// runtime to execute the coroutines. Tests act through env and then look at the fakes to see what
// happened.
class CaptureSession : public ::testing::Test {
 protected:
  CaptureSession() {
    env.state = std::make_shared<ScreenshotState>();
    env.desktop = desktop;
    env.grabber = screens;
    env.clipboard = clipboard;
    env.runtime = &runtime;
    // Two screens, the second to the right of the first and starting two pixels higher. Their
    // different grey values tell which picture ended up in which window.
    screens->monitors = {{0, 0, 8, 6, solid(8, 6, 10)}, {8, -2, 4, 4, solid(4, 4, 200)}};
  }
  // Members are destroyed in reverse order, so env and the fakes would go before the runtime.
  // Stopping it here keeps a task that is still running from touching them.
  ~CaptureSession() override { runtime.shutdown(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Runs the task on the runtime and blocks the test thread until it ends; an exception inside
    // the coroutine is thrown again by get(). Calling this from one of the runtime's own threads
    // could deadlock.
    auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    return f.get();
  }
  TextStatus capture() { return run(start_screenshot_capture(env)); }
  // Without a session it cancels whatever capture is open; with one, only the capture that carries
  // it.
  TextStatus cancel(std::optional<std::string> s = std::nullopt) {
    return run(run_screenshot_task(env, std::move(s)));
  }
  std::optional<std::string> session_of(const std::string& label) {
    return current_screenshot_session(*env.state, label);
  }

  // Declared before env, which keeps a pointer to it.
  Runtime runtime{2, 2};
  std::shared_ptr<test::FakeDesktop> desktop = std::make_shared<test::FakeDesktop>();
  std::shared_ptr<test::FakeScreens> screens = std::make_shared<test::FakeScreens>();
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  ScreenshotEnv env;
};

TEST_F(CaptureSession, CaptureCoversEachMonitorAndHandsItsPicture) {
  ASSERT_TRUE(capture());
  auto s0 = session_of("snip-0"), s1 = session_of("snip-1");
  ASSERT_TRUE(s0);
  // One capture has one session, shared by the windows of all its monitors.
  EXPECT_EQ(s0, s1);
  EXPECT_EQ(s0->size(), 26u);
  auto w1 = desktop->window("snip-1");
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->page, "screenshot.html?screenshot=capture");
  EXPECT_EQ(w1->title, "栖羽截图");
  // The window takes the monitor's place and size as they are, negative y included.
  EXPECT_EQ(std::tie(w1->x, w1->y, w1->width, w1->height),
            std::make_tuple(8, -2, std::uint32_t{4}, std::uint32_t{4}));
  EXPECT_FALSE(w1->visible);  // the page shows itself once its picture is drawn
  auto png = screenshot_image(*env.state, "snip-1", *s1);
  ASSERT_TRUE(png);
  auto pixels = decode_png_rgba({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(pixels);
  // Value 200 belongs to the second monitor alone, so pictures handed to the wrong window would
  // show up here.
  EXPECT_EQ(pixels->pixels, solid(4, 4, 200).pixels);
  auto events = desktop->events();
  // One event for each window, in monitor order, carrying the new session.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "snip-0");
  EXPECT_EQ(events[1].session, s0);
  // Show: only with the window's own session.
  EXPECT_TRUE(screenshot_show(env, "snip-0", "01OLDSESSION"));
  EXPECT_FALSE(desktop->window("snip-0")->visible);
  EXPECT_TRUE(screenshot_show(env, "snip-0", *s0));
  EXPECT_TRUE(desktop->window("snip-0")->visible);
  EXPECT_TRUE(desktop->window("snip-0")->focused);
  EXPECT_EQ(screenshot_image(*env.state, "snip-0", "01OLDSESSION").error(), "截图已结束");
}

TEST_F(CaptureSession, SecondRequestWhileOpenDoesNothing) {
  ASSERT_TRUE(capture());
  auto first = session_of("snip-0");
  // The second request succeeds without a new session or grab, so the open capture is not
  // disturbed.
  ASSERT_TRUE(capture());
  EXPECT_EQ(session_of("snip-0"), first);
  EXPECT_EQ(screens->grabs, 1);
}

TEST_F(CaptureSession, TwoRequestsAtOnceMakeOneCapture) {
  // Both tasks are started before either is awaited, so they may overlap on the runtime's threads.
  // Whichever comes second must report success without grabbing; the count is read after both have
  // ended.
  auto a = asio::co_spawn(runtime.executor(), start_screenshot_capture(env), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), start_screenshot_capture(env), asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(screens->grabs, 1);
}

TEST_F(CaptureSession, CancelHidesEveryCaptureWindowAndLeavesPins) {
  ASSERT_TRUE(capture());
  const auto session = *session_of("snip-0");
  // The bytes are no real PNG, which does not matter here because opening a pin window does not
  // decode them.
  ASSERT_TRUE(open_pin_window(env, "png", 10, 10));
  // Drops the events sent so far, so that the two counted below come from the cancel.
  desktop->clear_events();
  // A cancel from an older session is ignored.
  ASSERT_TRUE(cancel("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_EQ(session_of("snip-0"), session);
  ASSERT_TRUE(cancel(session));
  EXPECT_FALSE(session_of("snip-0"));
  EXPECT_FALSE(session_of("snip-1"));
  EXPECT_FALSE(env.state->capture_active.load());
  auto windows = desktop->windows();
  EXPECT_TRUE(windows.contains("snip-0"));
  // The window still exists but is hidden, ready for the next capture.
  EXPECT_FALSE(windows["snip-1"].visible);
  std::size_t pins = 0;
  for (const auto& [label, w] : windows) {
    if (label.starts_with("pin-")) {
      ++pins;
      // The pin keeps its own session, so its picture can still be fetched after the capture has
      // ended.
      EXPECT_TRUE(session_of(label));
    }
  }
  EXPECT_EQ(pins, 1u);
  auto events = desktop->events();
  ASSERT_EQ(events.size(), 2u);
  // An event without a session tells a capture window that its capture is over. There are two, one
  // for each capture window and none for the pin.
  EXPECT_FALSE(events[0].session);
  EXPECT_FALSE(events[1].session);
  // The next capture reuses the windows.
  const int builds = desktop->builds;
  ASSERT_TRUE(capture());
  // An unchanged build count proves the reuse, while the session must still be a new one.
  EXPECT_EQ(desktop->builds, builds);
  EXPECT_NE(session_of("snip-0"), session);
}

TEST_F(CaptureSession, FewerMonitorsDestroySurplusWindowsByTheirNumber) {
  ASSERT_TRUE(capture());
  // The capture has to be closed first, or the next request would return without doing anything.
  ASSERT_TRUE(cancel());
  // Names that test how the number is read: "+3" is 3 and "007" is 7, while "a", "1x" and an empty
  // rest are no numbers.
  for (const char* label : {"snip-+3", "snip-a", "snip-007", "snip-", "snip-1x"}) {
    ASSERT_TRUE(desktop->build_window({.label = label}, [] {}));
  }
  // With one monitor left only number 0 is needed, so windows 1, 3 and 7 are surplus. Windows
  // whose names hold no number are kept.
  screens->monitors.pop_back();
  ASSERT_TRUE(capture());
  auto windows = desktop->windows();
  for (const char* gone : {"snip-1", "snip-+3", "snip-007"})
    EXPECT_FALSE(windows.contains(gone)) << gone;
  for (const char* kept : {"snip-0", "snip-a", "snip-", "snip-1x"})
    EXPECT_TRUE(windows.contains(kept)) << kept;
  // Against one monitor, "+1" is 1 and surplus, while "+0" is 0 and still in use. "-1" does not
  // count as a number, and one too large to hold counts as surplus.
  EXPECT_TRUE(is_surplus_capture_window("snip-+1", 1));
  EXPECT_FALSE(is_surplus_capture_window("snip-+0", 1));
  EXPECT_FALSE(is_surplus_capture_window("snip--1", 1));
  EXPECT_TRUE(is_surplus_capture_window("snip-99999999999999999999999", 2));
}

TEST_F(CaptureSession, FailedCaptureResetsAndAllowsTheNext) {
  // The second window fails once the first has already been handled, so the reset has something to
  // take back.
  desktop->failing.insert({"move", "snip-1"});
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "move failed: snip-1");
  EXPECT_FALSE(session_of("snip-0"));
  // If the gate stayed closed, each later capture would succeed without doing anything.
  EXPECT_FALSE(env.state->capture_active.load());
  desktop->failing.clear();
  ASSERT_TRUE(capture());
  EXPECT_TRUE(session_of("snip-1"));

  ASSERT_TRUE(cancel());
  // No screens at all has a message of its own; a failure of the grabber is passed on word for
  // word.
  screens->monitors.clear();
  EXPECT_EQ(capture().error(), "没有可截图的屏幕");
  screens->failure = "无法截取屏幕，请检查系统的屏幕录制权限：X error";
  EXPECT_EQ(capture().error(), screens->failure);
  EXPECT_FALSE(env.state->capture_active.load());
}

TEST_F(CaptureSession, DestroyingTheLastCaptureWindowReopensTheGate) {
  ASSERT_TRUE(capture());
  ASSERT_TRUE(desktop->destroy("snip-0"));
  // One capture window is still there, so the capture counts as open until that one goes too.
  EXPECT_TRUE(env.state->capture_active.load());
  ASSERT_TRUE(desktop->destroy("snip-1"));
  EXPECT_FALSE(env.state->capture_active.load());
  ASSERT_TRUE(capture());
  // Two grabs: the first capture and the one that the reopened gate let through.
  EXPECT_EQ(screens->grabs, 2);
}

TEST_F(CaptureSession, WithoutTheMainWindowTheResetDestroysCaptureWindows) {
  ASSERT_TRUE(capture());
  // Has to be installed before the main window goes, since the reset hangs on its destruction.
  watch_main_window(env);
  ASSERT_TRUE(desktop->destroy("main"));
  // The hook's reset runs as a task of its own; a cancel queues behind it on the lock.
  ASSERT_TRUE(cancel());
  auto windows = desktop->windows();
  // The capture windows are gone, not just hidden as after a cancel while the main window lives.
  EXPECT_FALSE(windows.contains("snip-0"));
  EXPECT_FALSE(windows.contains("snip-1"));
  EXPECT_FALSE(env.state->capture_active.load());
}

TEST_F(CaptureSession, PreparationBuildsOneHiddenWindowPerMonitor) {
  // The desktop's own monitor count, apart from the two pictures that the fake screens hold. Three
  // windows show that the preparation relies on this count.
  desktop->monitors = 3;
  run(prepare_capture_windows(env));
  for (const char* l : {"snip-0", "snip-1", "snip-2"}) {
    auto w = desktop->window(l);
    ASSERT_TRUE(w) << l;
    EXPECT_FALSE(w->visible);
  }
}

TEST(ScreenshotWindowCheck, AllowsMainSnipAndPinOnly) {
  // Main must match exactly, but for the others the prefix with its hyphen is enough, even with
  // nothing after it. Hence "snip-" passes and "snip" does not.
  for (const char* ok : {"main", "snip-0", "snip-", "pin-", "pin-01ARZ"}) {
    EXPECT_TRUE(check_screenshot_window(ok)) << ok;
  }
  for (const char* no : {"mainx", "snip0", "snip", "pin", "Main", "settings"}) {
    EXPECT_EQ(check_screenshot_window(no).error(), "此窗口不能使用截图工具") << no;
  }
}

// ---- output -----------------------------------------------------------------------------------

std::string url_of(const RgbaImage& img) {
  // The data URL form in which a picture reaches write_screenshot_output.
  return std::string(kPngDataUrlPrefix) + b64::encode(*encode_rgba_png(img));
}

TEST(ScreenshotPins, WindowSizesFollowThePicture) {
  struct Case {
    std::uint32_t w, h;
    // The picture is shrunk to fit 600 by 500, 40 is added to the height, and the window is at
    // least 180 by 120. So 1200x500 is halved to 600x250 and gives 600x290, while 600x1000 is
    // halved to 300x500 and gives 300x540.
    int width, height;
  } cases[] = {{1, 1, 180, 120},
               {1200, 500, 600, 290},
               {300, 200, 300, 240},
               {600, 1000, 300, 540},
               {2000, 100, 600, 70 + 0}};
  // Replaces the 70 in the table: 100 * 600 / 2000 is 30, plus 40 is 70, which the minimum raises
  // to 120.
  cases[4].height = std::max(100 * 600 / 2000 + 40, 120);
  for (const auto& c : cases) {
    EXPECT_EQ(pin_window_size(c.w, c.h), std::make_pair(c.width, c.height)) << c.w << "x" << c.h;
  }
}

TEST(ScreenshotPins, SaveNameIsLocalTime) {
  auto name = screenshot_file_name(std::chrono::system_clock::now());
  // The time comes from the running clock in the local zone, so just the length and both ends of
  // the name can be checked.
  ASSERT_EQ(name.size(), std::string("截图-20260101-000000.png").size());
  EXPECT_TRUE(name.starts_with("截图-"));
  EXPECT_TRUE(name.ends_with(".png"));
}

TEST_F(CaptureSession, PinOpensAHiddenWindowWithItsOwnSession) {
  auto img = solid(1200, 500, 77);
  ASSERT_TRUE(write_screenshot_output(env, url_of(img), "pin", "main"));
  // The same picture a second time: pins are not merged, and each gets its own window and session.
  ASSERT_TRUE(write_screenshot_output(env, url_of(img), "pin", "main"));
  std::vector<std::string> pins;
  for (const auto& [label, w] : desktop->windows()) {
    if (!label.starts_with("pin-")) continue;
    pins.push_back(label);
    EXPECT_EQ(w.page, "screenshot.html?screenshot=pin");
    EXPECT_EQ(w.title, "栖羽贴图");
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(std::tie(w.width, w.height), std::make_tuple(600u, 290u));
    auto session = session_of(label);
    ASSERT_TRUE(session);
    // Past the four characters of "pin-", the label holds an id that differs from the session, so
    // knowing the label does not give the session.
    EXPECT_NE(*session, label.substr(4));
  }
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_NE(session_of(pins[0]), session_of(pins[1]));
  // Closing removes the entry.
  const auto session = *session_of(pins[0]);
  ASSERT_TRUE(desktop->destroy(pins[0]));
  EXPECT_EQ(screenshot_image(*env.state, pins[0], session).error(), "截图已结束");
  // A window that cannot be built leaves no entry behind.
  desktop->failing.insert({"build", "*"});
  auto refused = write_screenshot_output(env, url_of(img), "pin", "main");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("build failed: pin-"));
  // window_images is read under its mutex. The single entry is the second pin's: the first was
  // closed and the refused one left nothing.
  std::lock_guard lock(env.state->images_mu);
  EXPECT_EQ(env.state->window_images.size(), 1u);
}

TEST_F(CaptureSession, ActionsAreMatchedExactlyAfterDecoding) {
  const auto url = url_of(solid(2, 2, 1));
  // Other case, a longer word, nothing and a trailing blank: the action is neither folded nor
  // trimmed. The picture is valid, so the refusal can come only from the action.
  for (const char* action : {"Copy", "pins", "", "copy "}) {
    EXPECT_EQ(write_screenshot_output(env, url, action, "main").error(), "未知截图操作") << action;
  }
  // The picture is decoded first: a broken one fails with its own text whatever the action.
  EXPECT_EQ(write_screenshot_output(env, "data:image/jpeg;base64,", "nope", "main").error(),
            "截图必须是 PNG");
}

TEST_F(CaptureSession, CopyPutsPngAndBitmapOnTheClipboard) {
  RgbaImage img = solid(3, 2, 50);
  // Index 3 is the alpha byte of the first pixel. Its colour bytes stay 50, and the PNG must bring
  // back all four unchanged.
  img.pixels[3] = 0;  // one transparent pixel
  ASSERT_TRUE(write_screenshot_output(env, url_of(img), "copy", "snip-0"));
  auto c = clipboard->contents();
  ASSERT_TRUE(c.png && c.bmp);
  auto png = decode_png_rgba({reinterpret_cast<const std::uint8_t*>(c.png->data()), c.png->size()});
  EXPECT_EQ(png->pixels, img.pixels);
  EXPECT_EQ(*c.bmp, encode_bmp_file(img));
  clipboard->write_failure =
      "The native clipboard is not accessible due to being held by another party.";
  // The clipboard's own text reaches the caller unchanged.
  EXPECT_EQ(write_screenshot_output(env, url_of(img), "copy", "main").error(),
            *clipboard->write_failure);
}

TEST_F(CaptureSession, SaveAsksWritesAndKeepsTheOldFileWhenTheDiskIsFull) {
  test::ScratchDir dir;
  const auto target = dir / "shot.png";
  std::optional<std::filesystem::path> answer;
  // Captures answer by reference, so setting it later changes what the dialog returns; while empty
  // it stands for a cancelled dialog.
  desktop->answer_save = [&](const std::string&, const std::string&) {
    return TextResult<std::optional<std::filesystem::path>>(answer);
  };
  const auto url = url_of(solid(4, 4, 9));
  // Cancelled: false, nothing written.
  EXPECT_EQ(write_screenshot_output(env, url, "save", "snip-0"), TextResult<bool>(false));
  // The dialog was given the calling window, the filter's name, its extension and a suggested file
  // name.
  EXPECT_EQ(desktop->last_save[0], "snip-0");
  EXPECT_EQ(desktop->last_save[1], "PNG 图片");
  EXPECT_EQ(desktop->last_save[2], "png");
  EXPECT_TRUE(desktop->last_save[3].starts_with("截图-"));
  answer = target;
  EXPECT_EQ(write_screenshot_output(env, url, "save", "snip-0"), TextResult<bool>(true));
  auto written = files::read_file_bytes(target);
  ASSERT_TRUE(written);
  // Compares decoded pixels, so the test does not depend on how the PNG is compressed.
  EXPECT_EQ(
      decode_png_rgba({reinterpret_cast<const std::uint8_t*>(written->data()), written->size()})
          ->pixels,
      solid(4, 4, 9).pixels);
  // A full disk: the error is the system's text and the file chosen to be replaced survives.
  test::FaultyFileEnv full;
  full.fail_writes_after(10, ENOSPC);
  // Points env at a local object, so nothing may write through env once this test body has ended.
  env.files = &full;
  auto failed = write_screenshot_output(env, url_of(solid(9, 9, 3)), "save", "main");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
  // The old file must be the same byte for byte, so the failed save never wrote into it directly.
  EXPECT_EQ(files::read_file_bytes(target), written);
  // No half-written temporary file may stay beside the target either.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "shot.png");
  }
}

TEST_F(CaptureSession, ClipboardPinTakesPngElseBitmapElseNothing) {
  auto pins = [&] {
    std::size_t n = 0;
    // Each label adds 1 or 0, so the lambda counts the pin windows open at that moment.
    for (const auto& [label, w] : desktop->windows()) n += label.starts_with("pin-");
    return n;
  };
  EXPECT_EQ(pin_clipboard_image(env).error(), "剪贴板中没有可贴出的图片");
  // An offer holds the PNG first and the bitmap second, and either may be absent.
  clipboard->set_offer({*encode_rgba_png(solid(5, 5, 1)), std::nullopt});
  ASSERT_TRUE(pin_clipboard_image(env));
  EXPECT_EQ(pins(), 1u);
  clipboard->set_offer({std::nullopt, encode_bmp_file(solid(6, 3, 1))});
  ASSERT_TRUE(pin_clipboard_image(env));
  EXPECT_EQ(pins(), 2u);
  // A damaged PNG is the answer: the bitmap beside it is not tried.
  clipboard->set_offer({"\x89PNG broken", encode_bmp_file(solid(6, 3, 1))});
  EXPECT_EQ(pin_clipboard_image(env).error(), "剪贴板中没有可贴出的图片");
  // A bitmap whose header promises more rows than it carries.
  auto bmp = encode_bmp_file(solid(6, 3, 1));
  clipboard->set_offer({std::nullopt, bmp.substr(0, bmp.size() - 4)});
  EXPECT_EQ(pin_clipboard_image(env).error(), "剪贴板中没有可贴出的图片");
  // Neither damaged picture opened a window: the count is still that of the two good pins.
  EXPECT_EQ(pins(), 2u);
}

}  // namespace
}  // namespace qv::core::screenshot
