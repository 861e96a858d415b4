// The source web view's commands over the scripted web views: the checks and their order, what
// each command does with and without the view, the shell's failures with their texts, and the
// handlers the view is created with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "fakes/web_views/scripted_web_views.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace source_browser = browsing::source_browser;

using nlohmann::json;

// A rectangle the commands accept, shared by the tests. The values differ from each other, so a
// swapped x and y or width and height would show when the placed view is compared.
const json kBounds = {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}};

// The commands run through a real dispatcher, while views_ stands in for the shell. Tests read
// what was done to the view from views_ and the events sent from app_, and make a shell step fail
// by setting views_.failing.
class SourceBrowserCommandsTest : public ::testing::Test {
 protected:
  SourceBrowserCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    // Points the app at the fixture's own fake, so what a test scripts in views_ is what the
    // commands meet.
    app_.views = &views_;
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  }
  // A destructor body runs before any member is destroyed, so the runtime is shut down while the
  // dispatcher, the app and the web views still exist.
  ~SourceBrowserCommandsTest() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // The error text of a failed call.
  std::string error(const std::string& name, json args = json::object()) {
    // EXPECT_FALSE does not stop the test, so a call that wrongly succeeds gives an empty string.
    // Reading its null reply as a string would throw and hide the real failure.
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.ok ? std::string() : r.value().get<std::string>();
  }
  // ASSERT_TRUE needs a void function and leaves only this helper, so the calling test runs on
  // after a failed open.
  void open(const std::string& url = "https://pics.example/start") {
    auto r = call("open_source_browser", {{"url", url}, {"bounds", kBounds}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  // Returns a copy of the view as it stands now; tests call it again after each command to see the
  // change. The view must exist, because the result is dereferenced unchecked.
  test::ScriptedWebViews::View view() { return *views_.view("source-discovery"); }
  std::vector<test::TestApp::Event> events() { return app_.events(); }

  // Members are destroyed in reverse order: the dispatcher, built on runtime_ and app_, goes
  // first, and views_, which app_ points to, goes last.
  test::ScriptedWebViews views_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(SourceBrowserCommandsTest, OpenCreatesTheViewOnceThenOnlyPlacesShowsAndFocusesIt) {
  // The spaces around the address are there on purpose: the view must be asked for the trimmed
  // one.
  auto r =
      call("open_source_browser", {{"url", "  https://pics.example/start  "}, {"bounds", kBounds}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  auto v = view();
  EXPECT_EQ(v.wanted.parent, "main");
  EXPECT_EQ(v.wanted.url, "https://pics.example/start");
  // The view gets a folder of its own, source-browser, under the app data directory.
  EXPECT_EQ(v.wanted.data_dir, std::filesystem::path("/tmp/qv-app-data/source-browser"));
  EXPECT_EQ((std::vector<double>{v.x, v.y, v.width, v.height}),
            (std::vector<double>{10, 20, 800, 600}));
  EXPECT_TRUE(v.focused);
  // The rectangle goes in with the creation, so a first open has no position, size or show step.
  EXPECT_EQ(views_.operations(), (std::vector<std::string>{"create", "focus"}));

  // A second open keeps the page it has and only moves, shows and focuses the view.
  ASSERT_TRUE(views_.hide("source-discovery").has_value());
  // The address differs from the first one to prove that it is ignored, and the view was hidden
  // above so that the show step has something to undo.
  r = call("open_source_browser",
           {{"url", "https://other.example/"},
            {"bounds", {{"x", 0}, {"y", 0}, {"width", 240}, {"height", 180}}}});
  ASSERT_TRUE(r.ok) << r.text;
  v = view();
  EXPECT_EQ(v.history, (std::vector<std::string>{"https://pics.example/start"}));
  EXPECT_TRUE(v.visible);
  EXPECT_EQ((std::vector<double>{v.x, v.y, v.width, v.height}),
            (std::vector<double>{0, 0, 240, 180}));
  // The "hide" here is the test's own call on the fake. The second open adds the four steps after
  // it, in that order.
  EXPECT_EQ(views_.operations(), (std::vector<std::string>{"create", "focus", "hide", "position",
                                                           "size", "show", "focus"}));
}

TEST_F(SourceBrowserCommandsTest, ChecksTheAddressBeforeTheRectangle) {
  // The negative x stays wrong in all three calls, so the text that comes back tells which check
  // ran first. Only a good address lets the rectangle's own error through.
  const json bad_bounds = {{"x", -1}, {"y", 0}, {"width", 800}, {"height", 600}};
  EXPECT_EQ(error("open_source_browser", {{"url", "pics.example"}, {"bounds", bad_bounds}}),
            "来源网址无效，无法在应用内打开");
  EXPECT_EQ(
      error("open_source_browser", {{"url", "https://user@pics.example/"}, {"bounds", bad_bounds}}),
      "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  EXPECT_EQ(
      error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", bad_bounds}}),
      "素材发现面板尺寸无效");
  // Every refusal came before the shell was touched, so no view was created or moved.
  EXPECT_TRUE(views_.operations().empty());
  // A missing rectangle is the dispatcher's argument error, not ours.
  EXPECT_NE(error("open_source_browser", {{"url", "https://pics.example/"}}),
            "素材发现面板尺寸无效");
}

// The failures are set up in the order an open meets them: main window, data directory, creation,
// focus. Each is repaired before the next is scripted, since an earlier one would hide it.
TEST_F(SourceBrowserCommandsTest, OpenReportsEachShellStepWithItsOwnText) {
  views_.windows.clear();
  EXPECT_EQ(error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", kBounds}}),
            "找不到 Quorvelle 主窗口");
  views_.windows = {"main"};
  views_.data_dir.reset();
  EXPECT_EQ(error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", kBounds}}),
            "读取应用数据目录失败: no data directory");
  views_.data_dir = "/tmp/qv-app-data";
  // Maps a shell operation to its failure message. The command puts its own text in front, so
  // "boom" comes back after the colon.
  views_.failing = {{"create", "boom"}};
  EXPECT_EQ(error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", kBounds}}),
            "创建素材发现面板失败: boom");
  // A failed focus leaves the view in place; the next call finds it.
  views_.failing = {{"focus", "no focus"}};
  EXPECT_EQ(error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", kBounds}}),
            "聚焦素材发现面板失败: no focus");
  EXPECT_TRUE(views_.has_child("source-discovery"));
  // The view exists by now, so each call takes the second-open path: position, size, show, focus.
  const std::pair<std::string, std::string> cases[] = {
      {"position", "定位素材发现面板失败: x"},
      {"size", "调整素材发现面板失败: x"},
      {"show", "显示素材发现面板失败: x"},
      {"focus", "聚焦素材发现面板失败: x"},
  };
  for (const auto& [op, text] : cases) {
    // Assigning replaces the whole map, so one step fails at a time and the steps before it
    // succeed.
    views_.failing = {{op, "x"}};
    EXPECT_EQ(error("open_source_browser", {{"url", "https://pics.example/"}, {"bounds", kBounds}}),
              text);
  }
}

// Builds the view request directly instead of through the open command, because the test has to
// know the token the handlers expect.
TEST_F(SourceBrowserCommandsTest, TokenIsALowerCaseUlidAndNoticesNeedIt) {
  const std::string a = source_browser::new_bridge_token();
  const std::string b = source_browser::new_bridge_token();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 26u);
  // The ULID alphabet in lower case: digits and letters without i, l, o and u.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos) << a;

  auto state = std::make_shared<source_browser::SourceBrowserState>();
  const auto wanted =
      source_browser::source_view_request(app_, state, "https://pics.example/", "/tmp/x", a);
  // Percent-encoded JSON for an object whose only member is "id", with 32 hex digits as its value.
  const std::string data = "%7B%22id%22%3A%2200112233445566778899aabbccddeeff%22%7D";
  // Another token, or a notice that does not check out, leaves no trace; the page never goes
  // there either way.
  EXPECT_FALSE(wanted.on_navigation("quorvelle-explorer://" + b + "/end?data=" + data));
  // The token is right, but the data decodes to {} and has no id, so the notice is dropped.
  EXPECT_FALSE(wanted.on_navigation("quorvelle-explorer://" + a + "/end?data=%7B%7D"));
  EXPECT_TRUE(events().empty());
  // False is the answer for a good notice too: the address only carries a message and must never
  // be loaded. The event is the sole sign that it was taken.
  EXPECT_FALSE(wanted.on_navigation("quorvelle-explorer://" + a + "/end?data=" + data));
  wanted.on_new_window("quorvelle-explorer://" + a + "/end?data=" + data);
  const auto got = events();
  // One event comes from the navigation handler and one from the new-window handler, as both
  // routes read notices alike.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_EQ(e.name, "source-browser://drag");
    EXPECT_EQ(e.window, "main");
    // The phase comes from the address path, /end, and an image address that was not given is sent
    // as null rather than left out.
    EXPECT_EQ(e.payload.dump(),
              R"({"id":"00112233445566778899aabbccddeeff","imageUrl":null,"phase":"end"})");
  }
}

TEST_F(SourceBrowserCommandsTest, CheckedNoticesReachTheDragHookAndTheBridgeCarriesTheToken) {
  const std::string token = source_browser::new_bridge_token();
  auto state = std::make_shared<source_browser::SourceBrowserState>();
  std::vector<std::pair<bool, source_browser::DragNotice>> hooked;
  // Records the flag and the notice of each call, so the order of start and end can be checked as
  // well as their contents.
  state->drag_hook = [&](bool start, source_browser::DragNotice n) {
    hooked.emplace_back(start, std::move(n));
  };
  const auto wanted =
      source_browser::source_view_request(app_, state, "https://pics.example/", "/tmp/x", token);
  // Candidate module, drag visual, then the bridge with this view's address in place.
  ASSERT_EQ(wanted.init_scripts.size(), 3u);
  EXPECT_NE(wanted.init_scripts[0].find("QuorvelleCandidates"), std::string::npos);
  EXPECT_NE(wanted.init_scripts[1].find("createQuorvelleDragVisual"), std::string::npos);
  EXPECT_NE(wanted.init_scripts[2].find("'quorvelle-explorer://" + token + "'"), std::string::npos);
  // No placeholder may be left over; the quoted address found above has taken its place.
  EXPECT_EQ(wanted.init_scripts[2].find("__QUORVELLE_DRAG_BRIDGE__"), std::string::npos);

  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string start =
      "%7B%22id%22%3A%22" + id +
      "%22%2C%22imageUrl%22%3A%22https%3A%2F%2Fcdn.example%2Fa.png%22%2C%22pageUrl%22%3A%22https%"
      "3A%2F%2Fpics.example%2F%22%7D";
  // Three notices go in and two reach the hook: this one has the right token, but its id "x" fails
  // the check.
  wanted.on_new_window("quorvelle-explorer://" + token + "/start?data=%7B%22id%22%3A%22x%22%7D");
  wanted.on_new_window("quorvelle-explorer://" + token + "/start?data=" + start);
  wanted.on_new_window("quorvelle-explorer://" + token + "/end?data=%7B%22id%22%3A%22" + id +
                       "%22%7D");
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_TRUE(hooked[0].first);
  EXPECT_EQ(hooked[0].second.id, id);
  EXPECT_EQ(hooked[0].second.image_url, "https://cdn.example/a.png");
  EXPECT_EQ(hooked[0].second.page_url, "https://pics.example/");
  EXPECT_FALSE(hooked[1].first);
  // The end notice carried no imageUrl, which the hook sees as an empty optional, not as an empty
  // string.
  EXPECT_EQ(hooked[1].second.image_url, std::nullopt);
}

TEST_F(SourceBrowserCommandsTest, HandlersRefuseEverythingButAllowedPagesAndTellTheMainWindow) {
  open();
  // The handlers come from a view made by the real command, and the test calls them as the shell
  // would.
  const auto wanted = view().wanted;
  EXPECT_TRUE(wanted.on_navigation("https://pics.example/next"));
  EXPECT_FALSE(wanted.on_navigation("mailto:me@pics.example"));
  EXPECT_FALSE(wanted.on_navigation("https://user:pw@pics.example/"));
  EXPECT_FALSE(wanted.on_navigation("about:blank"));
  // The host "x" is not this view's token, so the notice is refused and sends no event either.
  EXPECT_FALSE(wanted.on_navigation("quorvelle-explorer://x/start?data=%7B%7D"));
  // Of the three popups only the http(s) page is passed on to the main window. The other two
  // vanish without an event.
  wanted.on_new_window("https://pics.example/popup");
  wanted.on_new_window("mailto:me@pics.example");
  wanted.on_new_window("javascript:alert(1)");
  EXPECT_FALSE(wanted.on_download("https://pics.example/file.zip"));
  wanted.on_page_load(lib::PageLoad::Started, "https://pics.example/next");
  wanted.on_page_load(lib::PageLoad::Finished, "https://pics.example/next");
  wanted.on_title("标题");

  std::vector<std::string> got;
  for (const auto& e : events()) {
    EXPECT_EQ(e.window, "main") << e.name;
    got.push_back(e.name + " " + e.payload.dump());
  }
  // The first status comes from the allowed navigation, which counts as loading before any page
  // load is reported. The refused navigations, the two bad popups and the download add nothing, so
  // the exact list also proves their silence.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                R"(source-browser://status {"loading":true,"url":"https://pics.example/next"})",
                R"(source-browser://new-window "https://pics.example/popup")",
                R"(source-browser://status {"loading":true,"url":"https://pics.example/next"})",
                R"(source-browser://status {"loading":false,"url":"https://pics.example/next"})",
                R"(source-browser://title "标题")",
            }));
  // The finished load put the overlay back as the flag says (not dimmed).
  ASSERT_EQ(view().scripts.size(), 1u);
  EXPECT_NE(view().scripts[0].find("const dimmed = false;"), std::string::npos);
}

