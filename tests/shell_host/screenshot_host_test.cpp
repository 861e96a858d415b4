// The screenshot tool through qv-test-host, as its pages drive it: calls made from the capture
// and pin windows, the windows read from /__windows, events from /events, save dialogs answered
// through /__dialog and saved files read back with ImageMagick.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/child_output.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "core/screenshot/image_codecs.h"
#include "platform/process.h"
#include "platform/x11_screen.h"

namespace qv::shell::screenshot_host {
namespace {

namespace fs = std::filesystem;
namespace shot = core::screenshot;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
};

// A picture whose pixels differ from those of another seed and from each other.
shot::RgbaImage screen_picture(std::uint32_t w, std::uint32_t h, int seed) {
  shot::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + seed * 40);
      p[1] = static_cast<std::uint8_t>(y * 3 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 7);
      p[3] = 255;
    }
  }
  return img;
}

shot::RgbaImage crop(const shot::RgbaImage& img, std::uint32_t x0, std::uint32_t y0,
                     std::uint32_t w, std::uint32_t h) {
  shot::RgbaImage out{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* row = &img.pixels[(std::size_t{y0 + y} * img.width + x0) * 4];
    out.pixels.insert(out.pixels.end(), row, row + std::size_t{w} * 4);
  }
  return out;
}

std::string png_of(const shot::RgbaImage& img) {
  auto png = shot::encode_rgba_png(img);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::string();
}

shot::RgbaImage decoded(const std::string& png) {
  auto img = shot::decode_png_rgba({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  EXPECT_TRUE(img) << img.error();
  return img ? std::move(*img) : shot::RgbaImage{};
}

class ScreenshotHost : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "screens" / "a.png", png_of(left_));
    test::write_file(dir_ / "screens" / "b.png", png_of(right_));
  }

  // A host grabbing the fixture screens (it does so only without DISPLAY).
  void start_host() {
    host_.emplace(
        dir_.path(),
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", std::nullopt},
                                                          {"QUORVELLE_LOG", "warn"}},
        std::vector<std::string>{"--screen-fixture", (dir_ / "screens" / "a.png").string() + "," +
                                                         (dir_ / "screens" / "b.png").string()});
    ASSERT_FALSE(host_->url().empty());
  }

  // curl against the host as the page in `window` calls it.
  Answer curl(const std::string& path, const std::string& window, const std::string& body,
              bool post = true) {
    platform::ProcessOptions opt;
    opt.program = "curl";
    opt.args = {
        "-s", "-o", "-", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + host_->token()};
    if (post) {
      opt.args.insert(opt.args.end(),
                      {"-X", "POST", "--data-binary", body, "-H", "Content-Type: application/json",
                       "-H", "X-Quorvelle-Window: " + window});
    }
    opt.args.push_back(host_->url() + path);
    opt.stdout_mode = platform::Stdio::Pipe;
    auto r =
        platform::run_process(opt, {.timeout = std::chrono::seconds(60), .output_cap = 64u << 20});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    const auto cut = r->out.rfind('\n');
    return {std::stoi(r->out.substr(cut + 1)), r->out.substr(0, cut)};
  }
  Answer call(const std::string& window, const std::string& name, const json& args) {
    return curl("invoke/" + name, window, args.dump());
  }
  // The reply of a call that must succeed.
  json ok(const std::string& window, const std::string& name, const json& args) {
    auto a = call(window, name, args);
    EXPECT_EQ(a.status, 200) << window << " " << name << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // The rejection text of a call that must fail.
  std::string refused(const std::string& window, const std::string& name, const json& args) {
    auto a = call(window, name, args);
    EXPECT_EQ(a.status, 400) << window << " " << name << ": " << a.body;
    return json::parse(a.body, nullptr, false).get<std::string>();
  }
  std::map<std::string, json> windows() {
    auto a = curl("__windows", "", "", false);
    EXPECT_EQ(a.status, 200) << a.body;
    std::map<std::string, json> out;
    for (auto& w : json::parse(a.body)) out[w["label"]] = w;
    return out;
  }
  void queue_dialog(const json& answer) {
    EXPECT_EQ(curl("__dialog", "", answer.dump()).status, 204);
  }

  // A capture of both screens, waited for through its two "screenshot-session" events; the
  // session id.
  std::string capture(test::HostEvents& events) {
    const std::size_t before = opened(events.events()).size();
    EXPECT_EQ(ok("main", "screenshot_start", json::object()), nullptr);
    EXPECT_TRUE(events.read_until([&](const std::vector<json>& e) {
      return opened(e).size() >= before + 2;
    })) << host_->output();
    const auto all = opened(events.events());
    std::map<std::string, json> last;
    for (std::size_t i = before; i < all.size(); ++i) last[all[i]["target"]] = all[i]["payload"];
    EXPECT_EQ(last.size(), 2u);
    EXPECT_TRUE(last["snip-0"].is_string());
    EXPECT_EQ(last["snip-0"], last["snip-1"]);  // one session across the monitors
    return last["snip-0"].is_string() ? last["snip-0"].get<std::string>() : std::string();
  }
  // The "screenshot-session" events that open a session (not those that end one).
  static std::vector<json> opened(const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : sessions(events)) {
      if (e["payload"].is_string()) out.push_back(e);
    }
    return out;
  }
  static std::vector<json> sessions(const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["event"] == "screenshot-session") out.push_back(e);
    }
    return out;
  }
  static std::string data_url(const shot::RgbaImage& img) {
    return test::data_url("image/png", png_of(img));
  }
  // The label of the one pin window not in `known`.
  std::string new_pin(const std::set<std::string>& known) {
    std::string found;
    for (const auto& [label, w] : windows()) {
      if (label.starts_with("pin-") && !known.contains(label)) {
        EXPECT_TRUE(found.empty()) << "two new pins: " << found << " " << label;
        found = label;
      }
    }
    return found;
  }
  std::set<std::string> pins() {
    std::set<std::string> out;
    for (const auto& [label, w] : windows()) {
      if (label.starts_with("pin-")) out.insert(label);
    }
    return out;
  }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::string display_;
  const shot::RgbaImage left_ = screen_picture(320, 200, 1);
  const shot::RgbaImage right_ = screen_picture(240, 160, 2);
  std::optional<test::TestHost> host_;
};

