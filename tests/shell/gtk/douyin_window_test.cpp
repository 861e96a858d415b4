// The Douyin acquisition end to end on WebKitGTK under Xvfb: a share text with a short link, the
// window (hidden, its own profile) reaching a fake Douyin site through a test-only proxy, the
// short link's redirect teaching the expected id, the page's own detail answer read by the
// observer, the download pinned to a loopback media host and the import as a reference record;
// and the login mode, whose visible window waits for the user's login on that site.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "browsing/douyin_acquisition/acquisition.h"
#include "common/build_paths.h"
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
namespace da = browsing::douyin_acquisition;

const std::string kVideoId = "7301234567890123456";

int port_of(test::ChildOutput& site, const std::string& name) {
  auto line = site.wait_for_line([&](const std::string& l) { return l.starts_with(name + " "); });
  return line ? std::stoi(line->substr(name.size() + 1)) : 0;
}

// Xvfb, the fake site over a fresh certificate and clip, GTK with the window layer, the
// acquisition's config reaching the site through its proxy and a pinned media host, and a
// starting record for a share text.
class DouyinRun : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& site_mode) {
    for (const char* p : {"Xvfb", "python3", "ffmpeg", "openssl"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                "0", "1280x1024x24"});
    auto display = x_->wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_TRUE(display) << x_->output();
    setenv("DISPLAY", (":" + *display).c_str(), 1);

    test::make_self_signed_certificate(
        dir_ / "cert.pem", dir_ / "key.pem",
        {"v.douyin.com", "www.douyin.com", "www.iesdouyin.com", "v3.douyinvod.com"});
    test::make_clip(dir_ / "clip.mp4", {.seconds = 1.0});
    std::vector<std::string> args = {
        std::string(QV_SOURCE_DIR) + "/tests/fakes/douyin/douyin_site.py",
        (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), (dir_ / "clip.mp4").string(),
        kVideoId};
    args.insert(args.end(), site_mode.begin(), site_mode.end());
    site_.emplace("/usr/bin/python3", std::move(args));
    const int proxy = port_of(*site_, "proxy");
    const int media = port_of(*site_, "media");
    ASSERT_TRUE(proxy > 0 && media > 0) << site_->output();

    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    views_ = make_gtk_web_views(
        {.on_main_thread = &test::post_to_gtk,
         .find_parent = [](std::string_view) -> GtkOverlay* { return nullptr; },
         .app_data_dir = [this]() -> Result<fs::path> { return dir_ / "app-data"; }});

    config_ = std::make_shared<da::DouyinAcquisitionConfig>();
    config_->test_proxy = "http://127.0.0.1:" + std::to_string(proxy);
    config_->download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    config_->download.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
    config_->download.connect_port = media;
    config_->download.extra_ca_file = dir_ / "cert.pem";
    fs::create_directories(store_.root);
  }

  // A record as the start action writes it, and the run over it.
  da::AcquisitionRun run_for(const std::string& share, const std::string& source, bool login) {
    id_ = rep::new_replication_record_id();
    const nlohmann::json record = {{"id", id_},
                                   {"kind", "douyin"},
                                   {"projectId", "p"},
                                   {"sourceUrl", source},
                                   {"shareText", share},
                                   {"state", "starting"},
                                   {"createdAt", rep::now_rfc3339(clock_)}};
    EXPECT_TRUE(rep::write_record_atomically(store_, record));
    da::AcquisitionRun run;
    run.views = views_.get();
    run.runtime = &runtime_;
    run.config = config_;
    run.start = rep::AcquisitionStart{store_, id_, record, login};
    return run;
  }

  nlohmann::json stored() {
    auto record = rep::read_replication_record(store_.root, id_);
    EXPECT_TRUE(record);
    return record ? *record : nlohmann::json();
  }

  // The record reached "ready" with the site's clip imported as its reference, and the
  // window and the download are gone.
  void expect_ready(const std::string& share) {
    const nlohmann::json record = stored();
    ASSERT_EQ(record["state"], "ready") << record.dump() << "\n" << site_->output();
    EXPECT_EQ(record["videoId"], kVideoId);
    EXPECT_EQ(record["originalUrl"], "https://www.douyin.com/video/" + kVideoId);
    const auto& reference = record["reference"];
    EXPECT_EQ(reference["name"], "一只猫的短片.mp4");
    EXPECT_EQ(reference["origin"], "douyin");
    EXPECT_EQ(reference["shareText"], share);
    auto ref = rep::read_replication_record(store_.root, reference["id"].get<std::string>());
    ASSERT_TRUE(ref);
    EXPECT_EQ(*rep::hash_file_sha256(dir_ / "clip.mp4"), (*ref)["hash"]);
    EXPECT_FALSE(fs::exists(store_.root / id_ / "download.mp4"));
    EXPECT_FALSE(views_->has_child(da::kWindowLabel));
  }

  void TearDown() override { runtime_.shutdown(); }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::optional<test::ChildOutput> site_;
  std::unique_ptr<lib::WebViews> views_;
  std::shared_ptr<da::DouyinAcquisitionConfig> config_;
  SettableClock clock_{1'700'000'000};
  rep::RecordStore store_{dir_ / "video-replication", std::make_shared<rep::ReplicationShared>(),
                          &clock_, &files::real_file_env()};
  Runtime runtime_{2, 4};
  std::string id_;
};

