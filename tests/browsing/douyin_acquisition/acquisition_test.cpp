// The Douyin acquisition with a scripted window: the navigation handler's rules and relay, the
// result's checks, and whole runs that open the window, read the page's result (relayed or
// polled), download from a loopback media host and import the clip as a reference record.
#include "browsing/douyin_acquisition/acquisition.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/video_clips.h"
#include "core/replication/store.h"
#include "fakes/https_server.h"
#include "fakes/web_views/scripted_web_views.h"
#include "support/clock.h"
#include "support/file_env.h"
#include "support/url_text.h"

namespace qv::browsing::douyin_acquisition {
namespace {

namespace fs = std::filesystem;
namespace rep = core::replication;
using Json = nlohmann::json;

const rep::DouyinHosts& hosts() { return rep::builtin_douyin_hosts(); }

const std::string kId = "7301234567890123456";

lib::ScriptValue value(std::string json) {
  lib::ScriptValue v;
  v.json = std::move(json);
  return v;
}

std::string bridge(const Json& payload) {
  return "qv-replication-capture://result/?payload=" + text::percent_encode(payload.dump());
}

Json page_result(const std::string& id, Json urls) {
  return {{"videoId", id},      {"name", "猫"}, {"duration", 3.5},
          {"blocked", nullptr}, {"urls", urls}, {"userAgent", "UA/1"}};
}

TEST(DouyinCapture, NavigationRulesAndRelay) {
  DouyinCaptureState state;
  RelayChannel relay;
  auto allow = [&](const std::string& url) {
    return relay_douyin_capture(state, relay, url, hosts());
  };
  const std::pair<const char*, bool> cases[] = {
      {"about:blank", true},
      {"https://www.douyin.com/", true},
      {"https://douyin.com:443/x", true},
      {"https://sub.iesdouyin.com/share/video/1", true},
      {"http://www.douyin.com/", false},
      {"https://www.douyin.com:8443/", false},
      {"https://user@www.douyin.com/", false},
      {"https://notdouyin.com/", false},
      {"https://douyin.com.evil.example/", false},
      {"file:///etc/passwd", false},
      {"quorvelle://localhost/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allow(url), allowed) << url;
  // None of those carried an id in a page the id rule knows... except the share page.
  state.expected_id.reset();

  // Before the id is known, a result is refused and relays nothing.
  EXPECT_FALSE(allow(bridge(page_result(kId, Json::array()))));
  EXPECT_FALSE(relay.take());
  // The first page with an id teaches it; a later one does not replace it.
  EXPECT_TRUE(allow("https://www.douyin.com/video/" + kId));
  EXPECT_TRUE(allow("https://www.douyin.com/video/7309999999999999999"));
  EXPECT_EQ(state.expected_id, kId);

  EXPECT_FALSE(allow(bridge(page_result("7309999999999999999", Json::array()))));
  EXPECT_FALSE(relay.take());
  EXPECT_FALSE(allow("QV-Replication-Capture://result/?x=1&payload=" +
                     text::percent_encode(page_result(kId, Json::array()).dump())));
  auto item = relay.take();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value["videoId"], kId);
  // An address of 80,000 bytes or more relays nothing.
  Json big = page_result(kId, Json::array());
  big["name"] = std::string(80'000, 'a');
  EXPECT_FALSE(allow(bridge(big)));
  EXPECT_FALSE(relay.take());
  relay.close();
  EXPECT_TRUE(relay.take()->closed);
}

TEST(DouyinCapture, ResultChecksInOrder) {
  const std::string good = "https://v3-web.douyinvod.com/video/tos/x.mp4";
  auto with = [&](const char* key, Json value) {
    Json r = page_result(kId, Json::array({good}));
    if (value.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return r;
  };
  const Json six_last_valid = {
      "http://v3.douyinvod.com/a", "https://evil.example/b", "//v3.douyinvod.com:8443/c", 5, "",
      "//v3.douyinvod.com/f"};
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {with("videoId", "7300000000000000000"), "未取得目标作品的视频"},
      {with("videoId", 7301234567890123456), "未取得目标作品的视频"},
      {with("blocked", "protected"), "此视频受播放保护，无法获取"},
      {with("blocked", "image"), "此链接为图文作品，请选择视频"},
      {with("duration", 120), std::nullopt},
      {with("duration", 120.001), "参考视频最多 120 秒，请截取后上传"},
      {with("duration", Json::value_t::discarded), std::nullopt},
      {with("urls", "x"), "未取得播放地址"},
      {with("urls", Json::array()), "未取得可用的抖音播放地址"},
      {with("urls", Json(std::vector<std::string>(7, good))), "未取得可用的抖音播放地址"},
      {with("urls", six_last_valid), std::nullopt},
      {with("urls", Json::array({"https://evil.example/x"})), "未取得可用的抖音播放地址"},
  };
  for (const auto& [result, expected] : cases) {
    EXPECT_EQ(check_douyin_inspect_result(result, kId, hosts()), expected) << result;
  }
  // An image post is refused as such even without addresses.
  Json image = with("urls", Json::array());
  image["blocked"] = "image";
  EXPECT_EQ(check_douyin_inspect_result(image, kId, hosts()), "此链接为图文作品，请选择视频");
}

TEST(DouyinCapture, ObserverScriptGetsTheExpectedIdAndHosts) {
  const std::string known = douyin_observer_script(kId, hosts());
  EXPECT_NE(known.find("const initialId = \"" + kId + "\";"), std::string::npos);
  EXPECT_NE(known.find("[\"www.douyin.com\",\"www.iesdouyin.com\"]"), std::string::npos);
  EXPECT_NE(douyin_observer_script(std::nullopt, hosts()).find("const initialId = null;"),
            std::string::npos);
  EXPECT_NE(douyin_media_pause_script().find("Playback disabled in reference acquisition"),
            std::string::npos);
}

// Whole runs against the scripted window and a loopback media host.
class DouyinRunTest : public ::testing::Test {
 protected:
  DouyinRunTest() : runtime_(2, 4) {
    fs::create_directories(store_.root);
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem", {"v3.douyinvod.com"});
    media_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    test::make_clip(dir_ / "clip.mp4", {.seconds = 1.0});
    std::ifstream in(dir_ / "clip.mp4", std::ios::binary);
    clip_.assign(std::istreambuf_iterator<char>(in), {});

    auto config = std::make_shared<DouyinAcquisitionConfig>();
    config->download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    config->download.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
    const std::string base = media_->base_url();
    config->download.connect_port = std::stoi(base.substr(base.rfind(':') + 1));
    config->download.extra_ca_file = dir_ / "cert.pem";
    config->poll_interval = std::chrono::milliseconds(5);
    config->view_call_limit = std::chrono::milliseconds(5'000);
    config_ = config;
    views_.data_dir = dir_ / "app-data";
    views_.cookies = "sessionid=s1";
  }
  ~DouyinRunTest() override { runtime_.shutdown(); }

  // A stored acquisition record for the share text, and the run's inputs.
  AcquisitionRun run_for(const std::string& share, bool login = false) {
    const std::string id = rep::new_replication_record_id();
    Json record = {{"id", id},
                   {"kind", "douyin"},
                   {"projectId", "p"},
                   {"sourceUrl", share},
                   {"shareText", share},
                   {"state", "starting"},
                   {"createdAt", rep::now_rfc3339(clock_)}};
    EXPECT_TRUE(rep::write_record_atomically(store_, record));
    AcquisitionRun run;
    run.views = &views_;
    run.runtime = &runtime_;
    run.config = config_;
    run.start = rep::AcquisitionStart{store_, id, record, login};
    return run;
  }
  Json finish(const AcquisitionRun& run) {
    auto done = boost::asio::co_spawn(runtime_.task_executor(), finish_douyin_acquisition(run),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return *rep::read_replication_record(store_.root, run.start.id);
  }
  // Waits (bounded) until the run has loaded the share link and says it waits.
  bool wait_for_waiting(const AcquisitionRun& run) {
    for (int i = 0; i < 12'000; ++i) {
      auto r = rep::read_replication_record(store_.root, run.start.id);
      if (r && (*r)["state"] == "waiting") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void answer_result(const Json& result) {
    views_.evaluate = [result](const std::string& script) -> lib::ScriptValue {
      if (script.starts_with("JSON.stringify")) return value(Json(result.dump()).dump());
      return value("null");
    };
  }

  test::ScratchDir dir_;
  SettableClock clock_{1'700'000'000};
  rep::RecordStore store_{dir_ / "video-replication", std::make_shared<rep::ReplicationShared>(),
                          &clock_, &files::real_file_env()};
  std::optional<test::FakeHttpsServer> media_;
  std::string clip_;
  std::shared_ptr<DouyinAcquisitionConfig> config_;
  test::ScriptedWebViews views_;
  Runtime runtime_;
};

TEST_F(DouyinRunTest, APolledResultIsDownloadedTriedInOrderAndImported) {
  media_->set("/bad.mp4", {.status = 403, .body = "no"});
  media_->set("/v.mp4", {.status = 200, .body = clip_, .content_type = "video/mp4"});
  Json result =
      page_result(kId, Json::array({"https://v3.douyinvod.com/bad.mp4", "https://evil.example/x",
                                    "https://v3.douyinvod.com/v.mp4"}));
  result["name"] = std::string(170, 'n');
  answer_result(result);
  auto run = run_for("看看 https://www.douyin.com/video/" + kId + " 复制此链接");
  Json record = finish(run);

  ASSERT_EQ(record["state"], "ready") << record.dump();
  EXPECT_EQ(record["message"], "参考视频已获取");
  EXPECT_EQ(record["originalUrl"], "https://www.douyin.com/video/" + kId);
  EXPECT_EQ(record["videoId"], kId);
  EXPECT_TRUE(record.contains("finishedAt"));
  const Json& reference = record["reference"];
  EXPECT_EQ(reference["name"], std::string(160, 'n') + ".mp4");
  EXPECT_EQ(reference["origin"], "douyin");
  EXPECT_EQ(reference["shareText"], run.start.record["shareText"]);
  EXPECT_FALSE(reference.contains("path"));
  EXPECT_EQ(media_->requests(), (std::vector<std::string>{"/bad.mp4", "/v.mp4"}));
  EXPECT_FALSE(fs::exists(store_.root / run.start.id / "download.mp4"));
  auto stored = rep::read_replication_record(store_.root, reference["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["kind"], "reference");

  // The window: hidden, its own profile folder, the two scripts in order, muted, closed after.
  auto ops = views_.operations();
  EXPECT_EQ(ops.front(), "open-window");
  EXPECT_EQ(ops.back(), "close-window");
  EXPECT_NE(std::ranges::find(ops, "mute"), ops.end());
}

// A candidate whose download breaks off with an exception is reported as a failed download,
// not as a failed reading of the login state.
TEST_F(DouyinRunTest, ADownloadThatThrowsIsReportedAsAFailedDownload) {
  config_->download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    throw std::runtime_error("resolver gone");
  };
  answer_result(page_result(kId, Json::array({"https://v3.douyinvod.com/v.mp4"})));
  Json record = finish(run_for("https://www.douyin.com/video/" + kId));
  EXPECT_EQ(record["state"], "failed") << record.dump();
  EXPECT_EQ(record["message"], "视频下载失败：resolver gone");
  EXPECT_TRUE(media_->requests().empty());
}

TEST_F(DouyinRunTest, AShortLinkWaitsForThePageToTeachTheIdThenTakesTheRelayedResult) {
  media_->set("/v.mp4", {.status = 200, .body = clip_, .content_type = "video/mp4"});
  const Json result = page_result(kId, Json::array({"https://v3.douyinvod.com/v.mp4"}));
  // The poll keeps offering a result while the id is unknown: it must not be taken.
  answer_result(result);
  auto run = run_for("https://v.douyin.com/AbCd12/", /*login=*/true);
  auto done = boost::asio::co_spawn(runtime_.task_executor(), finish_douyin_acquisition(run),
                                    boost::asio::use_future);
  ASSERT_TRUE(wait_for_waiting(run));
  auto opened = views_.view(kWindowLabel);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->visible);
  EXPECT_EQ(opened->wanted.data_dir, dir_ / "app-data" / "replication-douyin-browser");
  ASSERT_EQ(opened->wanted.init_scripts.size(), 2u);
  EXPECT_NE(opened->wanted.init_scripts[1].find("const initialId = null;"), std::string::npos);
  EXPECT_EQ(opened->history.back(), "https://v.douyin.com/AbCd12/");
  EXPECT_EQ(opened->window->title, "Quorvelle · 抖音视频获取");
  EXPECT_FALSE(opened->wanted.on_download("https://www.douyin.com/file.bin"));
  auto waiting = *rep::read_replication_record(store_.root, run.start.id);
  EXPECT_EQ(waiting["state"], "waiting");
  EXPECT_EQ(waiting["message"], "正在读取抖音页面，如出现验证请在窗口内完成");

  views_.evaluate = nullptr;
  ASSERT_TRUE(
      views_.offer_navigation(kWindowLabel, "https://www.iesdouyin.com/share/video/" + kId));
  EXPECT_FALSE(views_.offer_navigation(kWindowLabel, bridge(result)));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto record = *rep::read_replication_record(store_.root, run.start.id);
  EXPECT_EQ(record["state"], "ready") << record.dump();
  EXPECT_EQ(record["reference"]["name"], "猫.mp4");
}

TEST_F(DouyinRunTest, OutcomesWithoutAReference) {
  const std::string link = "https://www.douyin.com/video/" + kId;
  {
    // Nothing readable before the deadline.
    config_->background_wait = std::chrono::milliseconds(30);
    Json record = finish(run_for(link));
    EXPECT_EQ(record["state"], "needs_login");
    EXPECT_EQ(record["message"],
              "后台未读取到视频，可打开抖音窗口继续获取；如页面要求，再完成登录或验证");
    EXPECT_FALSE(record.contains("finishedAt"));
    config_->background_wait = std::chrono::milliseconds(45'000);
  }
  {
    // Another work's result is never taken; an image post ends the run.
    Json image = page_result(kId, Json::array());
    image["blocked"] = "image";
    views_.evaluate = [&, image](const std::string& script) -> lib::ScriptValue {
      static int calls = 0;
      if (!script.starts_with("JSON.stringify")) return value("null");
      const Json shown =
          ++calls < 3 ? page_result("7300000000000000000", Json::array({"x"})) : image;
      return value(Json(shown.dump()).dump());
    };
    EXPECT_EQ(finish(run_for(link))["message"], "此链接为图文作品，请选择视频");
  }
  {
    // The window closed while waiting.
    views_.evaluate = nullptr;
    auto run = run_for(link);
    auto done = boost::asio::co_spawn(runtime_.task_executor(), finish_douyin_acquisition(run),
                                      boost::asio::use_future);
    ASSERT_TRUE(wait_for_waiting(run));
    ASSERT_TRUE(views_.close_window(kWindowLabel));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto record = *rep::read_replication_record(store_.root, run.start.id);
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["message"], "获取窗口已关闭，请重试");
  }
  {
    // A window left open refuses the start (and the run's end closes it); a watch that cannot
    // attach ends the run.
    lib::WebWindowRequest left;
    left.view.label = kWindowLabel;
    ASSERT_TRUE(views_.open_window(left));
    EXPECT_EQ(finish(run_for(link))["message"], "无法打开抖音获取窗口，请关闭旧窗口后重试");
    EXPECT_FALSE(views_.has_child(kWindowLabel));
    views_.failing["observe"] = "no";
    EXPECT_EQ(finish(run_for(link))["message"], "无法监听抖音页面");
    views_.failing.clear();
    EXPECT_FALSE(views_.has_child(kWindowLabel));
  }
  {
    // Every candidate failed: the last one's error.
    media_->set("/gone.mp4", {.status = 403, .body = "no"});
    answer_result(page_result(
        kId, Json::array({"https://evil.example/x", "https://v3.douyinvod.com/gone.mp4"})));
    auto run = run_for(link);
    Json record = finish(run);
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["message"], "抖音未允许下载此视频，请登录验证后重试或选择本地视频");
    EXPECT_FALSE(fs::exists(store_.root / run.start.id / "download.mp4"));
  }
  {
    // A share text without a link ends the run with the parser's error.
    Json record = finish(run_for("没有链接"));
    EXPECT_EQ(record["state"], "failed");
    EXPECT_FALSE(record["message"].get<std::string>().empty());
  }
}

TEST_F(DouyinRunTest, TheLaunchersTaskCanBeAbortedAndThenWritesNothing) {
  // Through the slot, as the douyin actions use it.
  test::TestApp app;
  app.views = &views_;
  auto launcher = make_douyin_launcher(app, runtime_, config_);
  auto run = run_for("https://www.douyin.com/video/" + kId);
  auto task = launcher(run.start);
  ASSERT_TRUE(task);
  ASSERT_TRUE(wait_for_waiting(run));
  EXPECT_FALSE((*task)->finished());
  (*task)->abort();
  EXPECT_TRUE((*task)->finished());
  EXPECT_FALSE(views_.has_child(kWindowLabel));
  auto record = *rep::read_replication_record(store_.root, run.start.id);
  EXPECT_EQ(record["state"], "waiting");
}

// The window as the shell builds it, while the cancel may land: before or during the build.
class CancelAround : public test::ScriptedWebViews {
 public:
  std::shared_ptr<std::atomic<bool>> aborted;
  bool during_open = false;
  Result<void> open_window(lib::WebWindowRequest wanted) override {
    if (!during_open) return ScriptedWebViews::open_window(std::move(wanted));
    auto opened = ScriptedWebViews::open_window(std::move(wanted));
    aborted->store(true);
    return opened;
  }
};

TEST_F(DouyinRunTest, ACancelBeforeTheWindowStandsLeavesNoWindowAndWritesNothing) {
  const std::string link = "https://www.douyin.com/video/" + kId;
  for (const bool during_open : {false, true}) {
    SCOPED_TRACE(during_open ? "during the window's build" : "before the run");
    CancelAround views;
    views.data_dir = dir_ / "app-data";
    auto run = run_for(link);
    run.views = &views;
    views.aborted = run.aborted;
    views.during_open = during_open;
    if (!during_open) run.aborted->store(true);
    EXPECT_EQ(finish(run)["state"], "starting");
    EXPECT_FALSE(views.has_child(kWindowLabel));
    // The next start is not refused for a window left behind.
    config_->background_wait = std::chrono::milliseconds(30);
    auto next = run_for(link);
    next.views = &views;
    views.during_open = false;
    EXPECT_EQ(finish(next)["state"], "needs_login");
    config_->background_wait = std::chrono::milliseconds(45'000);
  }
}

}  // namespace
}  // namespace qv::browsing::douyin_acquisition