TEST_F(ScreenshotHost, EachMonitorGetsItsWindowAndFetchesItsOwnPicture) {
  start_host();
  test::HostEvents events(*host_);
  const std::string session = capture(events);

  auto w = windows();
  for (const auto& [label, x, width, height] :
       {std::tuple{"snip-0", 0, 320, 200}, std::tuple{"snip-1", 320, 240, 160}}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(w.contains(label));
    EXPECT_EQ(w[label]["page"], "screenshot.html?screenshot=capture");
    EXPECT_EQ(w[label]["title"], "栖羽截图");
    EXPECT_EQ(std::tuple(w[label]["x"], w[label]["y"], w[label]["width"], w[label]["height"]),
              std::tuple(json(x), json(0), json(width), json(height)));
    // Hidden until the page has drawn its picture and asks to be shown.
    EXPECT_EQ(w[label]["visible"], false);
    EXPECT_EQ(w[label]["keepAbove"], true);
    EXPECT_EQ(ok(label, "screenshot_session", json::object()), session);
  }

  // Each window's bytes are its own screen, pixel for pixel, as raw PNG.
  auto left = call("snip-0", "screenshot_image", {{"session", session}});
  auto right = call("snip-1", "screenshot_image", {{"session", session}});
  ASSERT_EQ(left.status, 200);
  ASSERT_EQ(right.status, 200);
  ASSERT_TRUE(left.body.starts_with("\x89PNG"));
  EXPECT_TRUE(decoded(left.body).pixels == left_.pixels);
  EXPECT_TRUE(decoded(right.body).pixels == right_.pixels);
  EXPECT_EQ(refused("snip-0", "screenshot_image", {{"session", "01OLDSESSION"}}), "截图已结束");

  EXPECT_EQ(ok("snip-1", "screenshot_show", {{"session", "01OLDSESSION"}}), nullptr);
  EXPECT_EQ(windows()["snip-1"]["visible"], false);
  EXPECT_EQ(ok("snip-1", "screenshot_show", {{"session", session}}), nullptr);
  EXPECT_EQ(windows()["snip-1"]["visible"], true);

  // A cancel from an older session does nothing; this session's hides every capture window
  // and tells each page that its session ended.
  EXPECT_EQ(ok("snip-1", "screenshot_cancel", {{"session", "01OLDSESSION"}}), nullptr);
  EXPECT_EQ(ok("snip-0", "screenshot_session", json::object()), session);
  EXPECT_EQ(ok("snip-1", "screenshot_cancel", {{"session", session}}), nullptr);
  ASSERT_TRUE(events.read_until([](const std::vector<json>& e) {
    return std::ranges::count_if(sessions(e),
                                 [](const json& s) { return s["payload"].is_null(); }) == 2;
  }));
  for (const auto& e : sessions(events.events())) {
    if (e["payload"].is_null()) EXPECT_TRUE(e["target"] == "snip-0" || e["target"] == "snip-1");
  }
  w = windows();
  EXPECT_EQ(w["snip-0"]["visible"], false);
  EXPECT_EQ(w["snip-1"]["visible"], false);
  EXPECT_EQ(w["main"]["visible"], true);
  EXPECT_EQ(ok("snip-0", "screenshot_session", json::object()), nullptr);
  EXPECT_EQ(refused("snip-0", "screenshot_image", {{"session", session}}), "截图已结束");

  // The next capture reuses the two windows under a new session.
  const std::string next = capture(events);
  EXPECT_NE(next, session);
  EXPECT_EQ(windows().size(), 3u);
}