TEST_F(DouyinRun, AShortLinkIsFollowedReadDownloadedAndImported) {
  start({});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string share = "3.05 复制打开抖音，看看【猫】 https://v.douyin.com/AbCd12/ 07/21";
  const da::AcquisitionRun run = run_for(share, "https://v.douyin.com/AbCd12/", false);

  // GTK runs on this thread (WebKit's main thread); the run on the runtime; a driver thread
  // ends the loop once the run is done.
  std::future<void> done = boost::asio::co_spawn(
      runtime_.task_executor(), da::finish_douyin_acquisition(run), boost::asio::use_future);
  std::thread driver([&] {
    done.wait_for(std::chrono::seconds(240));
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  expect_ready(share);
  // The profile stays with the site's cookie.
  EXPECT_TRUE(fs::exists(dir_ / "app-data" / "replication-douyin-browser" / "cookies.sqlite"));
  // The page's own detail request reached the site, and the media host served the download.
  EXPECT_TRUE(site_->wait_for_line([](const std::string& l) { return l == "detail"; },
                                   std::chrono::seconds(10)))
      << site_->output();
  EXPECT_TRUE(site_->wait_for_line(
      [](const std::string& l) { return l.starts_with("media-cookie"); }, std::chrono::seconds(10)))
      << site_->output();
}

// The login mode: the site answers as to a visitor, so the run waits with its window on screen
// until the user logs in there; the site's cookie then lets the page's own detail answer name
// the work, and the run finishes as a background one does.
TEST_F(DouyinRun, TheVisibleWindowWaitsForTheUsersLoginThenFinishes) {
  start({"login-required"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string link = "https://www.douyin.com/video/" + kVideoId;
  const std::string share = "看看这个 " + link;
  const da::AcquisitionRun run = run_for(share, link, true);

  std::future<void> done = boost::asio::co_spawn(
      runtime_.task_executor(), da::finish_douyin_acquisition(run), boost::asio::use_future);
  bool anonymous = false;
  nlohmann::json waiting;
  bool shown = false;
  std::thread driver([&] {
    anonymous = site_
                    ->wait_for_line([](const std::string& l) { return l == "detail-anonymous"; },
                                    std::chrono::seconds(120))
                    .has_value();
    if (anonymous) {
      // Nothing can end the run before the login: it stays waiting with the window's message.
      for (int i = 0; i < 1200 && stored().value("state", "") != "waiting"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      waiting = stored();
      std::promise<bool> visible;
      test::post_to_gtk([&] {
        bool found = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w != nullptr; w = w->next) {
          auto* window = GTK_WINDOW(w->data);
          const char* title = gtk_window_get_title(window);
          if (title != nullptr && std::string_view(title) == da::kWindowTitle &&
              gtk_widget_get_mapped(GTK_WIDGET(window))) {
            found = true;
          }
        }
        g_list_free(all);
        visible.set_value(found);
      });
      shown = visible.get_future().get();
      // The user logs in through the page's own link; the site sets its cookie and sends the
      // page back.
      EXPECT_TRUE(views_->run_script(da::kWindowLabel, "document.getElementById('login').click()"));
    }
    done.wait_for(std::chrono::seconds(240));
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  ASSERT_TRUE(anonymous) << site_->output();
  EXPECT_EQ(waiting["state"], "waiting") << waiting.dump();
  EXPECT_EQ(waiting["message"], "正在读取抖音页面，如出现验证请在窗口内完成");
  EXPECT_TRUE(shown);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  expect_ready(share);
  for (const char* line : {"login", "detail"}) {
    EXPECT_TRUE(site_->wait_for_line([&](const std::string& l) { return l == line; },
                                     std::chrono::seconds(10)))
        << line << "\n"
        << site_->output();
  }
}

// Xvfb, the plain fixture site and the window layer, for the window's own tests.
class DouyinWindow : public ::testing::Test {
 protected:
  void start() {
    for (const char* p : {"Xvfb", "python3"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                "0", "1024x768x24"});
    auto display = x_->wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_TRUE(display) << x_->output();
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    site_.emplace("/usr/bin/python3", std::vector<std::string>{std::string(QV_SOURCE_DIR) +
                                                               "/tests/shell/gtk/fixture_site.py"});
    port_ = port_of(*site_, "port");
    ASSERT_GT(port_, 0) << site_->output();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    views_ = make_gtk_web_views(
        {.on_main_thread = &test::post_to_gtk,
         .find_parent = [](std::string_view) -> GtkOverlay* { return nullptr; },
         .app_data_dir = [this]() -> Result<fs::path> { return dir_ / "app-data"; }});
  }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::optional<test::ChildOutput> site_;
  int port_ = 0;
  std::unique_ptr<lib::WebViews> views_;
};

// The window's layer on its own against the plain fixture site: a hidden window of its own with
// no command bridge, its network events and a kept body, script values, its cookies, and the
// close notice.
TEST_F(DouyinWindow, AWindowOfItsOwnReportsItsNetworkAndCookies) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto& views = views_;
  const fs::path dir = dir_.path();
  const int port = port_;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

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
  auto seen_so_far = [&] {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : seen) all += l + "\n";
    return all;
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
                 }).empty())
        << seen_so_far();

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

// This program's WebKit network processes: each web context with a profile of its own runs one.
int network_processes() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read from its closing parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() &&
        line.substr(open + 1, close - open - 1).starts_with("WebKitNetwork")) {
      ++count;
    }
  }
  return count;
}

