// The Douyin acquisition: a window of its own ("replication-douyin") with a web view on the
// platform's page, which loads as a user's browser would while two injected scripts keep media
// silent and read the target work's playback metadata from the page's own answers. The result
// is judged, one of its addresses downloaded under the media address rules and imported as a
// reference record; the acquisition record ends "ready", "needs_login" or "failed".
//
// The view's context has none of the program's schemes, no command bridge and no events, so no
// page it shows reaches a command. Its profile folder is kept between runs, so a login made in
// the visible window serves the later background runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browsing/douyin_acquisition/result_check.h"
#include "core/replication/douyin_links.h"
#include "core/replication/douyin_records.h"
#include "douyin/media_download.h"
#include "lib/web_views.h"
#include "support/runtime.h"

namespace qv::lib {
class AppHandle;
}

namespace qv::browsing::douyin_acquisition {

inline constexpr char kWindowLabel[] = "replication-douyin";
inline constexpr char kWindowTitle[] = "Quorvelle · 抖音视频获取";
inline constexpr char kProfileFolder[] = "replication-douyin-browser";
inline constexpr char kCaptureScheme[] = "qv-replication-capture";

struct DouyinAcquisitionConfig {
  core::replication::DouyinHosts hosts = core::replication::builtin_douyin_hosts();
  // The download's seams (the cookies are the window's, set per run).
  douyin::MediaDownloadSeams download;
  std::chrono::milliseconds background_wait{45'000};
  std::chrono::milliseconds interactive_wait{600'000};
  std::chrono::milliseconds poll_interval{750};
  // The limit of each call into the view (a body, a script).
  std::chrono::milliseconds view_call_limit{45'000};
  // Tests only: the window's requests go through this proxy (see lib::WebWindowRequest).
  std::string test_proxy;
};

// The expected video id, shared by the run and the navigation handler; once known it stays.
struct DouyinCaptureState {
  std::mutex mu;
  std::optional<std::string> expected_id;
};

// Page results relayed by the navigation handler, and the window-closed marker. Any thread.
class RelayChannel {
 public:
  struct Item {
    bool closed = false;
    nlohmann::json value;
  };
  void send(nlohmann::json value);
  void close();
  std::optional<Item> take();
  // Runs (on any thread) after each send or close, until replaced.
  void set_waker(std::function<void()> wake);

 private:
  std::mutex mu_;
  std::deque<nlohmann::json> values_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// The navigation handler: "about:blank" and https pages on the page domains (port 443, no
// credentials) pass, the latter teaching the expected id when still unknown; a capture-bridge
// address is refused after relaying its payload when it is the expected work's; the rest is
// refused.
bool relay_douyin_capture(DouyinCaptureState& state, RelayChannel& relay, const std::string& url,
                          const core::replication::DouyinHosts& hosts);

// The two page scripts as the window runs them.
std::string douyin_media_pause_script();
std::string douyin_observer_script(const std::optional<std::string>& expected_id,
                                   const core::replication::DouyinHosts& hosts);

// "https://" + the first web host + "/video/" + id.
std::string canonical_page_url(const std::string& video_id,
                               const core::replication::DouyinHosts& hosts);

// What one run works with.
struct AcquisitionRun {
  lib::WebViews* views = nullptr;  // none: the window cannot be built
  Runtime* runtime = nullptr;
  std::shared_ptr<const DouyinAcquisitionConfig> config;
  core::replication::AcquisitionStart start;
  // Set by the cancel action: the run stops where it can and writes nothing more.
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
};

// The public view of the imported reference, nothing (no result in time), or the failure.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> acquire_douyin_video(
    AcquisitionRun run);

// The whole task: the run, then the window closed, the outcome written and `download.mp4`
// removed (each failure ignored). An aborted run writes nothing more.
boost::asio::awaitable<void> finish_douyin_acquisition(AcquisitionRun run);

// The launcher that setup gives the acquisition slot: each start spawns one task on `runtime`
// with the windows of `app` (both outlive the launcher).
core::replication::AcquisitionLauncher make_douyin_launcher(
    lib::AppHandle& app, Runtime& runtime, std::shared_ptr<const DouyinAcquisitionConfig> config);

}  // namespace qv::browsing::douyin_acquisition