TEST_F(ScreenshotHost, OnlyTheToolsWindowsMayCallIt) {
  start_host();
  struct Case {
    std::string window;
    bool allowed;
  };
  const Case cases[] = {{"main", true},      {"snip-0", true},  {"snip-", true},
                        {"pin-", true},      {"pin-01J", true}, {"Main", false},
                        {"snip", false},     {"pinned", false}, {"douyin-login", false},
                        {"mainsnip-", false}};
  for (const auto& c : cases) {
    auto a = call(c.window, "screenshot_session", json::object());
    if (c.allowed) {
      EXPECT_EQ(a.status, 200) << c.window << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << c.window;
      EXPECT_EQ(json::parse(a.body, nullptr, false), "此窗口不能使用截图工具") << c.window;
    }
  }
}

TEST_F(ScreenshotHost, CopySaveAndPinEndTheSessionAndCarryTheRegion) {
  start_host();
  test::HostEvents events(*host_);
  const auto region = crop(left_, 10, 20, 300, 160);
  const std::string url = data_url(region);

  // A stale session is refused before anything is decoded or written.
  std::string session = capture(events);
  EXPECT_EQ(refused("snip-0", "screenshot_output",
                    {{"data", url}, {"action", "copy"}, {"session", "01OLDSESSION"}}),
            "截图已结束");
  EXPECT_EQ(refused("snip-0", "screenshot_output",
                    {{"data", url}, {"action", "Copy"}, {"session", session}}),
            "未知截图操作");

  // Copy: the clipboard holds the region; pasting it pins it at the pin size of its picture.
  EXPECT_EQ(
      ok("snip-0", "screenshot_output", {{"data", url}, {"action", "copy"}, {"session", session}}),
      true);
  EXPECT_EQ(ok("snip-0", "screenshot_session", json::object()), nullptr);
  EXPECT_EQ(windows()["snip-0"]["visible"], false);
  auto known = pins();
  EXPECT_EQ(ok("main", "screenshot_paste", json::object()), nullptr);
  const std::string pasted = new_pin(known);
  ASSERT_FALSE(pasted.empty());
  auto w = windows()[pasted];
  EXPECT_EQ(w["page"], "screenshot.html?screenshot=pin");
  EXPECT_EQ(w["title"], "栖羽贴图");
  EXPECT_EQ(w["visible"], false);
  // 300 x 160 keeps its size and gains the tool bar's 40; the host's one screen is 1920 x 1080.
  EXPECT_EQ(std::tuple(w["width"], w["height"], w["x"], w["y"]),
            std::tuple(json(300), json(200), json(810), json(440)));
  const json pin_session = ok(pasted, "screenshot_session", json::object());
  ASSERT_TRUE(pin_session.is_string());
  EXPECT_NE("pin-" + pin_session.get<std::string>(), pasted);  // two different ids
  auto image = call(pasted, "screenshot_image", {{"session", pin_session}});
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_TRUE(decoded(image.body).pixels == region.pixels);
  EXPECT_EQ(ok(pasted, "screenshot_show", {{"session", pin_session}}), nullptr);
  EXPECT_EQ(windows()[pasted]["visible"], true);

  // Save, cancelled: nothing written and the session goes on.
  session = capture(events);
  queue_dialog(nullptr);
  EXPECT_EQ(
      ok("snip-1", "screenshot_output", {{"data", url}, {"action", "save"}, {"session", session}}),
      false);
  EXPECT_EQ(ok("snip-1", "screenshot_session", json::object()), session);
  // Save over an existing file: ImageMagick reads the region back, alpha included.
  const fs::path out = dir_ / "out" / "截图.png";
  test::write_file(out, "an older file");
  queue_dialog(out.string());
  EXPECT_EQ(
      ok("snip-1", "screenshot_output", {{"data", url}, {"action", "save"}, {"session", session}}),
      true);
  EXPECT_EQ(ok("snip-1", "screenshot_session", json::object()), nullptr);
  EXPECT_EQ(test::run_program("identify", {"-format", "%w %h %[channels]", out.string()}),
            "300 160 srgba");
  EXPECT_TRUE(test::run_program("convert", {out.string(), "-depth", "8", "rgba:-"}) ==
              std::string(region.pixels.begin(), region.pixels.end()));
  std::size_t files_in_out = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) files_in_out += e.exists();
  EXPECT_EQ(files_in_out, 1u);  // no temporary file left beside it

  // Pin from a capture: a new pin window, the session ended; the pin saves under its own session.
  session = capture(events);
  known = pins();
  const auto big = screen_picture(1200, 500, 3);
  EXPECT_EQ(ok("snip-0", "screenshot_output",
               {{"data", data_url(big)}, {"action", "pin"}, {"session", session}}),
            true);
  EXPECT_EQ(ok("snip-0", "screenshot_session", json::object()), nullptr);
  const std::string pinned = new_pin(known);
  ASSERT_FALSE(pinned.empty());
  w = windows()[pinned];
  EXPECT_EQ(std::tuple(w["width"], w["height"], w["x"], w["y"]),
            std::tuple(json(600), json(290), json(660), json(395)));
  const json own = ok(pinned, "screenshot_session", json::object());
  EXPECT_EQ(refused(pinned, "screenshot_output",
                    {{"data", url}, {"action", "save"}, {"session", pin_session}}),
            "截图已结束");
  const fs::path pin_out = dir_ / "out" / "pin.png";
  queue_dialog(pin_out.string());
  EXPECT_EQ(ok(pinned, "screenshot_output",
               {{"data", data_url(big)}, {"action", "save"}, {"session", own}}),
            true);
  EXPECT_EQ(test::run_program("identify", {"-format", "%w %h", pin_out.string()}), "1200 500");
  // Saving from a pin keeps it open.
  EXPECT_EQ(ok(pinned, "screenshot_session", json::object()), own);
}

