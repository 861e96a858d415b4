// The WebKitGTK child web view on a real X server against a site on 127.0.0.1: docked in its
// parent's overlay, its own data folder and cookies, document-start scripts whose window.open
// reaches the new-window decision without a user gesture, refused navigations and downloads,
// and reads through the view's own session (a picture readable only after the site's login).
// Then the source browser as the program opens it, with a picture dragged by the X pointer out of
// its page onto a drop target of the window: the drag's notices, the record on the drop and the
// capture of the picture behind the login.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "browsing/source_browser/view_fetch.h"
#include "collect/image_sniff.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/db_queries.h"
#include "common/hand_clock.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "shell/gtk/gtk_web_views.h"
#include "shell/gtk/post_to_gtk.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// What the view's handlers saw, in order, and a bounded wait for a line of it.
class Seen {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  // The first line that begins with `prefix`, waiting up to 60 s for it.
  std::optional<std::string> wait_prefix(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) found = l;
      }
      return found.has_value();
    });
    return found;
  }
  size_t count(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  // Whether `line` has been seen `n` times within `bound`.
  bool wait_count(const std::string& line, size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, bound, [&] { return size_t(std::count(lines_.begin(), lines_.end(), line)) >= n; });
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class GtkWebViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "python3"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    // One X server for the whole program: GTK keeps the display it opened first.
    if (!x_) {
      x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                  "0", "1024x768x24"});
      auto n = x_->wait_for_line([](const std::string& line) {
        return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
      });
      ASSERT_TRUE(n) << x_->output();
      setenv("DISPLAY", (":" + *n).c_str(), 1);
    }
    site_.emplace("/usr/bin/python3", std::vector<std::string>{std::string(QV_SOURCE_DIR) +
                                                               "/tests/shell/gtk/fixture_site.py"});
    auto port = site_->wait_for_line([](const std::string& l) { return l.starts_with("port "); });
    ASSERT_TRUE(port) << site_->output();
    origin_ = "http://127.0.0.1:" + port->substr(5);

    // WebKit takes the thread that first runs it for its main thread and checks that its
    // process callbacks arrive there: GTK runs here, on the test's own thread, and the steps
    // run on a driver thread (run_steps).
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), gtk_label_new("main page"));
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
    views_ =
        make_gtk_web_views({.on_main_thread = &test::post_to_gtk,
                            .find_parent = [this](std::string_view label) -> GtkOverlay* {
                              return label == "main" ? GTK_OVERLAY(overlay_) : nullptr;
                            },
                            .app_data_dir = [this]() -> Result<fs::path> { return dir_.path(); }});
  }

  // Runs the steps on a driver thread while GTK's loop runs here; a failed ASSERT ends the
  // steps early and still stops the loop.
  void run_steps(const std::function<void()>& steps) {
    std::thread driver([&] {
      steps();
      test::post_to_gtk([] { gtk_main_quit(); });
    });
    gtk_main();
    driver.join();
  }

  lib::ChildWebViewRequest request(std::vector<std::string> scripts) {
    lib::ChildWebViewRequest r;
    r.label = "source-discovery";
    r.parent = "main";
    r.url = origin_ + "/";
    r.data_dir = dir_ / "source-browser";
    r.init_scripts = std::move(scripts);
    r.on_navigation = [this](const std::string& url) {
      seen_.add("navigate " + url);
      return url.starts_with("http");
    };
    r.on_new_window = [this](const std::string& url) { seen_.add("new-window " + url); };
    r.on_download = [this](const std::string& url) {
      seen_.add("download " + url);
      return false;
    };
    r.on_page_load = [this](lib::PageLoad load, const std::string& url) {
      seen_.add((load == lib::PageLoad::Started ? "started " : "finished ") + url);
    };
    r.on_title = [this](const std::string& title) { seen_.add("title " + title); };
    return r;
  }

  Result<std::string> fetch_image(
      const std::string& url,
      std::shared_ptr<core::local_classification::LoopPause> clock = nullptr) {
    boost::asio::io_context io;
    auto work = boost::asio::co_spawn(io,
                                      browsing::source_browser::fetch_image_via_devtools(
                                          *views_, "source-discovery", url, std::move(clock)),
                                      boost::asio::use_future);
    io.run();
    return work.get();
  }

  // Out of the way of the next test's pointer, on the display the program keeps.
  void TearDown() override {
    if (window_) gtk_widget_hide(window_);
  }

  static inline std::optional<test::ChildOutput> x_;
  test::ScratchDir dir_;
  std::optional<test::ChildOutput> site_;
  std::string origin_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::unique_ptr<lib::WebViews> views_;
  Seen seen_;
};

