// The Douyin acquisition end to end on WebKitGTK under Xvfb: a share text with a short link, the
// window (hidden, its own profile) reaching a fake Douyin site through a test-only proxy, the
// short link's redirect teaching the expected id, the page's own detail answer read by the
// observer, the download pinned to a loopback media host and the import as a reference record.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/douyin_acquisition/acquisition.h"
#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "common/video_clips.h"
#include "core/replication/store.h"
#include "fakes/https_server.h"
#include "shell/gtk/gtk_web_views.h"
#include "shell/gtk/post_to_gtk.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
namespace rep = core::replication;
namespace da = commands::douyin_acquisition;

const std::string kVideoId = "7301234567890123456";

int port_of(test::ChildOutput& site, const std::string& name) {
  auto line = site.wait_for_line([&](const std::string& l) { return l.starts_with(name + " "); });
  return line ? std::stoi(line->substr(name.size() + 1)) : 0;
}

TEST(DouyinWindow, AShortLinkIsFollowedReadDownloadedAndImported) {
  for (const char* p : {"Xvfb", "python3", "ffmpeg", "openssl"}) {
    if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  test::ScratchDir dir;
  test::ChildOutput x("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  auto display = x.wait_for_line([](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  });
  ASSERT_TRUE(display) << x.output();
  setenv("DISPLAY", (":" + *display).c_str(), 1);

  test::make_self_signed_certificate(
      dir / "cert.pem", dir / "key.pem",
      {"v.douyin.com", "www.douyin.com", "www.iesdouyin.com", "v3.douyinvod.com"});
  test::make_clip(dir / "clip.mp4", {.seconds = 1.0});
  test::ChildOutput site(
      "/usr/bin/python3",
      {QV_SOURCE_DIR "/tests/fakes/douyin/douyin_site.py", (dir / "cert.pem").string(),
       (dir / "key.pem").string(), (dir / "clip.mp4").string(), kVideoId});
  const int proxy = port_of(site, "proxy");
  const int media = port_of(site, "media");
  ASSERT_TRUE(proxy > 0 && media > 0) << site.output();

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto views =
      make_gtk_web_views({.on_main_thread = &test::post_to_gtk,
                          .find_parent = [](std::string_view) -> GtkOverlay* { return nullptr; },
                          .app_data_dir = [&]() -> Result<fs::path> { return dir / "app-data"; }});

  auto config = std::make_shared<da::DouyinAcquisitionConfig>();
  config->test_proxy = "http://127.0.0.1:" + std::to_string(proxy);
  config->download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  config->download.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
  config->download.connect_port = media;
  config->download.extra_ca_file = dir / "cert.pem";

  SettableClock clock{1'700'000'000};
  rep::RecordStore store{dir / "video-replication", std::make_shared<rep::ReplicationShared>(),
                         &clock, &files::real_file_env()};
  fs::create_directories(store.root);
  const std::string share = "3.05 复制打开抖音，看看【猫】 https://v.douyin.com/AbCd12/ 07/21";
  const std::string id = rep::new_replication_record_id();
  const nlohmann::json record = {{"id", id},
                                 {"kind", "douyin"},
                                 {"projectId", "p"},
                                 {"sourceUrl", "https://v.douyin.com/AbCd12/"},
                                 {"shareText", share},
                                 {"state", "starting"},
                                 {"createdAt", rep::now_rfc3339(clock)}};
  ASSERT_TRUE(rep::write_record_atomically(store, record));

  Runtime runtime(2, 4);
  da::AcquisitionRun run;
  run.views = views.get();
  run.runtime = &runtime;
  run.config = config;
  run.start = rep::AcquisitionStart{store, id, record, false};

  // GTK runs on this thread (WebKit's main thread); the run on the runtime; a driver thread
  // ends the loop once the run is done.
  std::future<void> done = boost::asio::co_spawn(
      runtime.task_executor(), da::finish_douyin_acquisition(run), boost::asio::use_future);
  std::thread driver([&] {
    done.wait_for(std::chrono::seconds(240));
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto stored = rep::read_replication_record(store.root, id);
  ASSERT_TRUE(stored);
  ASSERT_EQ((*stored)["state"], "ready") << stored->dump() << "\n" << site.output();
  EXPECT_EQ((*stored)["videoId"], kVideoId);
  EXPECT_EQ((*stored)["originalUrl"], "https://www.douyin.com/video/" + kVideoId);
  const auto& reference = (*stored)["reference"];
  EXPECT_EQ(reference["name"], "一只猫的短片.mp4");
  EXPECT_EQ(reference["origin"], "douyin");
  EXPECT_EQ(reference["shareText"], share);
  auto ref = rep::read_replication_record(store.root, reference["id"].get<std::string>());
  ASSERT_TRUE(ref);
  EXPECT_EQ(*rep::hash_file_sha256(dir / "clip.mp4"), (*ref)["hash"]);
  EXPECT_FALSE(fs::exists(store.root / id / "download.mp4"));
  // The window is gone, and its profile stays with the site's cookie.
  EXPECT_FALSE(views->has_child(da::kWindowLabel));
  EXPECT_TRUE(fs::exists(dir / "app-data" / "replication-douyin-browser" / "cookies.sqlite"));
  // The page's own detail request reached the site, and the media host served the download.
  EXPECT_TRUE(site.wait_for_line([](const std::string& l) { return l == "detail"; },
                                 std::chrono::seconds(10)))
      << site.output();
  EXPECT_TRUE(site.wait_for_line([](const std::string& l) { return l.starts_with("media-cookie"); },
                                 std::chrono::seconds(10)))
      << site.output();
  runtime.shutdown();
}

// The window's layer on its own against the plain fixture site: a hidden window of its own with
// no command bridge, its network events and a kept body, script values, its cookies, and the
// close notice.
TEST(DouyinWindow, AWindowOfItsOwnReportsItsNetworkAndCookies) {
  for (const char* p : {"Xvfb", "python3"}) {
    if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  test::ScratchDir dir;
  test::ChildOutput x("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  auto display = x.wait_for_line([](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  });
  ASSERT_TRUE(display) << x.output();
  setenv("DISPLAY", (":" + *display).c_str(), 1);
  test::ChildOutput site("/usr/bin/python3", {QV_SOURCE_DIR "/tests/shell/gtk/fixture_site.py"});
  const int port = port_of(site, "port");
  ASSERT_GT(port, 0) << site.output();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto views =
      make_gtk_web_views({.on_main_thread = &test::post_to_gtk,
                          .find_parent = [](std::string_view) -> GtkOverlay* { return nullptr; },
                          .app_data_dir = [&]() -> Result<fs::path> { return dir / "app-data"; }});

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> seen;
  auto note = [&](std::string line) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(line));
    changed.notify_all();
  };
  auto wait_for = [&](const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mu);
    std::string found;
    changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : seen) {
        if (match(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  };
  auto evaluate = [&](const std::string& script) {
    std::promise<lib::ScriptValue> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(views->evaluate_script(
        "w", script, [&](lib::ScriptValue v) { answer.set_value(std::move(v)); }));
    return got.get();
  };

  std::thread driver([&] {
    lib::WebWindowRequest w;
    w.view.label = "w";
    w.view.url = origin + "/";
    w.view.data_dir = dir / "profile";
    w.view.on_navigation = [](const std::string&) { return true; };
    w.view.on_page_load = [&](lib::PageLoad load, const std::string& url) {
      if (load == lib::PageLoad::Finished) note("finished " + url);
    };
    w.title = "t";
    w.width = 400;
    w.height = 300;
    w.on_closed = [&] { note("closed"); };
    ASSERT_TRUE(views->open_window(w));
    EXPECT_FALSE(views->open_window(w));
    ASSERT_TRUE(views->set_muted("w", true));
    ASSERT_TRUE(
        views->observe_network("w", [&](std::string_view event, const nlohmann::json& params) {
          std::string line = std::string(event) + " " + params.value("requestId", "");
          if (event == "Network.responseReceived")
            line += " " + params["response"].value("url", "");
          note(line);
          return event == "Network.loadingFinished";
        }));
    ASSERT_TRUE(views->navigate("w", origin + "/other"));
    ASSERT_FALSE(wait_for([&](const std::string& l) {
                   return l == "finished " + origin + "/other";
                 }).empty());

    // The picture's request: its response, then its finish; its body was kept.
    const std::string received = wait_for([&](const std::string& l) {
      return l.starts_with("Network.responseReceived") && l.ends_with(origin + "/pic.png");
    });
    ASSERT_FALSE(received.empty());
    const std::string id = received.substr(25, received.find(' ', 25) - 25);
    ASSERT_FALSE(wait_for([&](const std::string& l) {
                   return l == "Network.loadingFinished " + id;
                 }).empty());
    std::promise<lib::ViewResource> body;
    ASSERT_TRUE(views->response_body("w", id, 1 << 20,
                                     [&](lib::ViewResource r) { body.set_value(std::move(r)); }));
    auto picture = body.get_future().get();
    EXPECT_EQ(picture.status, 200);
    EXPECT_TRUE(picture.body.starts_with("\x89PNG")) << picture.body.size();
    EXPECT_FALSE(views->response_body("w", id, 1 << 20, [](lib::ViewResource) {}));

    // Script values come back as JSON; the page has no command bridge.
    EXPECT_EQ(evaluate("document.title").json, "\"Fixture\"");
    EXPECT_EQ(evaluate("JSON.stringify({a: 1})").json, "\"{\\\"a\\\":1}\"");
    EXPECT_EQ(evaluate("typeof window.webkit?.messageHandlers?.qv").json, "\"undefined\"");
    EXPECT_TRUE(evaluate("throw new Error('x')").error);

    // The cookies the site set, as one header.
    EXPECT_EQ(*views->cookie_header("w", origin + "/"), "");
    ASSERT_TRUE(views->navigate("w", origin + "/login"));
    ASSERT_FALSE(wait_for([&](const std::string& l) {
                   return l == "finished " + origin + "/login";
                 }).empty());
    EXPECT_EQ(*views->cookie_header("w", origin + "/"), "session=ok");

    ASSERT_TRUE(views->close_window("w"));
    EXPECT_FALSE(wait_for([](const std::string& l) { return l == "closed"; }).empty());
    EXPECT_FALSE(views->has_child("w"));
    EXPECT_FALSE(views->cookie_header("w", origin + "/"));
  });
  std::thread stopper([&] {
    driver.join();
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  stopper.join();
}

}  // namespace
}  // namespace qv::shell