TEST_F(SourceBrowserCommandsTest, ResizeBeforeOpenKeepsTheDimmedFlagForTheViewMadeLater) {
  // Without a view the command still succeeds: there is nothing to place, but the dimmed flag is
  // kept in the shared state.
  auto r = call("resize_source_browser", {{"bounds", kBounds}, {"dimmed", true}});
  ASSERT_TRUE(r.ok) << r.text;
  // A bad rectangle changes nothing, not even the flag.
  EXPECT_EQ(
      error("resize_source_browser",
            {{"bounds", {{"x", 0}, {"y", 0}, {"width", 239}, {"height", 600}}}, {"dimmed", false}}),
      "素材发现面板尺寸无效");
  EXPECT_TRUE(views_.operations().empty());
  open();
  // The overlay script runs when a load finishes, so the test reports one by hand to see the
  // stored flag arrive in the page.
  view().wanted.on_page_load(lib::PageLoad::Finished, "https://pics.example/start");
  ASSERT_EQ(view().scripts.size(), 1u);
  EXPECT_NE(view().scripts[0].find("const dimmed = true;"), std::string::npos);
  EXPECT_EQ(view().scripts[0].find("__QUORVELLE_DIMMED__"), std::string::npos);
}

TEST_F(SourceBrowserCommandsTest, ResizeRunsTheOverlayThenPlacesThenShowsOrHides) {
  open();
  const json moved = {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}};
  // With no dimmed argument the overlay is not run, so the view moves and hides but gets no
  // script.
  ASSERT_TRUE(call("resize_source_browser", {{"bounds", moved}, {"visible", false}}).ok);
  auto v = view();
  EXPECT_FALSE(v.visible);
  EXPECT_EQ((std::vector<double>{v.x, v.y, v.width, v.height}),
            (std::vector<double>{1, 2, 300, 200}));
  EXPECT_TRUE(v.scripts.empty());
  // Absent and null leave visibility and overlay alone.
  ASSERT_TRUE(call("resize_source_browser",
                   {{"bounds", kBounds}, {"visible", nullptr}, {"dimmed", nullptr}})
                  .ok);
  // Still hidden from the call before: a null visible must not be read as either true or false.
  EXPECT_FALSE(view().visible);
  EXPECT_TRUE(view().scripts.empty());
  ASSERT_TRUE(
      call("resize_source_browser", {{"bounds", kBounds}, {"dimmed", false}, {"visible", true}})
          .ok);
  EXPECT_TRUE(view().visible);
  ASSERT_EQ(view().scripts.size(), 1u);
  EXPECT_NE(view().scripts[0].find("const dimmed = false;"), std::string::npos);

  // Every call passes both dimmed and visible=false, so all four steps run and each can fail in
  // turn.
  const std::pair<std::string, std::string> cases[] = {
      {"script", "更新探索引导遮罩失败: x"},
      {"position", "定位素材发现面板失败: x"},
      {"size", "调整素材发现面板失败: x"},
      {"hide", "更新探索面板显示失败: x"},
  };
  for (const auto& [op, text] : cases) {
    views_.failing = {{op, "x"}};
    EXPECT_EQ(
        error("resize_source_browser", {{"bounds", kBounds}, {"dimmed", true}, {"visible", false}}),
        text);
  }
  // A failed overlay stops before the placement; the flag is stored all the same.
  views_.failing = {{"script", "x"}};
  const auto before = views_.operations().size();
  (void)call("resize_source_browser", {{"bounds", moved}, {"dimmed", true}});
  // The fake logs the failed script too, which makes the one new operation. A placement would have
  // added position and size.
  EXPECT_EQ(views_.operations().size(), before + 1);
  // The page load below runs the overlay script again, so the scripted failure has to go first.
  views_.failing.clear();
  view().wanted.on_page_load(lib::PageLoad::Finished, "https://pics.example/start");
  EXPECT_NE(view().scripts.back().find("const dimmed = true;"), std::string::npos);
}