// Every acquisition opens a window with a profile of its own: once the window is closed, its
// context, and with it the network process that served that profile, must go too, or each run
// would leave one more process behind for the program's life.
TEST_F(DouyinWindow, AClosedWindowLetsItsNetworkProcessGo) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto& views = views_;
  const fs::path dir = dir_.path();
  const int port = port_;
  const int before = network_processes();
  int while_open = 0;
  int after = 0;
  std::thread driver([&] {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> loaded;
      std::promise<void> closed;
      bool once = false;
      lib::WebWindowRequest w;
      w.view.label = "w";
      w.view.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      w.view.data_dir = dir / ("profile-" + std::to_string(round));
      w.view.on_navigation = [](const std::string&) { return true; };
      w.view.on_page_load = [&](lib::PageLoad load, const std::string&) {
        if (load == lib::PageLoad::Finished && !std::exchange(once, true)) loaded.set_value();
      };
      w.title = "t";
      w.on_closed = [&] { closed.set_value(); };
      ASSERT_TRUE(views->open_window(w));
      ASSERT_EQ(loaded.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
      while_open = std::max(while_open, network_processes());
      ASSERT_TRUE(views->close_window("w"));
      closed.get_future().wait();
    }
    // The engine ends a network process a moment after its last context goes.
    for (int i = 0; i < 600 && (after = network_processes()) > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread stopper([&] {
    driver.join();
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  stopper.join();
  EXPECT_GT(while_open, before);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qv::shell