TEST_F(ScreenshotHost, WithoutAnX11DesktopShortcutsReportWhyAndChangeNothing) {
  start_host();
  const std::string refusal =
      "快捷键无法注册，可能已被其他程序占用：global shortcuts need an X11 desktop";
  EXPECT_EQ(ok("main", "screenshot_shortcut_status", json::object()), json({{"error", refusal}}));
  EXPECT_EQ(refused("snip-0", "screenshot_set_shortcuts",
                    {{"shortcuts", {{"capture", "F3"}, {"paste", "F1"}}}}),
            "仅主窗口可修改快捷键");
  EXPECT_EQ(refused("main", "screenshot_set_shortcuts",
                    {{"shortcuts", {{"capture", "F5"}, {"paste", "F3"}}}}),
            refusal);
  const fs::path settings = dir_ / "data" / "settings.json";
  if (fs::exists(settings)) {
    EXPECT_EQ(json::parse(test::read_file(settings)).value("screenshot_shortcuts", json()),
              json({{"capture", "F1"}, {"paste", "F3"}}));
  }
}

TEST_F(ScreenshotHost, KeysOnX11FollowTheSettingsAtPressTime) {
  // F5 is held by another client before the host starts with it as its capture key.
  test::write_file(dir_ / "data" / "settings.json",
                   R"({"screenshot_shortcuts": {"capture": "F5", "paste": "F3"}})");
  if (!test::have_program("Xvfb") || !test::have_program("xdotool")) {
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  }
  x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                              "640x480x24"});
  auto n = x_->wait_for_line([](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  });
  ASSERT_TRUE(n) << x_->output();
  display_ = ":" + *n;
  auto other = platform::x11::GlobalKeys::open([](std::uint8_t, std::string_view) {}, display_);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->add(0, "F5"));
  host_.emplace(dir_.path(), std::map<std::string, std::optional<std::string>>{
                                 {"DISPLAY", display_}, {"QUORVELLE_LOG", "warn"}});
  ASSERT_FALSE(host_->url().empty());
  test::HostEvents events(*host_);

  EXPECT_EQ(
      ok("main", "screenshot_shortcut_status", json::object()),
      json({{"error", "快捷键无法注册，可能已被其他程序占用：HotKey already registered: F5"}}));
  // Still held: refused with the same text, the stored keys kept.
  EXPECT_EQ(refused("main", "screenshot_set_shortcuts",
                    {{"shortcuts", {{"capture", "F5"}, {"paste", "F3"}}}}),
            "快捷键无法注册，可能已被其他程序占用：HotKey already registered: F5");
  // A free key replaces it and clears the status.
  EXPECT_EQ(
      ok("main", "screenshot_set_shortcuts", {{"shortcuts", {{"capture", "F1"}, {"paste", "F3"}}}}),
      nullptr);
  EXPECT_EQ(ok("main", "screenshot_shortcut_status", json::object()), json({{"error", nullptr}}));

  // A press captures the real screen into the one capture window.
  auto capture_by_key = [&](const std::string& key) {
    const std::size_t before = opened(events.events()).size();
    test::run_program("env", {"DISPLAY=" + display_, "xdotool", "key", key});
    EXPECT_TRUE(events.read_until([&](const std::vector<json>& e) {
      return opened(e).size() > before;
    })) << host_->output();
    const json last = opened(events.events()).back();
    EXPECT_EQ(last["target"], "snip-0");
    const std::string session = last["payload"].is_string() ? last["payload"] : "";
    auto image = call("snip-0", "screenshot_image", {{"session", session}});
    EXPECT_EQ(image.status, 200) << image.body;
    const auto img = decoded(image.body);
    EXPECT_EQ(std::pair(img.width, img.height), std::pair(640u, 480u));
    EXPECT_EQ(ok("snip-0", "screenshot_cancel", {{"session", session}}), nullptr);
    return session;
  };
  const std::string first = capture_by_key("F1");

  // Swapped: nothing new to grab; F3 now captures, since the role is read when the key is
  // pressed.
  EXPECT_EQ(
      ok("main", "screenshot_set_shortcuts", {{"shortcuts", {{"capture", "F3"}, {"paste", "F1"}}}}),
      nullptr);
  EXPECT_EQ(json::parse(test::read_file(dir_ / "data" / "settings.json"))["screenshot_shortcuts"],
            json({{"capture", "F3"}, {"paste", "F1"}}));
  EXPECT_NE(capture_by_key("F3"), first);
  // The swap kept both keys grabbed: another client still cannot take F1.
  auto taken = (*other)->add(0, "F1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "HotKey already registered: F1");
}

}  // namespace
}  // namespace qv::shell::screenshot_host