TEST_F(GtkWebViewsTest, LoadsDocksRefusesAndReadsThroughItsOwnSession) {
  run_steps([&] {
    // A document-start script of the top frame: its window.open has no user gesture.
    const std::string notice = "quorvelle-explorer://token/start?data=x";
    ASSERT_TRUE(
        views_
            ->create_child(request({"window.open('" + notice + "', '_blank');"}), 10, 20, 640, 480)
            .has_value());
    EXPECT_TRUE(views_->has_child("source-discovery"));
    EXPECT_FALSE(views_->has_window("screenshot"));
    ASSERT_TRUE(seen_.wait_for("finished " + origin_ + "/")) << seen_.all();
    EXPECT_TRUE(seen_.wait_for("title Fixture")) << seen_.all();
    EXPECT_TRUE(seen_.has("new-window " + notice)) << seen_.all();
    EXPECT_TRUE(seen_.has("started " + origin_ + "/")) << seen_.all();
    EXPECT_EQ(*views_->current_url("source-discovery"), origin_ + "/");
    EXPECT_FALSE(views_->create_child(request({}), 0, 0, 300, 200).has_value());

    // Placed in its parent's overlay at the asked rectangle.
    ASSERT_TRUE(views_->set_position("source-discovery", 30, 40).has_value());
    ASSERT_TRUE(views_->set_size("source-discovery", 320, 240).has_value());
    std::promise<std::vector<int>> placed;
    test::post_to_gtk([&] {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(overlay_));
      GtkWidget* view = GTK_WIDGET(g_list_last(kids)->data);
      g_list_free(kids);
      int w = 0, h = 0;
      gtk_widget_get_size_request(view, &w, &h);
      placed.set_value({gtk_widget_get_margin_start(view), gtk_widget_get_margin_top(view), w, h});
    });
    EXPECT_EQ(placed.get_future().get(), (std::vector<int>{30, 40, 320, 240}));

    // New windows are only reported; another scheme never loads.
    ASSERT_TRUE(
        views_->run_script("source-discovery", "window.open('" + origin_ + "/other')").has_value());
    EXPECT_TRUE(seen_.wait_for("new-window " + origin_ + "/other")) << seen_.all();
    ASSERT_TRUE(views_->navigate("source-discovery", "about:blank").has_value());
    EXPECT_TRUE(seen_.wait_for("navigate about:blank")) << seen_.all();

    // A download the page starts is put to the handler, which refuses it.
    ASSERT_TRUE(views_->navigate("source-discovery", origin_ + "/file.bin").has_value());
    EXPECT_TRUE(seen_.wait_for("download " + origin_ + "/file.bin")) << seen_.all();

    // The picture behind the login: refused, then read with the cookie the login page set.
    auto refused = fetch_image(origin_ + "/private.png");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(format_app_error(refused.error()),
              "网站未允许读取图片（HTTP 403），请确认已登录或刷新网页");
    ASSERT_TRUE(views_->navigate("source-discovery", origin_ + "/login").has_value());
    ASSERT_TRUE(seen_.wait_for("finished " + origin_ + "/login")) << seen_.all();
    auto picture = fetch_image(origin_ + "/private.png");
    ASSERT_TRUE(picture.has_value()) << format_app_error(picture.error());
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(picture->data()), picture->size());
    EXPECT_EQ(collect::sniff_image_format(bytes), collect::SniffedFormat::Png);
    // The capture is the view's own read, not a page download.
    EXPECT_FALSE(seen_.has("download " + origin_ + "/private.png")) << seen_.all();
    EXPECT_TRUE(fs::exists(dir_ / "source-browser" / "cookies.sqlite"));

    // A read whose body never ends is given up at the 45 s bound.
    auto clock = std::make_shared<test::HandClock>();
    auto stalled = std::async(std::launch::async,
                              [&] { return fetch_image(origin_ + "/stalled.png", clock); });
    ASSERT_TRUE(clock->run_out(std::chrono::seconds(45)));
    auto given_up = stalled.get();
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(format_app_error(given_up.error()), "浏览器读取图片超时，请重试");

    // Reading stops once more than the limit arrived.
    std::promise<lib::ViewResource> capped;
    ASSERT_TRUE(views_
                    ->fetch_resource("source-discovery", origin_ + "/pic.png", 16,
                                     [&](lib::ViewResource r) { capped.set_value(std::move(r)); })
                    .has_value());
    auto small = capped.get_future().get();
    EXPECT_TRUE(small.too_large);
    EXPECT_TRUE(small.body.empty());
  });
}

