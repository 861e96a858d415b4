// The drop of a dragged picture over the scripted web views and a real library: the checks and
// their order, the read through the view with every failure text, the import with its source
// and project link, and the analysis slot's window checks and empty answers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <string>

#include "browsing/source_browser/view_fetch.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/hand_clock.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/local_classification/auto_classification.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "fakes/web_views/scripted_web_views.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace source_browser = browsing::source_browser;

using nlohmann::json;

const json kBounds = {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}};
// The picture lives on another host than the page, so the captures below also show that the two
// need not match.
constexpr const char* kPage = "https://pics.example/gallery/1";
constexpr const char* kImage = "https://cdn.pics.example/a.png";

// With the defaults this is a response without a body and without an engine error.
lib::ViewResource answer(int status, std::string body = {},
                         std::optional<std::string> error = std::nullopt) {
  lib::ViewResource r;
  r.status = status;
  r.body = std::move(body);
  r.error = std::move(error);
  return r;
}

// The library and the scripted views are declared before the runtime and the app, so they outlive
// both; the app keeps only a plain pointer to the views.
class CaptureCommandsTest : public ::testing::Test {
 protected:
  CaptureCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    app_.views = &views_;
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  }
  // Ends running commands before the members they use are destroyed.
  ~CaptureCommandsTest() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args, std::string window = "main") {
    return test::call(dispatcher_, name, std::move(args), std::move(window));
  }
  std::string error(const std::string& name, json args, std::string window = "main") {
    auto r = call(name, std::move(args), std::move(window));
    EXPECT_FALSE(r.ok) << name << " " << r.text;
    return r.ok ? std::string() : r.value().get<std::string>();
  }
  // The assertion leaves only this helper, so a test goes on after a failed open and fails at its
  // next step.
  void open(const std::string& url = kPage) {
    auto r = call("open_source_browser", {{"url", url}, {"bounds", kBounds}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  // A null projectId means a capture without a project; tests that need one overwrite it, and add
  // a dragId where an analysis takes part.
  static json drop(std::string image = kImage, std::string page = kPage) {
    return {{"imageUrl", std::move(image)}, {"pageUrl", std::move(page)}, {"projectId", nullptr}};
  }
  // Runs a read through the view as a command runs, on a task strand, and waits for it. On the
  // bare pool the hand clock's cancel, posted to the timer's executor, could run on another
  // thread before the wait had started, and the wait would then never end.
  Result<std::string> fetch(
      std::string url, std::shared_ptr<core::local_classification::LoopPause> clock = nullptr) {
    // Blocks the calling thread until the read ends, so a test that has to act in the meantime
    // must do so from another thread.
    return boost::asio::co_spawn(runtime_.task_executor(),
                                 source_browser::fetch_image_via_devtools(
                                     views_, "source-discovery", std::move(url), std::move(clock)),
                                 boost::asio::use_future)
        .get();
  }

  test::TestLibrary lib_;
  test::ScriptedWebViews views_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

// Each call breaks a later check than the one before or adds a second mistake, so the text shows
// which check comes first. The last line confirms that no refused drop reached the view's reader.
TEST_F(CaptureCommandsTest, ChecksWindowAddressesViewOriginAndProjectInThatOrder) {
  // The prefix is 25 bytes long, so 8,167 letters bring the address to exactly 8,192; one more
  // letter is refused.
  const std::string long_tail(8'192 - std::string("https://cdn.pics.example/").size(), 'a');
  const std::string at_limit = "https://cdn.pics.example/" + long_tail;
  ASSERT_EQ(at_limit.size(), 8'192u);
  // The window is checked before any address.
  EXPECT_EQ(error("capture_source_browser_image", drop("not a url"), "snip-1"),
            "只允许从素材库接收拖入图片");
  EXPECT_EQ(error("capture_source_browser_image", drop("mailto:a@b.c")),
            "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  EXPECT_EQ(error("capture_source_browser_image", drop(at_limit + "a")), "图片地址过长");
  EXPECT_EQ(error("capture_source_browser_image", drop(kImage, "https://u@pics.example/")),
            "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  // 8,192 bytes pass the length check; nothing is open yet.
  EXPECT_EQ(error("capture_source_browser_image", drop(at_limit)), "探索浏览器尚未打开");

  open();
  // The view shows another site than the page named in the drop. The view's origin is compared
  // before the project is looked up.
  EXPECT_EQ(error("capture_source_browser_image", drop(kImage, "https://elsewhere.example/")),
            "来源页面已切换，请重新拖入图片");
  auto missing = drop();
  missing["projectId"] = "p-gone";
  EXPECT_EQ(error("capture_source_browser_image", missing), "采集目标项目已不存在");
  EXPECT_TRUE(views_.fetched().empty());
}

TEST_F(CaptureCommandsTest, ImportsThePictureReadThroughTheViewAndLinksItToTheProject) {
  lib_.add_project("p1");
  open();
  // The view went on to another page of the same site: the drop still counts.
  ASSERT_TRUE(views_.navigate("source-discovery", "https://pics.example/gallery/2").has_value());
  // The fragment stays part of the address: the scripted answer is stored under it, and the read
  // must ask for exactly this text.
  const std::string image = std::string(kImage) + "#frag";
  views_.resources[image] = answer(200, test::black_png(40, 30));
  auto args = drop(image, kPage);
  args["projectId"] = "p1";
  auto r = call("capture_source_browser_image", args);
  ASSERT_TRUE(r.ok) << r.text;
  const auto asset = r.value();
  const std::string id = asset.at("id").get<std::string>();
  EXPECT_EQ(views_.fetched(), (std::vector<std::string>{image}));
  EXPECT_EQ(test::text(lib_.db(), "SELECT source FROM assets WHERE id = '" + id + "'"),
            "extension");
  // The stored source is the page the drag came from, not gallery/2, where the view is by now.
  EXPECT_EQ(test::text(lib_.db(), "SELECT source_url FROM assets WHERE id = '" + id + "'"), kPage);
  EXPECT_EQ(test::count(lib_.db(),
                        "SELECT COUNT(*) FROM project_assets WHERE project_id = 'p1' "
                        "AND asset_id = '" +
                            id + "'"),
            1);
  // Other events may have been sent too, so the list is searched for this one.
  bool changed = false;
  for (const auto& e : app_.events()) changed |= e.name == "library://assets-changed";
  EXPECT_TRUE(changed);
}

// A notice that cannot be sent keeps the stored picture's answer, and says so in the log.
TEST_F(CaptureCommandsTest, AFailedChangeNoticeIsLoggedAndTheCaptureStillAnswers) {
  // The added sink writes to this local stream and must be taken off before the test returns. That
  // is why the assertion on the result, which could leave early, comes after pop_back.
  std::ostringstream logged;
  auto log = log::logger("commands::source_browser_capture");
  log->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  open();
  views_.resources[kImage] = answer(200, test::black_png(40, 30));
  // Set only after the browser is open, so the refusal meets the capture's own notice.
  app_.refuse_emit = "window shell gone";
  auto r = call("capture_source_browser_image", drop());
  app_.refuse_emit.reset();
  log->sinks().pop_back();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value().contains("id"));
  EXPECT_NE(logged.str().find("library://assets-changed"), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("window shell gone"), std::string::npos) << logged.str();
}

// Two halves share one drag id. In the first the analysis hands over its bytes, in the second it
// reports a failure, and the number of reads through the view tells which source the capture used.
TEST_F(CaptureCommandsTest, ADropTakesTheBytesItsDragsAnalysisReadElseReadsThePictureItself) {
  namespace ex = core::local_classification::explorer;
  auto analysis = std::make_shared<ex::ExplorerAnalysis>(ex::ExplorerEnv{});
  app_.deps->explorer_analysis = analysis;
  open();
  const std::string drag = std::string(32, 'c');
  // An analysis of this drag, not claimed yet: the drop claims it.
  auto hold = [&](const std::string& image) {
    // The slot gets the receiving end and the test keeps the sending end, so the test decides when
    // and how the drag's picture arrives.
    auto [tx, rx] = ex::OnceChannel<ex::FetchedImage>::make();
    analysis->with([&](std::optional<ex::CurrentExplorerAnalysis>& cur) {
      // Starts from a fresh entry, so the claim and the asset id of the first half do not carry
      // over into the second.
      cur.reset();
      cur.emplace();
      cur->drag_id = drag;
      cur->image_url = image;
      cur->page_url = kPage;
      cur->image = std::move(rx);
    });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(tx);
  };
  auto args = drop();
  args["dragId"] = drag;

  auto ready = hold(kImage);
  // A false result means the bytes were handed over. No answer is scripted in the view, so the
  // capture can only succeed with these.
  ASSERT_FALSE(ready.send(std::make_shared<const std::string>(test::black_png(30, 20))));
  auto r = call("capture_source_browser_image", args);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(views_.fetched().empty());
  // The capture's asset is recorded on the claimed drag.
  analysis->with([&](std::optional<ex::CurrentExplorerAnalysis>& cur) {
    ASSERT_TRUE(cur);
    EXPECT_TRUE(cur->claimed);
    EXPECT_EQ(cur->asset_id, r.value().at("id").get<std::string>());
  });

  // The analysis could not read it: the capture reads through the view.
  auto failed = hold(kImage);
  // The analysis's own error text does not reach the user; the capture just tries for itself.
  ASSERT_FALSE(failed.send(std::unexpected(std::string("网站返回了空图片"))));
  // One pixel wider than the first picture, so it is not the one already stored.
  views_.resources[kImage] = answer(200, test::black_png(31, 20));
  r = call("capture_source_browser_image", args);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(views_.fetched(), (std::vector<std::string>{kImage}));
}

// Reads through the view directly, without the command's address checks, so each case can use its
// name as the address.
TEST_F(CaptureCommandsTest, ReadFailuresCarryTheUsersTexts) {
  open();
  // 50 × 1,024 × 1,024 bytes. The small PNG overwrites the first bytes without changing the size,
  // which is enough for the content to be recognised as a picture; the limit itself is accepted
  // and one byte more is not.
  std::string exactly(52'428'800, '\0');
  const std::string png = test::black_png(2, 2);
  exactly.replace(0, png.size(), png);
  struct Case {
    const char* name;
    lib::ViewResource answer;
    std::string text;  // empty: accepted
  } cases[] = {
      {"refused", answer(403, "<html>no</html>"),
       "网站未允许读取图片（HTTP 403），请确认已登录或刷新网页"},
      {"no response", answer(0), "网站未允许读取图片（HTTP null），请确认已登录或刷新网页"},
      {"svg", answer(200, "<svg xmlns='http://www.w3.org/2000/svg'/>"),
       "网站返回的内容不是可识别图片"},
      {"empty", answer(200), "网站返回了空图片"},
      {"engine failed", answer(0, "", "Connection refused"),
       "浏览器无法读取这张图片，请刷新网页后重试"},
      {"exactly 50 MiB", answer(200, exactly), ""},
      {"one byte more", answer(200, exactly + "x"), "图片超过 50 MiB 上限"},
  };
  for (auto& c : cases) {
    const std::string url = std::string("https://cdn.pics.example/") + c.name;
    // Status 0 stands for no HTTP status and appears as null in the text. An engine error is
    // replaced by a general text, so "Connection refused" is not shown.
    views_.resources[url] = c.answer;
    auto got = fetch(url);
    if (c.text.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << format_app_error(got.error());
      EXPECT_EQ(got->size(), 52'428'800u);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(format_app_error(got.error()), c.text) << c.name;
    }
  }
}

TEST_F(CaptureCommandsTest, AViewThatDropsHangsOrRefusesTheReadEndsItWithItsText) {
  open();
  // Dropped without an answer: the view went away.
  std::thread dropper([&] {
    // The read starts only after this thread does, so it keeps asking until the view holds a
    // request. An address without a scripted answer is held.
    for (;;) {
      auto held = views_.take_held();
      if (!held.empty()) return;  // destroyed here, unanswered
      std::this_thread::yield();
    }
  });
  auto dropped = fetch("https://cdn.pics.example/dropped");
  // Joined before the first assertion, because leaving the test with a joinable thread would end
  // the whole program.
  dropper.join();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(format_app_error(dropped.error()), "浏览器已关闭，无法读取图片");

  // Never answered: given up once the 45 s bound has passed.
  auto clock = std::make_shared<test::HandClock>();
  auto hung =
      std::async(std::launch::async, [&] { return fetch("https://cdn.pics.example/hung", clock); });
  // The hand clock lets the bound pass at once, so the test does not wait 45 real seconds.
  ASSERT_TRUE(clock->run_out(std::chrono::seconds(45)));
  auto given_up = hung.get();
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(format_app_error(given_up.error()), "浏览器读取图片超时，请重试");
  views_.take_held();

  // Here the read cannot even be started. Unlike an engine error, the reason is appended to the
  // user's text.
  views_.failing["fetch"] = "the view is busy";
  auto refused = fetch("https://cdn.pics.example/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_app_error(refused.error()), "浏览器取图初始化失败：the view is busy");
}

// The two waits are bounded separately: a drop may first wait for the drag's bytes and then for
// the view. The first half runs out the one, the second half the other, both on the same hand
// clock.
TEST_F(CaptureCommandsTest, ADropWaitsAtMost45SecondsForTheDragsBytesAndForTheViewsRead) {
  namespace ex = core::local_classification::explorer;
  auto clock = std::make_shared<test::HandClock>();
  ex::ExplorerEnv env;
  env.pause = clock;
  auto analysis = std::make_shared<ex::ExplorerAnalysis>(std::move(env));
  app_.deps->explorer_analysis = analysis;
  open();
  const std::string drag = std::string(32, 'd');
  // The drag's analysis never delivers its bytes: the drop reads the picture itself.
  auto [pending, rx] = ex::OnceChannel<ex::FetchedImage>::make();
  // The sending end stays alive in this test without being used. If it were destroyed, the wait
  // could end because the channel closed instead of because the time ran out.
  analysis->with([&](std::optional<ex::CurrentExplorerAnalysis>& cur) {
    cur.emplace();
    cur->drag_id = drag;
    cur->image_url = kImage;
    cur->page_url = kPage;
    cur->image = std::move(rx);
  });
  views_.resources[kImage] = answer(200, test::black_png(30, 20));
  auto args = drop();
  args["dragId"] = drag;
  // Runs on its own thread, as this one has to move the clock while the command waits.
  auto waited =
      std::async(std::launch::async, [&] { return call("capture_source_browser_image", args); });
  ASSERT_TRUE(clock->run_out(std::chrono::seconds(45)));
  auto r = waited.get();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(views_.fetched(), (std::vector<std::string>{kImage}));

  // The view never answers the read: the drop fails with the time-out and stores nothing.
  const std::string hung = "https://cdn.pics.example/hung.png";
  // This drop carries no drag id, so it goes straight to the view, where the address has no
  // scripted answer.
  auto failed = std::async(std::launch::async,
                           [&] { return call("capture_source_browser_image", drop(hung)); });
  ASSERT_TRUE(clock->run_out(std::chrono::seconds(45)));
  auto given_up = failed.get();
  ASSERT_FALSE(given_up.ok);
  EXPECT_EQ(given_up.value().get<std::string>(), "浏览器读取图片超时，请重试");
  // The one asset is from the first half.
  EXPECT_EQ(test::count(lib_.db(), "SELECT COUNT(*) FROM assets"), 1);
  views_.take_held();
}

// The window is checked before the arguments, and each of the three commands has its own refusal
// text. Afterwards the slot is used while it is empty.
TEST_F(CaptureCommandsTest, TheAnalysisSlotAnswersOnlyTheMainWindow) {
  const json claim = {{"dragId", std::string(32, 'a')}, {"imageUrl", kImage}, {"pageUrl", kPage}};
  EXPECT_EQ(error("claim_source_browser_analysis", claim, "snip-1"), "只允许主窗口确认采集");
  EXPECT_EQ(error("release_source_browser_analysis", {{"dragId", "d"}}, "snip-1"),
            "只允许主窗口取消采集");
  EXPECT_EQ(error("finish_source_browser_analysis", {{"dragId", "d"}, {"assetId", "a"}}, "snip-1"),
            "只允许主窗口完成采集");
  auto bad = claim;
  bad["pageUrl"] = "file:///etc/passwd";
  EXPECT_EQ(error("claim_source_browser_analysis", bad),
            "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  // Automatic classification is off in a new library: no analysis, no finish to come.
  auto r = call("claim_source_browser_analysis", claim);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "false");
  // Releasing a drag that nobody holds is not an error, whereas finishing one is: its caller must
  // learn that the analysis is gone although the picture is kept.
  r = call("release_source_browser_analysis", {{"dragId", "d"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(error("finish_source_browser_analysis", {{"dragId", "d"}, {"assetId", "a"}}),
            "预分析已失效，图片已保留");
}

}  // namespace
}  // namespace qv::commands
