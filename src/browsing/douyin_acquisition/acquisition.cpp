/*
 * Fetches the video behind a shared link by opening its page in an embedded web window and waiting
 * for the page to report the video's addresses. A report arrives in one of two ways: as a
 * navigation to a private scheme, passed through a queue that wakes the waiting coroutine, or by
 * polling a variable in the page. Either counts only if it names the expected work. The candidates
 * are then downloaded and imported in turn, and the outcome is written to the acquisition record.
 * A shared abort flag is looked at between the steps, and the window must stay open until the
 * downloads end because they use its cookies.
 */
#include "browsing/douyin_acquisition/acquisition.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browsing/douyin_acquisition/network_relay.h"
#include "core/local_classification/explorer/once_channel.h"
#include "core/replication/records.h"
#include "core/replication/store.h"
#include "lib/app_handle.h"
#include "support/log.h"
#include "support/url_text.h"

// Each pair of symbols marks the start and end of an embedded script; its length is the distance
// between them, and no terminating NUL is relied on.
extern const char qv_douyin_observer_begin[];
extern const char qv_douyin_observer_end[];
extern const char qv_douyin_media_pause_begin[];
extern const char qv_douyin_media_pause_end[];

namespace qv::browsing::douyin_acquisition {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rep = core::replication;
using namespace asio::experimental::awaitable_operators;
using core::local_classification::explorer::OnceChannel;
using nlohmann::json;

namespace {

auto logger() { return log::logger("browsing::douyin_acquisition"); }

constexpr std::size_t kMaxHandedBody = 2'097'152;
constexpr std::size_t kMaxResultText = 80'000;
// An address of exactly this length is already refused, while a polled result of exactly
// kMaxResultText bytes is still accepted.
constexpr std::size_t kMaxBridgeAddress = 80'000;

AppError other(const char* text) { return AppError::other(text); }

// What every step says once the attempt was cancelled.
AppError cancelled() { return other("已取消视频获取"); }

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Only the address is lowered, so `scheme` must be given in lower case. The colon has to follow
// directly: "HTTP:" matches "http", while "https:" does not, having an "s" in that place.
bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// Returns a copy, so the caller can keep using the id across suspensions while the navigation
// callback may take the lock.
std::optional<std::string> expected_of(DouyinCaptureState& state) {
  std::lock_guard lock(state.mu);
  return state.expected_id;
}

// A page result of the expected work, or nothing.
bool is_expected_result(DouyinCaptureState& state, const json& value) {
  // As long as no id is expected, each result is refused, since there is nothing to compare it
  // with.
  if (!value.is_object()) return false;
  auto id = value.find("videoId");
  std::lock_guard lock(state.mu);
  return state.expected_id && id != value.end() && id->is_string() &&
         id->get<std::string>() == *state.expected_id;
}

// One call into the view, answered on the UI thread, awaited at most `limit`; nothing when it
// could not start, timed out or was dropped.
template <class T, class Start>
asio::awaitable<std::optional<T>> view_call(Start start, std::chrono::milliseconds limit) {
  auto [tx, rx] = OnceChannel<T>::make();
  // The sender is shared because the view keeps the callback. The local reference is dropped
  // below, so that the callback alone keeps the channel open and a discarded callback ends the
  // wait before the limit.
  auto sender = std::make_shared<typename OnceChannel<T>::Sender>(std::move(tx));
  auto started = start([sender](T value) { sender->send(std::move(value)); });
  sender.reset();
  if (!started) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first cancels the other; index 1 means the timer won.
  auto first = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return rx.try_take();
}

// Kept out of the coroutines: GCC 12 miscompiles braced JSON literals in coroutine bodies.
json waiting_change(bool login) {
  return {
      {"state", "waiting"},
      {"message", login ? "正在读取抖音页面，如出现验证请在窗口内完成" : "正在后台获取目标视频"}};
}
json downloading_change(const std::string& page, const std::string& id) {
  return {{"state", "downloading"},
          {"message", "正在下载并校验视频"},
          {"originalUrl", page},
          {"videoId", id}};
}
// What the download reads of the page's result, after its check.
struct PageResult {
  std::string name;
  std::string user_agent;
  static constexpr auto json_record =
      ::qv::json::record(rep::lenient_record("PageResult"), rep::lenient("name", &PageResult::name),
                         rep::lenient("userAgent", &PageResult::user_agent));
};

// What the reference video record learns of where it came from.
struct ReferenceOrigin {
  std::string name;
  std::string origin;
  json source_url;
  json share_text;
  std::string original_url;
  std::string video_id;
  static constexpr auto json_record = ::qv::json::record(
      rep::lenient_record("ReferenceOrigin"), rep::lenient("name", &ReferenceOrigin::name),
      rep::lenient("origin", &ReferenceOrigin::origin),
      rep::lenient("sourceUrl", &ReferenceOrigin::source_url),
      rep::lenient("shareText", &ReferenceOrigin::share_text),
      rep::lenient("originalUrl", &ReferenceOrigin::original_url),
      rep::lenient("videoId", &ReferenceOrigin::video_id));
};

json reference_patch(const json& result, const json& acquisition, const std::string& page,
                     const std::string& id) {
  std::string name = rep::read_record<PageResult>(result).name;
  // The first 160 characters (code points), as the page counted them.
  std::size_t chars = 0, cut = 0;
  // The first byte of a UTF-8 sequence tells its length, so the cut never falls inside a complete
  // character. For "ab中" the steps are 1, 1 and 3 bytes: 3 characters, 5 bytes.
  while (cut < name.size() && chars < 160) {
    unsigned char c = static_cast<unsigned char>(name[cut]);
    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A sequence broken off at the end of the name can push `cut` past the last byte; without the
  // minimum, resize would append NUL bytes.
  name.resize(std::min(cut, name.size()));
  auto record = rep::read_record<rep::DouyinRecord>(acquisition);
  return rep::record_document(ReferenceOrigin{.name = name + ".mp4",
                                              .origin = "douyin",
                                              .source_url = std::move(record.source_url),
                                              .share_text = std::move(record.share_text),
                                              .original_url = page,
                                              .video_id = id});
}
json ready_change(json reference, const Clock& clock) {
  return {{"state", "ready"},
          {"message", "参考视频已获取"},
          {"reference", std::move(reference)},
          {"finishedAt", rep::now_rfc3339(clock)}};
}
// Written when the wait ran out without a result, which is not treated as a failure: the user can
// go on in a visible window.
json needs_login_change() {
  return {{"state", "needs_login"},
          {"message", "后台未读取到视频，可打开抖音窗口继续获取；如页面要求，再完成登录或验证"}};
}
json failed_change(const AppError& error) {
  return {{"state", "failed"}, {"message", format_app_error(error)}};
}

// The optional call yields undefined instead of an error when the page has no such function. A
// body {"a":1} becomes window.__qvDouyinInspect?.({"a":1}).
std::string inspect_expression(const json& body) {
  return "window.__qvDouyinInspect?.(" + body.dump() + ")";
}

// One poll pass: the detail bodies handed to the page once more, then the page's result read.
asio::awaitable<std::optional<json>> poll_pass(const AcquisitionRun& run, DetailChannel& details,
                                               DouyinCaptureState& capture) {
  lib::WebViews& views = *run.views;
  const auto limit = run.config->view_call_limit;
  // The window may have been closed between two passes. This pass then yields nothing, and the
  // waiting loop learns of the closing from the relay.
  if (!views.has_child(kWindowLabel)) co_return std::nullopt;
  for (const std::string& id : details.drain()) {
    auto body = co_await view_call<lib::ViewResource>(
        [&](auto done) { return views.response_body(kWindowLabel, id, kMaxHandedBody, done); },
        limit);
    // A body that is missing, too large or not JSON is skipped without ending the pass, as another
    // body or the page itself may still supply the result.
    if (!body || body->error || body->too_large) continue;
    json parsed = json::parse(body->body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) continue;
    // The script is built from the parsed value, not from the response text, so only well-formed
    // JSON ends up inside the expression.
    const std::string expression = inspect_expression(parsed);
    co_await view_call<lib::ScriptValue>(
        [&](auto done) { return views.evaluate_script(kWindowLabel, expression, done); }, limit);
  }
  auto read = co_await view_call<lib::ScriptValue>(
      [&](auto done) {
        return views.evaluate_script(kWindowLabel,
                                     "JSON.stringify(window.__qvDouyinResult || null)", done);
      },
      limit);
  if (!read || !read->json) co_return std::nullopt;
  // The value is encoded twice: the script returns a string made by JSON.stringify, and the view
  // hands that string over as JSON. The first parse yields the string, the second its content. A
  // page without a result gives the text "null", which the object check below rejects.
  json text = json::parse(*read->json, nullptr, false);
  if (!text.is_string() || text.get_ref<const std::string&>().size() > kMaxResultText) {
    co_return std::nullopt;
  }
  json value = json::parse(text.get_ref<const std::string&>(), nullptr, false);
  if (!is_expected_result(capture, value)) co_return std::nullopt;
  co_return value;
}

// The callers' functions capture locals by reference. That holds only because each call is awaited
// before those locals go out of scope.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const AcquisitionRun& run, F f) {
  co_return co_await run_blocking(*run.runtime, std::move(f));
}

// Downloads and imports the candidates in order; the reference's public view or the last error.
asio::awaitable<Result<std::optional<json>>> take_result(const AcquisitionRun& run,
                                                         DouyinCaptureState& capture,
                                                         const json& result) {
  const auto& hosts = run.config->hosts;
  const rep::RecordStore& store = run.start.store;
  const auto expected = expected_of(capture);
  if (!expected) co_return fail(other("无法确认目标作品编号"));
  // The page's data is checked before the record moves to "downloading", so a refused result never
  // shows up as a started download.
  if (auto refused = check_douyin_inspect_result(result, *expected, hosts)) {
    co_return fail(AppError::other(*refused));
  }
  const std::string page = canonical_page_url(*expected, hosts);
  const json change = downloading_change(page, *expected);
  auto moved = co_await blocking(
      run, [&] { return rep::update_replication_record(store, run.start.id, change); });
  QV_CO_TRY(std::move(moved));
  const fs::path folder = QV_CO_TRY(rep::check_replication_record_id(store.root, run.start.id));
  // All candidates share this one path, which is why it is removed after each failed attempt and
  // again after a successful import.
  const fs::path target = folder / "download.mp4";
  const auto acquisition = rep::read_record<rep::DouyinRecord>(run.start.record);
  const std::string project = acquisition.project_id;
  const auto page_result = rep::read_record<PageResult>(result);
  const std::string user_agent = page_result.user_agent;

  douyin::MediaDownloadSeams seams = run.config->download;
  lib::WebViews* views = run.views;
  // Cookies are read from the live window when the downloader asks for them, not collected
  // beforehand. The seam turns exceptions into errors, and a missing answer is reported as a
  // closed window.
  seams.cookies = [views](const std::string& url) -> Result<std::string> {
    Result<std::string> text;
    try {
      text = views->cookie_header(kWindowLabel, url);
    } catch (const std::exception& e) {
      logger()->warn("reading the acquisition window's cookies failed: {}", e.what());
      return fail(other("读取抖音登录状态失败"));
    }
    if (!text) return fail(other("抖音获取窗口已关闭，请重试"));
    return std::move(*text);
  };

  // This message is returned only when the list of candidates is empty; otherwise the error of the
  // last failed candidate replaces it.
  AppError last = other("未取得可用视频");
  for (const json& entry : result.at("urls")) {
    if (run.aborted->load()) co_return fail(cancelled());
    const std::string candidate = entry.is_string() ? entry.get<std::string>() : "";
    // Exceptions are caught inside the function, so a throwing download counts as one failed
    // candidate and the next one gets its turn.
    auto downloaded = co_await blocking(run, [&]() -> Result<void> {
      try {
        return douyin::download_douyin_candidate(candidate, target, page, user_agent, hosts, seams);
      } catch (const std::exception& e) {
        logger()->warn("downloading a candidate video failed: {}", e.what());
        return fail(AppError::other(std::string("视频下载失败：") + e.what()));
      }
    });
    std::error_code ec;
    if (!downloaded) {
      last = downloaded.error();
      fs::remove(target, ec);
      continue;
    }
    // A cancel may have come during the download; looking again here keeps a cancelled attempt
    // from adding a reference video to the project.
    if (run.aborted->load()) co_return fail(cancelled());
    std::optional<Result<json>> imported;
    try {
      // An error result moves on to the next candidate, while an exception ends the whole attempt.
      // The optional is there because the result is assigned inside the try block and used after
      // it.
      imported = co_await blocking(
          run, [&] { return rep::import_reference_video(store, project, target, std::nullopt); });
    } catch (const std::exception&) {
      co_return fail(other("校验下载视频失败"));
    }
    if (!*imported) {
      last = imported->error();
      fs::remove(target, ec);
      continue;
    }
    const auto imported_head = rep::read_record<rep::RecordHead>(**imported);
    const std::string reference_id = imported_head.id;
    const json patch = reference_patch(result, run.start.record, page, *expected);
    // The import made a record of its own, so its origin is written under the new id and not under
    // the acquisition's. A failed write ends the attempt without trying further candidates, as the
    // video is already imported.
    auto patched = co_await blocking(
        run, [&] { return rep::update_replication_record(store, reference_id, patch); });
    json view = rep::mark_interrupted_jobs(*store.shared, QV_CO_TRY(std::move(patched)));
    fs::remove(target, ec);
    co_return std::optional<json>(std::move(view));
  }
  co_return fail(std::move(last));
}

class RunningAcquisition final : public rep::AcquisitionTask {
 public:
  RunningAcquisition(lib::WebViews* views, std::shared_ptr<std::atomic<bool>> aborted)
      : views_(views), aborted_(std::move(aborted)) {}
  // A cancelled task counts as finished at once, even while its coroutine is still winding down.
  bool finished() const override { return finished_->load() || aborted_->load(); }
  void abort() override {
    // The flag is set before the window closes, so that a waiting loop woken by the closing sees a
    // cancel and not a window closed by the user.
    aborted_->store(true);
    if (views_ && views_->has_child(kWindowLabel)) (void)views_->close_window(kWindowLabel);
  }
  std::shared_ptr<std::atomic<bool>> finished_flag() const { return finished_; }