// Waits (up to 60 s) until the app has sent an event that `match` accepts; that event.
std::optional<test::TestApp::Event> wait_event(
    test::TestApp& app, const std::function<bool(const test::TestApp::Event&)>& match) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : app.events()) {
      if (match(e)) return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST_F(GtkWebViewsTest, APictureDraggedOutOfTheSourceBrowserIsDroppedAndCaptured) {
  for (const char* p : {"xdotool"}) {
    if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  // The main window's drop target, as the main page keeps it: the record's own type, else text
  // behind the record's prefix.
  GtkWidget* target = gtk_event_box_new();
  gtk_widget_set_size_request(target, 180, 180);
  gtk_widget_set_halign(target, GTK_ALIGN_END);
  gtk_widget_set_valign(target, GTK_ALIGN_START);
  gtk_widget_set_margin_end(target, 10);
  gtk_widget_set_margin_top(target, 10);
  gtk_container_add(GTK_CONTAINER(target), gtk_label_new("drop here"));
  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>("application/x-quorvelle-explorer"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
      {const_cast<gchar*>("UTF8_STRING"), 0, 1},
      {const_cast<gchar*>("text/plain"), 0, 1},
  };
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, kTargets, G_N_ELEMENTS(kTargets),
                    GDK_ACTION_COPY);
  g_signal_connect(target, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                  guint info, guint, gpointer seen) {
                     std::string text;
                     if (info == 0) {
                       const guchar* raw = gtk_selection_data_get_data(data);
                       const gint n = gtk_selection_data_get_length(data);
                       if (raw && n > 0) text.assign(reinterpret_cast<const char*>(raw), n);
                     } else if (guchar* t = gtk_selection_data_get_text(data)) {
                       const std::string plain = reinterpret_cast<const char*>(t);
                       g_free(t);
                       if (plain.starts_with("quorvelle-explorer:")) text = plain.substr(19);
                     }
                     static_cast<Seen*>(seen)->add("drop " + text);
                   }),
                   &seen_);
  g_signal_connect(target, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer seen) {
                     static_cast<Seen*>(seen)->add("target motion");
                     return FALSE;
                   }),
                   &seen_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), target);
  gtk_widget_show_all(target);
  gtk_window_move(GTK_WINDOW(window_), 0, 0);

  test::TestLibrary lib;
  test::TestApp app;
  app.views = views_.get();
  app.deps->db = lib.shared();
  app.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib.paths());
  Runtime runtime(2, 2);
  lib::Dispatcher dispatcher(runtime, app);
  ASSERT_TRUE(commands::register_all_commands(dispatcher, app.deps).has_value());
  auto loaded = [&](const std::string& url) {
    return wait_event(app, [&](const test::TestApp::Event& e) {
      return e.name == "source-browser://status" && e.payload["url"] == url &&
             e.payload["loading"] == false;
    });
  };
  // Where a point of a widget lies on the screen.
  auto on_screen = [&](std::function<GtkWidget*()> widget, int x, int y) {
    std::promise<std::pair<int, int>> at;
    test::post_to_gtk([&] {
      GtkWidget* w = widget();
      int wx = 0, wy = 0, ox = 0, oy = 0;
      gtk_widget_translate_coordinates(w, window_, x, y, &wx, &wy);
      gdk_window_get_origin(gtk_widget_get_window(window_), &ox, &oy);
      at.set_value({ox + wx, oy + wy});
    });
    return at.get_future().get();
  };

  run_steps([&] {
    const nlohmann::json bounds = {{"x", 10}, {"y", 20}, {"width", 640}, {"height", 480}};
    auto opened = test::call(dispatcher, "open_source_browser",
                             nlohmann::json{{"url", origin_ + "/drag"}, {"bounds", bounds}});
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(loaded(origin_ + "/drag"));

    // The picture's middle, dragged onto the drop target. Each step waits for what the one
    // before it set off: the page decides on a drag in its own process, and a button let go
    // before the view took the pointer for the drag, or over a target that has not yet
    // answered, drops nothing.
    auto view = [&] {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(overlay_));
      GtkWidget* last = GTK_WIDGET(g_list_last(kids)->data);
      g_list_free(kids);
      return last;
    };
    std::promise<void> hooked;
    test::post_to_gtk([&] {
      g_signal_connect(view(), "drag-begin",
                       G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer seen) {
                         static_cast<Seen*>(seen)->add("drag begin");
                       }),
                       &seen_);
      hooked.set_value();
    });
    hooked.get_future().wait();
    const auto [sx, sy] = on_screen(view, 120, 95);
    const auto [tx, ty] = on_screen([&] { return target; }, 90, 90);
    auto xdotool = [](const std::vector<std::pair<int, int>>& points, const char* then) {
      std::vector<std::string> args;
      for (const auto& [x, y] : points) {
        for (std::string a : {std::string("mousemove"), std::to_string(x), std::to_string(y)})
          args.push_back(a);
      }
      if (*then) args.insert(args.end(), {then, "1"});
      test::run_program("xdotool", args);
    };
    // Pressed, then moved well past the page's drag threshold with the button held.
    xdotool({{sx, sy}}, "mousedown");
    std::vector<std::pair<int, int>> away;
    for (int d = 2; d <= 16; d += 2) away.push_back({sx + d, sy + d});
    xdotool(away, "");
    ASSERT_TRUE(seen_.wait_for("drag begin")) << seen_.all();
    std::vector<std::pair<int, int>> across;
    for (int i = 1; i <= 8; ++i)
      across.push_back({sx + 16 + (tx - sx - 16) * i / 8, sy + 16 + (ty - sy - 16) * i / 8});
    xdotool(across, "");
    // The drag sends the target its next position only once the last one was answered: a
    // second motion there means the drag knows the target takes the picture. A position that
    // came before the drag took the pointer is never sent, so the pointer moves on meanwhile.
    for (int nudge = 0; seen_.count("target motion") < 2; ++nudge) {
      ASSERT_LT(nudge, 30) << seen_.all();
      const size_t before = seen_.count("target motion");
      xdotool({{tx + 3 + nudge % 2, ty + 3}}, "");
      seen_.wait_count("target motion", before + 1, std::chrono::seconds(2));
    }
    xdotool({}, "mouseup");

    auto dropped = seen_.wait_prefix("drop ");
    ASSERT_TRUE(dropped) << seen_.all();
    const auto record = nlohmann::json::parse(dropped->substr(5));
    EXPECT_EQ(record["version"], 1) << record;
    EXPECT_EQ(record["imageUrl"], origin_ + "/private.png") << record;
    EXPECT_EQ(record["pageUrl"], origin_ + "/drag") << record;
    const std::string drag = record.value("dragId", "");
    ASSERT_EQ(drag.size(), 32u) << record;

    // The bridge told the main window of the drag's start and end.
    for (const char* phase : {"start", "end"}) {
      auto told = wait_event(app, [&](const test::TestApp::Event& e) {
        return e.name == "source-browser://drag" && e.window == "main" &&
               e.payload.dump().find(phase) != std::string::npos &&
               e.payload.dump().find(drag) != std::string::npos;
      });
      EXPECT_TRUE(told) << phase;
    }

    // Captured through the view: refused before the login, read with its cookie after it.
    const nlohmann::json capture = {{"imageUrl", record["imageUrl"]},
                                    {"pageUrl", record["pageUrl"]},
                                    {"projectId", nullptr},
                                    {"dragId", drag}};
    auto refused = test::call(dispatcher, "capture_source_browser_image", capture);
    ASSERT_FALSE(refused.ok) << refused.text;
    EXPECT_EQ(refused.value(), "网站未允许读取图片（HTTP 403），请确认已登录或刷新网页");
    auto login = test::call(dispatcher, "navigate_source_browser",
                            nlohmann::json{{"url", origin_ + "/login"}});
    ASSERT_TRUE(login.ok) << login.text;
    ASSERT_TRUE(loaded(origin_ + "/login"));
    auto captured = test::call(dispatcher, "capture_source_browser_image", capture);
    ASSERT_TRUE(captured.ok) << captured.text;
    const std::string id = captured.value().at("id").get<std::string>();
    EXPECT_EQ(lib.text("SELECT source || ' ' || source_url FROM assets WHERE id = '" + id + "'"),
              "extension " + origin_ + "/drag");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  });
  runtime.shutdown();
}

}  // namespace
}  // namespace qv::shell
