// A picture dropped from the source browser, from the capture command's call to the stored
// asset: a 10 MB camera JPEG read through the real WebKitGTK view (under Xvfb) from a loopback
// site and imported into a fresh library, and the same drop when the drag's analysis already
// read the bytes (no read through the view). GTK runs on the main thread, the benchmarks on a
// driver thread, as WebKit wants its callbacks on the thread it took for main.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "bench/support/photos.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "fakes/image_host/image_host.h"
#include "shell/gtk/gtk_web_views.h"
#include "shell/gtk/post_to_gtk.h"

namespace {

using namespace qv;
namespace ex = core::local_classification::explorer;

// main fills this in and keeps the views alive; the pointer here does not own them. `bytes` is the
// same JPEG the site serves, so both variants import identical content.
struct World {
  lib::WebViews* views = nullptr;
  std::string page;
  std::string image;
  std::shared_ptr<const std::string> bytes;
};
// Set before the driver thread starts and not changed afterwards, so the benchmark reads it
// without a lock.
World* world = nullptr;

// One drop into a library made for it; `reuse`: the drag's analysis holds the bytes already.
void BM_DropToAsset(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  const std::string drag(32, 'b');
  for (auto _ : state) {
    state.PauseTiming();
    // Library, app, runtime and dispatcher are new in each round, so a drop never meets an asset
    // stored by an earlier one. Building them is not timed.
    auto lib = std::make_unique<test::TestLibrary>();
    auto app = std::make_unique<test::TestApp>();
    app->views = world->views;
    app->deps->db = lib->shared();
    app->deps->paths = std::make_shared<core::assets::LibraryPaths>(lib->paths());
    // Declared outside the block so that the sending end stays alive while the command runs.
    std::optional<ex::OnceChannel<ex::FetchedImage>::Sender> sender;
    if (reuse) {
      auto analysis = std::make_shared<ex::ExplorerAnalysis>(ex::ExplorerEnv{});
      auto [tx, rx] = ex::OnceChannel<ex::FetchedImage>::make();
      // The analysis gets the drag id, image URL and page URL that the command's arguments carry
      // below, plus the receiving end of the channel. The bytes are sent right after, before the
      // call, so the command has no fetch to wait for.
      analysis->with([&](std::optional<ex::CurrentExplorerAnalysis>& cur) {
        cur.emplace();
        cur->drag_id = drag;
        cur->image_url = world->image;
        cur->page_url = world->page;
        cur->image = std::move(rx);
      });
      (void)tx.send(world->bytes);
      sender.emplace(std::move(tx));
      app->deps->explorer_analysis = analysis;
    }
    auto runtime = std::make_unique<Runtime>(2, 2);
    auto dispatcher = std::make_unique<lib::Dispatcher>(*runtime, *app);
    if (!commands::register_all_commands(*dispatcher, app->deps)) std::abort();
    // The drag id is passed in both variants, but only the reuse variant has stored an analysis
    // under it.
    nlohmann::json args = {{"imageUrl", world->image},
                           {"pageUrl", world->page},
                           {"projectId", nullptr},
                           {"dragId", drag}};
    state.ResumeTiming();

    auto r = test::call(*dispatcher, "capture_source_browser_image", std::move(args));

    state.PauseTiming();
    if (!r.ok) {
      state.SkipWithError(r.text.c_str());
      // Leaving here skips the explicit teardown; the smart pointers then release the objects in
      // the same order, as the reverse of their construction.
      break;
    }
    // The runtime stops its work first. The dispatcher was built from references to the runtime
    // and the app, so it goes before either, and the library goes last because the app's deps
    // share its database.
    runtime->shutdown();
    dispatcher.reset();
    runtime.reset();
    app.reset();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = static_cast<double>(world->bytes->size()) / 1e6;
}
BENCHMARK(BM_DropToAsset)
    ->ArgName("reused")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark flags out of argv before anything else runs.
  benchmark::Initialize(&argc, argv);
  if (!test::have_program("Xvfb")) {
    fprintf(stderr, "Xvfb is not installed\n");
    // A machine without Xvfb ends with success, so a missing program does not count as a failed
    // run.
    return 0;
  }
  // With -displayfd 1 the server picks a free display number itself and writes it to its standard
  // output once it is ready.
  test::ChildOutput x("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  // Accepts only a non-empty line made of digits: "99" passes, an empty line or a message does
  // not.
  auto n = x.wait_for_line([](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  });
  if (!n) return 1;
  // GTK reads DISPLAY when it opens the display, so this must come before gtk_init_check. The
  // number "99" becomes ":99".
  setenv("DISPLAY", (":" + *n).c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  // About 10 MB of camera-like JPEG.
  auto photo = std::make_shared<const std::string>(bench::encode_photo(5500, 4125, 7, false));
  test::ImageHost site;
  site.serve("page.html", "text/html", "<html><body><img src='photo.jpg'></body></html>");
  site.serve("photo.jpg", "image/jpeg", *photo);
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), gtk_label_new("main page"));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);
  test::ScratchDir dir;
  // Only the label "main" resolves to the overlay, and the child view below names it as its
  // parent. `dir` is captured by reference and is declared earlier, so it outlives the views.
  auto views = shell::make_gtk_web_views(
      {.on_main_thread = &test::post_to_gtk,
       .find_parent = [overlay](std::string_view label) -> GtkOverlay* {
         return label == "main" ? GTK_OVERLAY(overlay) : nullptr;
       },
       .app_data_dir = [&dir]() -> Result<std::filesystem::path> { return dir.path(); }});
  World w{views.get(), origin + "/file/page.html", origin + "/file/photo.jpg", photo};
  world = &w;

  // Written by the driver and read only after join, so it needs no lock.
  int status = 0;
  std::thread driver([&] {
    std::promise<void> loaded;
    bool once = false;
    lib::ChildWebViewRequest r;
    r.label = "source-discovery";
    r.parent = "main";
    r.url = w.page;
    r.data_dir = dir / "source-browser";
    r.on_navigation = [](const std::string&) { return true; };
    r.on_download = [](const std::string&) { return false; };
    r.on_page_load = [&](lib::PageLoad load, const std::string&) {
      // A promise can be set only once and a second set_value throws, so `once` lets just the
      // first finished load through.
      if (load == lib::PageLoad::Finished && !once) {
        once = true;
        loaded.set_value();
      }
    };
    if (!views->create_child(std::move(r), 10, 20, 640, 480)) {
      status = 1;
    } else {
      // Nothing is measured until the page has loaded in the view.
      loaded.get_future().wait();
      benchmark::RunSpecifiedBenchmarks();
    }
    // Posted on failure as well, since gtk_main below would otherwise never return. It goes
    // through the GTK thread because that is where the loop runs.
    test::post_to_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();
  benchmark::Shutdown();
  return status;
}