 private:
  lib::WebViews* views_;
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void RelayChannel::send(json value) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    // The waker is copied under the lock but called after it is released. A waker that used this
    // channel would otherwise block on the mutex its own caller holds.
    wake = wake_;
  }
  if (wake) wake();
}

void RelayChannel::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

std::optional<RelayChannel::Item> RelayChannel::take() {
  std::lock_guard lock(mu_);
  // Queued values go out before the closed mark, so a result sent just before the window closed is
  // still delivered. The closed mark is not used up: each later call on an empty queue returns it
  // again.
  if (!values_.empty()) {
    Item item{false, std::move(values_.front())};
    values_.pop_front();
    return item;
  }
  if (closed_) return Item{true, nullptr};
  return std::nullopt;
}

// Setting a waker does not announce values already queued, so the caller has to call take()
// afterwards. Passing null removes the waker.
void RelayChannel::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// Returns whether the window may go on to `url`. An address of the capture scheme only carries
// data, so its navigation is refused even when the result was accepted.
bool relay_douyin_capture(DouyinCaptureState& state, RelayChannel& relay, const std::string& url,
                          const rep::DouyinHosts& hosts) {
  if (url == "about:blank") return true;
  if (has_scheme(url, kCaptureScheme)) {
    if (url.size() >= kMaxBridgeAddress) return false;
    const auto mark = url.find('?');
    if (mark == std::string::npos) return false;
    std::string_view query(url);
    query.remove_prefix(mark + 1);
    // Drops the fragment: of "?payload=abc#z" only "payload=abc" remains. Without a "#" the whole
    // rest is kept.
    query = query.substr(0, query.find('#'));
    auto payload = text::first_form_value(query, "payload");
    if (!payload) return false;
    json value = json::parse(*payload, nullptr, false);
    if (!value.is_discarded() && is_expected_result(state, value)) relay.send(std::move(value));
    return false;
  }
  auto parsed = net::parse_whatwg_url(url);
  if (!parsed || !rep::is_https_default_port(*parsed) || !parsed->host ||
      !rep::host_matches_domain_list(*parsed->host, hosts.page_domains)) {
    return false;
  }
  std::lock_guard lock(state.mu);
  // The first id found stays. A share link without an id gets it from the first permitted address
  // that has one, and a later move to another video does not change what is expected.
  if (!state.expected_id) state.expected_id = rep::extract_douyin_video_id(*parsed, hosts);
  return true;
}

std::string douyin_media_pause_script() {
  return std::string(
      qv_douyin_media_pause_begin,
      static_cast<std::size_t>(qv_douyin_media_pause_end - qv_douyin_media_pause_begin));
}

std::string douyin_observer_script(const std::optional<std::string>& expected_id,
                                   const rep::DouyinHosts& hosts) {
  std::string text(qv_douyin_observer_begin,
                   static_cast<std::size_t>(qv_douyin_observer_end - qv_douyin_observer_begin));
  // Both values are inserted as JSON, so the script sees a quoted string, an array or a bare null.
  // The text is fixed when the window opens: an id learned later reaches the capture state but not
  // this script.
  text = replace_all(std::move(text), "__EXPECTED_ID__",
                     expected_id ? json(*expected_id).dump() : "null");
  return replace_all(std::move(text), "__WEB_HOSTS__", json(hosts.web_hosts).dump());
}

std::string canonical_page_url(const std::string& video_id, const rep::DouyinHosts& hosts) {
  return "https://" + hosts.web_hosts.front() + "/video/" + video_id;
}

// Ends in one of three ways: an error, an empty optional when the wait ran out, or the view of the
// imported reference. After a failure the window may still be open; finish_douyin_acquisition
// closes it unless the run was cancelled.
asio::awaitable<Result<std::optional<json>>> acquire_douyin_video(AcquisitionRun run) {
  const DouyinAcquisitionConfig& config = *run.config;
  const rep::DouyinHosts& hosts = config.hosts;
  const bool login = run.start.login;
  const auto acquisition = rep::read_record<rep::DouyinRecord>(run.start.record);
  const std::string share_text = rep::text_of(acquisition.share_text);
  auto link = QV_CO_TRY(rep::parse_douyin_share_text(share_text, hosts));
  // Shared ownership, because the window's callbacks keep the capture state and the relay and may
  // run after this coroutine has returned.
  auto capture = std::make_shared<DouyinCaptureState>();
  capture->expected_id = rep::extract_douyin_video_id(link, hosts);
  auto relay = std::make_shared<RelayChannel>();
  const std::string observer = douyin_observer_script(capture->expected_id, hosts);

  if (run.views == nullptr) co_return fail(other("无法打开抖音获取窗口，请关闭旧窗口后重试"));
  lib::WebViews& views = *run.views;
  auto data_dir = views.app_data_dir();
  if (!data_dir) co_return fail(other("无法读取浏览器资料目录"));

  lib::WebWindowRequest window;
  window.view.label = kWindowLabel;
  window.view.url = "about:blank";
  window.view.data_dir = *data_dir / kProfileFolder;
  window.view.init_scripts = {douyin_media_pause_script(), observer};
  window.view.on_navigation = [capture, relay, hosts](const std::string& url) {
    return relay_douyin_capture(*capture, *relay, url, hosts);
  };
  // deny_douyin_new_window: nothing of the request is kept.
  window.view.on_new_window = [](const std::string&) {};
  // refuse_webview_download.
  window.view.on_download = [](const std::string&) { return false; };
  window.title = kWindowTitle;
  window.width = 1100;
  window.height = 800;
  // Only a login run shows the window; a background run works with a hidden one and is given its
  // own waiting time below.
  window.visible = login;
  window.on_closed = [relay] { relay->close(); };
  window.test_proxy = config.test_proxy;
  // A cancel that came before the window exists cannot close it: it is looked at here, so that
  // no window is left behind to refuse every later start.
  if (run.aborted->load()) co_return fail(cancelled());
  if (!views.open_window(std::move(window))) {
    co_return fail(other("无法打开抖音获取窗口，请关闭旧窗口后重试"));
  }
  // A cancel that came while the window was opening may have found nothing to close, so the window
  // is closed here.
  if (run.aborted->load()) {
    (void)views.close_window(kWindowLabel);
    co_return fail(cancelled());
  }

  // The listener is attached while the window still shows its blank page, so the first responses
  // of the real page are not missed.
  auto details = std::make_shared<DetailChannel>();
  if (!relay_cdp_network_events(views, kWindowLabel, details, hosts)) {
    co_return fail(other("无法监听抖音页面"));
  }
  if (!views.has_child(kWindowLabel)) co_return fail(other("抖音窗口已关闭"));
  // WebKitGTK reports every resource without enabling anything: no Network.enable step.
  if (!views.navigate(kWindowLabel, link.href())) co_return fail(other("无法打开抖音页面"));
  // Cancelled meanwhile: "waiting" must not replace the cancel's state.
  if (run.aborted->load()) co_return fail(cancelled());
  const json waiting = waiting_change(login);
  auto waited = co_await blocking(
      run, [&] { return rep::update_replication_record(run.start.store, run.start.id, waiting); });
  QV_CO_TRY(std::move(waited));

  // The waiting time starts only now, after the navigation was requested and the record was
  // written.
  const auto deadline =
      std::chrono::steady_clock::now() + (login ? config.interactive_wait : config.background_wait);
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The window's callbacks may run outside this executor, so the waker posts the cancel instead of
  // touching the timer directly. It holds only a weak reference because a copied waker can still
  // run after the coroutine has ended.
  relay->set_waker([executor, weak] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  auto next_poll = std::chrono::steady_clock::now() + config.poll_interval;
  std::optional<json> candidate;
  while (!candidate) {
    if (run.aborted->load()) break;
    // The relay is looked at before the poll and the deadline, so a result that came during a poll
    // is found even if its wake-up met no pending wait, and it still counts when the deadline has
    // just passed.
    if (auto item = relay->take()) {
      if (item->closed) {
        relay->set_waker(nullptr);
        details->close_receiver();
        co_return fail(other("获取窗口已关闭，请重试"));
      }
      candidate = std::move(item->value);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // A poll that is due comes before the deadline check, so when both are due the page is read
    // once more.
    if (now >= next_poll) {
      candidate = co_await poll_pass(run, *details, *capture);
      // Counted from the end of the pass, so slow view calls do not lead to polls back to back.
      next_poll = std::chrono::steady_clock::now() + config.poll_interval;
      continue;
    }
    if (now >= deadline) break;
    // Sleeps until the earlier of the two: with the next poll in 1 second and the deadline in 0.4,
    // it wakes after 0.4.
    timer->expires_at(std::min(next_poll, deadline));
    boost::system::error_code ec;
    // A wake-up through cancel() arrives as an error code. It is not examined, because the loop
    // checks all its conditions again anyway.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  relay->set_waker(nullptr);
  details->close_receiver();
  // Checked before the candidate, so a cancel wins over a result that arrived at the same time.
  if (run.aborted->load()) co_return fail(cancelled());
  if (!candidate) co_return std::optional<json>();
  co_return co_await take_result(run, *capture, *candidate);
}

asio::awaitable<void> finish_douyin_acquisition(AcquisitionRun run) {
  // Starts as a general failure, so an exception in the acquisition still leads to a "failed"
  // state in the record.
  Result<std::optional<json>> outcome = fail(other("视频复刻操作失败"));
  try {
    outcome = co_await acquire_douyin_video(run);
  } catch (const std::exception& e) {
    logger()->warn("douyin acquisition {} ended abnormally: {}", run.start.id, e.what());
  }
  // After a cancel nothing more is written here, so the state set by the cancel is not
  // overwritten.
  if (run.aborted->load()) co_return;
  // Closed only now because the downloads read their cookies from this window.
  if (run.views && run.views->has_child(kWindowLabel)) {
    (void)run.views->close_window(kWindowLabel);
  }
  json change;
  if (!outcome) {
    change = failed_change(outcome.error());
  } else if (!*outcome) {
    change = needs_login_change();
  } else {
    change = ready_change(std::move(**outcome), *run.start.store.clock);
  }
  const rep::RecordStore store = run.start.store;
  const std::string id = run.start.id;
  co_await run_blocking(*run.runtime, [&] {
    // A failed write is only logged, as there is no caller left to report it to. The clean-up
    // below runs in either case.
    if (auto written = rep::update_replication_record(store, id, change); !written) {
      logger()->warn("douyin acquisition {}: outcome not written: {}", id,
                     format_app_error(written.error()));
    }
    // Removes what a step that ended early left behind, such as an import that threw. The id is
    // checked again before a path is built from it.
    if (auto folder = rep::check_replication_record_id(store.root, id)) {
      std::error_code ec;
      fs::remove(*folder / "download.mp4", ec);
    }
  });
}

rep::AcquisitionLauncher make_douyin_launcher(
    lib::AppHandle& app, Runtime& runtime, std::shared_ptr<const DouyinAcquisitionConfig> config) {
  // The application and the runtime are captured by reference and must outlive the launcher; the
  // configuration is shared with each run.
  return [&app, &runtime,
          config](rep::AcquisitionStart start) -> Result<std::shared_ptr<rep::AcquisitionTask>> {
    AcquisitionRun run;
    run.views = app.web_views();
    run.runtime = &runtime;
    run.config = config;
    run.start = std::move(start);
    // The task and the run share one abort flag, so it has to be passed on before the run is moved
    // into the coroutine. The coroutine gets only the finished flag and does not keep the task
    // itself alive.
    auto task = std::make_shared<RunningAcquisition>(run.views, run.aborted);
    auto finished = task->finished_flag();
    runtime.spawn([run = std::move(run), finished]() -> asio::awaitable<void> {
      // Completed however the task ends, so that the slot never stays taken.
      struct Done {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Done() { flag->store(true); }
      } done{finished};
      co_await finish_douyin_acquisition(run);
    });
    return task;
  };
}

}  // namespace qv::browsing::douyin_acquisition