TEST_F(SourceBrowserCommandsTest, NavigationCommandsWithoutAndWithTheView) {
  // Navigating needs the view and says so when it is missing. The other four commands treat a
  // missing view as nothing to do and reply null.
  EXPECT_EQ(error("navigate_source_browser", {{"url", "https://pics.example/"}}),
            "素材发现面板尚未打开");
  for (const char* name : {"source_browser_back", "source_browser_forward", "reload_source_browser",
                           "hide_source_browser"}) {
    auto r = call(name);
    EXPECT_TRUE(r.ok && r.text == "null") << name << r.text;
  }
  EXPECT_TRUE(views_.operations().empty());

  open();
  EXPECT_EQ(error("navigate_source_browser", {{"url", "https://user@pics.example/"}}),
            "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  ASSERT_TRUE(call("navigate_source_browser", {{"url", " http://Pics.Example/b "}}).ok);
  ASSERT_TRUE(call("source_browser_back").ok);
  ASSERT_TRUE(call("source_browser_forward").ok);
  ASSERT_TRUE(call("reload_source_browser").ok);
  ASSERT_TRUE(call("hide_source_browser").ok);
  auto v = view();
  EXPECT_EQ(v.history.back(), "http://pics.example/b");
  // Back and forward are run as scripts in the page, which is why the table below makes "script"
  // fail for both. Reload leaves no script behind.
  EXPECT_EQ(v.scripts, (std::vector<std::string>{"history.back()", "history.forward()"}));
  EXPECT_FALSE(v.visible);

  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"navigate_source_browser", "navigate", "打开网址失败: x"},
      {"source_browser_back", "script", "返回上一页失败: x"},
      {"source_browser_forward", "script", "前往下一页失败: x"},
      {"reload_source_browser", "reload", "刷新网页失败: x"},
      {"hide_source_browser", "hide", "关闭素材发现面板失败: x"},
  };
  // The text belongs to the command and not to the shell operation: the same "script" failure
  // reads differently for back and for forward.
  for (const auto& [name, op, text] : cases) {
    views_.failing = {{op, "x"}};
    json args =
        name == "navigate_source_browser" ? json{{"url", "https://pics.example/"}} : json::object();
    EXPECT_EQ(error(name, args), text);
  }
}

}  // namespace
}  // namespace qv::commands
