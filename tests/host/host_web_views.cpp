/*
 * Keeps web views and windows as records in memory, with no engine behind them, so that code
 * driving web views can run and be examined without a screen. Commands alter a record through
 * change(), which also logs the operation, and page moves pass through go(), which asks the
 * navigation handler and then reports the load. act() plays the page's side, such as a title, a
 * clicked link or a finished request, while state() and windows() tell what came of it. One mutex
 * guards the shared records; it is released before a view's handlers are called, because they may
 * call back into the views.
 */
#include "host_web_views.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace qv::testhost {

namespace {

namespace fs = std::filesystem;

AppError shell_error(std::string text) { return AppError::other(std::move(text)); }

// As ECMAScript's encodeURIComponent, which the page's drag bridge uses.
std::string encode_component(std::string_view text) {
  // Punctuation that stays as it is, besides letters and digits.
  static constexpr std::string_view kKeep = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a negative char would be invalid for isalnum and would give a wrong index
  // into kHex. Text is encoded byte by byte, so a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: a space is 0x20, giving 2 and 0, so "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Locking rule: the public methods take mu_ themselves and the mutex is not recursive, so no
// method here may call another one while holding it. A View's handlers and its window flag are set
// before the view enters the map and stay as they are, which is why they are read without the
// lock.
class HostWebViewsImpl final : public HostWebViews {
 public:
  explicit HostWebViewsImpl(std::function<Result<fs::path>()> app_data_dir)
      : app_data_dir_(std::move(app_data_dir)) {}

  ~HostWebViewsImpl() override {
    // The threads are moved out under the lock but joined after it is released, when this vector
    // goes out of scope. A read still running may call back into the views; joining it with the
    // lock held would block both sides for good. The join also ends before the members are
    // destroyed.
    std::vector<std::jthread> reads;
    {
      std::lock_guard lock(mu_);
      reads.swap(reads_);
    }
  }

  // Only the main window counts here; windows made by open_window are found through has_child, as
  // they share the map with child views.
  bool has_window(std::string_view label) override { return label == "main"; }

  bool has_child(std::string_view label) override {
    std::lock_guard lock(mu_);
    return views_.contains(std::string(label));
  }

  Result<void> create_child(lib::ChildWebViewRequest wanted, double x, double y, double width,
                            double height) override {
    if (wanted.parent != "main") return fail(shell_error("no window labelled " + wanted.parent));
    std::error_code ec;
    // A folder that already exists is no error. This runs before the label is checked, so the
    // folder may be made even when the view is then refused.
    fs::create_directories(wanted.data_dir, ec);
    if (ec) {
      return fail(shell_error("cannot create " + wanted.data_dir.string() + ": " + ec.message()));
    }
    // Copied first, because the request is moved into the view below and its strings are needed
    // afterwards for go().
    const std::string label = wanted.label;
    const std::string first = wanted.url;
    {
      std::lock_guard lock(mu_);
      if (views_.contains(label))
        return fail(shell_error("a web view labelled " + label + " exists"));
      auto made = std::make_shared<View>();
      views_[label] = made;
      View& v = *made;
      v.wanted = std::move(wanted);
      v.x = x, v.y = y, v.width = width, v.height = height;
      v.visible = true;
      v.ops.emplace_back("create");
    }
    // Outside the block above, since go() takes the lock itself and then runs the view's handlers.
    go(label, first);
    return {};
  }

  Result<void> set_position(std::string_view label, double x, double y) override {
    return change(label, "position", [&](View& v) { v.x = x, v.y = y; });
  }
  Result<void> set_size(std::string_view label, double width, double height) override {
    return change(label, "size", [&](View& v) { v.width = width, v.height = height; });
  }
  Result<void> show(std::string_view label) override {
    return change(label, "show", [](View& v) { v.visible = true; });
  }
  Result<void> hide(std::string_view label) override {
    return change(label, "hide", [](View& v) { v.visible = false; });
  }
  Result<void> focus(std::string_view label) override {
    // Focus has no state here; the entry in the operation log is the only trace.
    return change(label, "focus", [](View&) {});
  }

  // Only the scripts the commands run are understood: history steps and the dim overlay.
  Result<void> run_script(std::string_view label, std::string_view script) override {
    // Minus one for back, plus one for forward, and zero for any other script, which then moves
    // nothing.
    int step = script == "history.back()" ? -1 : script == "history.forward()" ? 1 : 0;
    // Filled only when the step stays inside the history. Otherwise it stays empty, and the call
    // succeeds with the operation logged but no page change.
    std::string to;
    QV_TRY(change(label,
                  step < 0   ? "back"
                  : step > 0 ? "forward"
                             : "script",
                  [&](View& v) {
                    if (script.find("const dimmed = true") != std::string_view::npos)
                      v.dimmed = true;
                    if (script.find("const dimmed = false") != std::string_view::npos)
                      v.dimmed = false;
                    // change() has already logged this call as "script", so the last entry is the
                    // one to rename.
                    if (script.find("quorvelle-onboarding-shade") != std::string_view::npos)
                      v.ops.back() = "dim";
                    // Signed on purpose: going back from entry 0 must give -1 and fail the test
                    // below, where an unsigned index would wrap round to a huge value.
                    const auto at = static_cast<std::ptrdiff_t>(v.at) + step;
                    if (step != 0 && at >= 0 &&
                        at < static_cast<std::ptrdiff_t>(v.history.size())) {
                      v.at = static_cast<std::size_t>(at);
                      to = v.history[v.at];
                    }
                  }));
    // Passing false leaves the history list alone, so the entries ahead survive and a later
    // forward step can reach them.
    if (!to.empty()) go(std::string(label), to, false);
    return {};
  }

  Result<void> navigate(std::string_view label, std::string_view url) override {
    // Logs the operation and ends here with an error when the label is unknown, before anything is
    // loaded.
    QV_TRY(change(label, "navigate", [](View&) {}));
    go(std::string(label), std::string(url));
    nlohmann::json acts;
    {
      std::lock_guard lock(mu_);
      if (auto it = next_load_.find(std::string(label)); it != next_load_.end()) {
        // Taken out of the map before they run, so that they run for one navigation only. Without
        // scripted acts the value stays null, and the loop below does nothing.
        acts = std::move(it->second);
        next_load_.erase(it);
      }
    }
    // What the loaded page was scripted to do (an act that does not apply is dropped).
    for (const auto& what : acts) (void)act(label, what);
    return {};
  }

  Result<void> reload(std::string_view label) override {
    QV_TRY(change(label, "reload", [](View&) {}));
    // change() has let go of the lock by now, which current_url needs for itself. The address is
    // the page shown at present, loaded again without a new history entry.
    auto url = QV_TRY(current_url(label));
    go(std::string(label), url, false);
    return {};
  }

  // For a label with no view the answer is exists=false, plus the last state if a window of that
  // label was closed before. The opened counter grows in open_window alone, so it stays 0 for a
  // child view.
  nlohmann::json state(std::string_view label) override {
    std::lock_guard lock(mu_);
    const auto counted = opened_.find(std::string(label));
    const int opened = counted == opened_.end() ? 0 : counted->second;
    auto it = views_.find(std::string(label));
    if (it == views_.end()) {
      nlohmann::json out = {{"exists", false}, {"opened", opened}};
      if (auto last = last_closed_.find(std::string(label)); last != last_closed_.end()) {
        out["last"] = last->second;
      }
      return out;
    }
    nlohmann::json out = describe(*it->second);
    out["opened"] = opened;
    return out;
  }

  // Lists only what open_window made, in the order of the labels, as the map is sorted.
  nlohmann::ordered_json windows() override {
    std::lock_guard lock(mu_);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [label, v] : views_) {
      if (!v->window) continue;
      out.push_back({{"label", label},
                     {"page", v->url},
                     {"title", v->title},
                     {"x", v->x},
                     {"y", v->y},
                     {"width", v->width},
                     {"height", v->height},
                     {"visible", v->visible},
                     {"keepAbove", false}});
    }
    return out;
  }

  // Plays one event of the page. The value must hold one action; a wrong value type ends in the
  // same "unknown action" error as an unknown name. The actions tested after the window check are
  // for windows only.
  Result<void> act(std::string_view label, const nlohmann::json& what) override {
    if (!what.is_object() || what.empty()) return fail(shell_error("one action expected"));
    // Handled before the label is looked up, so acts can be laid down for a view that does not
    // exist yet. A second list for the same label replaces the first.
    if (what.size() == 1 && what.contains("onNextLoad")) {
      if (!what["onNextLoad"].is_array()) return fail(shell_error("a list of actions expected"));
      std::lock_guard lock(mu_);
      next_load_[std::string(label)] = what["onNextLoad"];
      return {};
    }
    // A shared pointer of its own keeps the record alive after the lock is released, even when a
    // handler closes the window meanwhile.
    std::shared_ptr<View> view;
    std::string token;
    {
      std::lock_guard lock(mu_);
      auto it = views_.find(std::string(label));
      if (it == views_.end())
        return fail(shell_error("no web view labelled " + std::string(label)));
      view = it->second;
      // The bridge address is only in the view's own drag script, as in the product.
      constexpr std::string_view kBridge = "quorvelle-explorer://";
      for (const auto& script : view->wanted.init_scripts) {
        const auto at = script.find(kBridge);
        // The token is the 26 characters right after the scheme. If several scripts hold the
        // scheme, the last one decides; with none the token stays empty and a notice is refused
        // below.
        if (at != std::string::npos) token = script.substr(at + kBridge.size(), 26);
      }
    }
    const lib::ChildWebViewRequest* wanted = &view->wanted;
    // Only a page result may carry a second member ("bridge").
    if (what.size() != 1 && !(what.size() == 2 && what.contains("result") &&
                              what.contains("bridge") && what["bridge"].is_boolean())) {
      return fail(shell_error("one action expected"));
    }
    // With two members the first key in order would be "bridge", as JSON objects are sorted here,
    // so "result" is named outright.
    const std::string key = what.size() == 2 ? "result" : what.begin().key();
    const nlohmann::json& value = what[key];
    if (key == "title" && value.is_string()) {
      if (wanted->on_title) wanted->on_title(value.get<std::string>());
    } else if (key == "newWindow" && value.is_string()) {
      if (wanted->on_new_window) wanted->on_new_window(value.get<std::string>());
    } else if (key == "link" && value.is_string()) {
      // A clicked link moves the view like any other page change: its navigation handler may
      // refuse it, and a new history entry is made otherwise.
      go(std::string(label), value.get<std::string>());
    } else if (key == "notice" && value.is_object() && value.contains("kind") &&
               value.contains("data")) {
      if (token.empty()) return fail(shell_error("the view carries no drag bridge"));
      const std::string address = "quorvelle-explorer://" + token + "/" +
                                  value["kind"].get<std::string>() +
                                  "?data=" + encode_component(value["data"].dump());
      // The notice travels as an address handed to the new-window handler, not as a navigation, so
      // the page and its history stay as they are. The data is dumped and then encoded: {"a":1}
      // becomes %7B%22a%22%3A1%7D.
      if (wanted->on_new_window) wanted->on_new_window(address);
    } else if (!view->window) {
      return fail(shell_error("unknown action " + key));
    } else if (key == "close") {
      return close_window(label);
    } else if (key == "cookie" && value.is_string()) {
      set_cookie(*view, value.get<std::string>());
    } else if (key == "detail" && value.is_object() && value.contains("url") &&
               value["url"].is_string() && value.contains("body")) {
      finish_request(view, value["url"].get<std::string>(), value["body"].dump());
    } else if (key == "result") {
      {
        std::lock_guard lock(mu_);
        // Stored for evaluate_script, which hands it out when the page result is read.
        view->result = value;
      }
      // As the observer does: the global first, then the bridge, which the handler refuses.
      if (what.value("bridge", true)) {
        go(std::string(label),
           "qv-replication-capture://result/?payload=" + encode_component(value.dump()));
      }
    } else {
      return fail(shell_error("unknown action " + key));
    }
    return {};
  }

  Result<std::string> current_url(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    return it->second->url;
  }

  // Each read gets a thread of its own, and `done` is called on that thread, possibly after this
  // call has returned. The view is needed only at the start: closing it later does not stop the
  // read.
  Result<void> fetch_resource(std::string_view label, std::string url, std::size_t max_bytes,
                              std::function<void(lib::ViewResource)> done) override {
    std::lock_guard lock(mu_);
    if (!views_.contains(std::string(label))) {
      return fail(shell_error("no web view labelled " + std::string(label)));
    }
    reads_.emplace_back(
        [url = std::move(url), max_bytes, done = std::move(done)] { done(read(url, max_bytes)); });
    return {};
  }

  Result<fs::path> app_data_dir() override { return app_data_dir_(); }

  Result<void> open_window(lib::WebWindowRequest wanted) override {
    std::error_code ec;
    fs::create_directories(wanted.view.data_dir, ec);
    if (ec) {
      return fail(
          shell_error("cannot create " + wanted.view.data_dir.string() + ": " + ec.message()));
    }
    const std::string label = wanted.view.label;
    const std::string first = wanted.view.url;
    {
      std::lock_guard lock(mu_);
      // "main" is reserved even though it is not in the map; otherwise a second window could take
      // the name of the main one.
      if (label == "main" || views_.contains(label))
        return fail(shell_error("a web view labelled " + label + " exists"));
      auto made = std::make_shared<View>();
      made->window = true;
      made->title = wanted.title;
      made->width = wanted.width, made->height = wanted.height;
      made->visible = wanted.visible;
      made->on_closed = std::move(wanted.on_closed);
      made->wanted = std::move(wanted.view);
      made->ops.emplace_back("open");
      views_[label] = std::move(made);
      // Counted per label and not lowered on closing, so a test can tell a window that was
      // reopened from one that stayed open.
      ++opened_[label];
    }
    go(label, first);
    return {};
  }

  Result<void> close_window(std::string_view label) override {
    // Holds the view past its removal, so its close handler can still be called below.
    std::shared_ptr<View> gone;
    {
      std::lock_guard lock(mu_);
      auto it = views_.find(std::string(label));
      if (it == views_.end() || !it->second->window)
        return fail(shell_error("no window labelled " + std::string(label)));
      gone = std::move(it->second);
      views_.erase(it);
      // Logged before the snapshot is taken, so that the last state includes the closing itself.
      gone->ops.emplace_back("close");
      last_closed_[std::string(label)] = describe(*gone);
    }
    // Called without the lock and after the view has left the map: a handler asking has_child gets
    // false, and it may open a window of the same label again.
    if (gone->on_closed) gone->on_closed();
    return {};
  }

  Result<void> set_muted(std::string_view label, bool muted) override {
    return change(label, "mute", [muted](View& v) { v.muted = muted; });
  }

  Result<void> observe_network(std::string_view label, lib::NetworkEventHandler handler) override {
    // Handlers add up: a new one joins the earlier ones and does not replace them.
    return change(label, "observe", [&](View& v) { v.network.push_back(std::move(handler)); });
  }

  Result<void> response_body(std::string_view label, std::string request_id, std::size_t max_bytes,
                             std::function<void(lib::ViewResource)> done) override {
    std::optional<std::string> body;
    QV_TRY(change(label, "body", [&](View& v) {
      if (auto it = v.kept.find(request_id); it != v.kept.end()) {
        body = std::move(it->second);
        // A kept body can be fetched once. It is gone afterwards, even when it turns out to be too
        // large below.
        v.kept.erase(it);
      }
    }));
    if (!body) return fail(shell_error("no kept response " + request_id));
    lib::ViewResource out;
    out.status = 200;
    // The limit is inclusive: a body of exactly max_bytes is handed over, one byte more gives only
    // the too_large mark.
    if (body->size() > max_bytes) {
      out.too_large = true;
    } else {
      out.body = std::move(*body);
    }
    // Runs on the caller's thread before this method returns, unlike fetch_resource, and with the
    // lock already released.
    done(std::move(out));
    return {};
  }

  // No engine runs here: the two expressions of the acquisition's page contract are answered from
  // what the test acted (the page result; the detail answers handed to the observer).
  Result<void> evaluate_script(std::string_view label, std::string script,
                               std::function<void(lib::ScriptValue)> done) override {
    static constexpr std::string_view kReadResult =
        "JSON.stringify(window.__qvDouyinResult || null)";
    static constexpr std::string_view kInspect = "window.__qvDouyinInspect?.(";
    lib::ScriptValue out;
    QV_TRY(change(label, "evaluate", [&](View& v) {
      if (script == kReadResult) {
        // Encoded twice, because the page expression itself yields a string: a result {"a":1} is
        // first dumped to text, and that text is then written as a JSON string. Without a result
        // the string holds the word null.
        out.json = nlohmann::json(v.result ? v.result->dump() : "null").dump();
      } else if (script.starts_with(kInspect) && script.ends_with(")")) {
        // Cuts out the argument between the opening part and the last parenthesis: a call with
        // ({"id":7}) leaves {"id":7}.
        const std::string_view inner =
            std::string_view(script).substr(kInspect.size(), script.size() - kInspect.size() - 1);
        // Parsing without exceptions: bad input gives a discarded value, answered as the page
        // would answer a syntax error.
        auto value = nlohmann::json::parse(inner, nullptr, false);
        if (value.is_discarded()) {
          out.error = "SyntaxError";
        } else {
          v.inspected.push_back(std::move(value));
          out.json = "null";
        }
      } else {
        out.error = "the headless page runs no script";
      }
    }));
    done(std::move(out));
    return {};
  }

  Result<std::string> cookie_header(std::string_view label, const std::string& url) override {
    (void)url;  // one site: every cookie of the profile goes along
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    std::string text;
    // Cookies belong to the profile folder, not to the view, so two views on the same folder send
    // the same ones. They are joined as "a=1; b=2", in the order of the list; a folder without
    // cookies gives an empty text.
    for (const auto& cookie : cookies_[it->second->wanted.data_dir.string()]) {
      if (!text.empty()) text += "; ";
      text += cookie;
    }
    return text;
  }

 private:
  // The record of one child view or window. What a running view changes is written under mu_.
  struct View {
    // Carries the handlers and start scripts. It is not replaced after creation, so handlers can
    // be called from it without the lock.
    lib::ChildWebViewRequest wanted;
    bool window = false;
    std::string title;
    bool muted = false;
    std::function<void()> on_closed;
    std::vector<lib::NetworkEventHandler> network;
    std::map<std::string, std::string> kept;  // bodies by request id
    // Empty until the test acts a result, which keeps "no result yet" apart from a result that is
    // itself null.
    std::optional<nlohmann::json> result;     // the page's window.__qvDouyinResult
    std::vector<nlohmann::json> inspected;
    std::string url;
    double x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool dimmed = false;
    std::vector<std::string> history;
    // Index of the current page in `history`; it means something only once the history has an
    // entry.
    std::size_t at = 0;
    std::vector<std::string> ops;
  };

  // The common path of the commands on an existing view: find it, log the operation, then apply
  // the change. `apply` runs with the lock held, so it must not call anything that locks again;
  // callers carry values out and act on them afterwards.
  template <class F>
  Result<void> change(std::string_view label, const char* op, F&& apply) {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    it->second->ops.emplace_back(op);
    apply(*it->second);
    return {};
  }

  // Called with the lock held.
  nlohmann::json describe(const View& v) {
    nlohmann::json out = {{"exists", true},
                          {"url", v.url},
                          {"x", v.x},
                          {"y", v.y},
                          {"width", v.width},
                          {"height", v.height},
                          {"visible", v.visible},
                          {"dimmed", v.dimmed},
                          {"history", v.history},
                          {"ops", v.ops},
                          {"scripts", v.wanted.init_scripts}};
    // These members appear for windows only, so a child view's state lacks the keys altogether.
    if (v.window) {
      out["window"] = true;
      out["title"] = v.title;
      out["muted"] = v.muted;
      out["dataDir"] = v.wanted.data_dir.string();
      out["cookies"] = cookies_[v.wanted.data_dir.string()];
      out["inspected"] = v.inspected;
    }
    return out;
  }

  // name=value, replacing a cookie of the same name in the view's profile.
  void set_cookie(const View& v, const std::string& cookie) {
    // Without "=" the whole text counts as the name.
    const std::string name = cookie.substr(0, cookie.find('='));
    std::lock_guard lock(mu_);
    auto& jar = cookies_[v.wanted.data_dir.string()];
    // Old entry out, new one at the end: "s=1; t=2" followed by "s=3" gives "t=2; s=3".
    std::erase_if(jar, [&](const std::string& c) { return c.substr(0, c.find('=')) == name; });
    jar.push_back(cookie);
  }

  // A request of the page finished: its three network events, in the engine's order; the body
  // is kept when a handler asks for it. Handlers run without the lock.
  void finish_request(const std::shared_ptr<View>& view, const std::string& url,
                      const std::string& body) {
    std::vector<lib::NetworkEventHandler> handlers;
    std::string id;
    {
      std::lock_guard lock(mu_);
      // A copy, so that a handler may register another one while these run.
      handlers = view->network;
      // One counter for all views, which keeps a request id unique across them: "fake.1", "fake.2"
      // and so on.
      id = "fake." + std::to_string(++requests_);
    }
    const nlohmann::json received = {{"requestId", id}, {"response", {{"url", url}}}};
    const nlohmann::json finished = {{"requestId", id}, {"encodedDataLength", body.size()}};
    bool keep = false;
    // The handler is called on the left of the "or", so each one sees the event; the other way
    // round, the first to ask for the body would silence the rest.
    for (const auto& h : handlers) keep = h("Network.responseReceived", received) || keep;
    for (const auto& h : handlers) keep = h("Network.loadingFinished", finished) || keep;
    if (keep) {
      std::lock_guard lock(mu_);
      // The body is stored after the handlers have returned, so it can be fetched with
      // response_body from then on, not from inside a handler.
      view->kept[id] = body;
    }
  }

  Result<void> exists(std::string_view label) {
    std::lock_guard lock(mu_);
    if (!views_.contains(std::string(label))) {
      return fail(shell_error("no web view labelled " + std::string(label)));
    }
    return {};
  }

  // The page goes to `url` when the view's navigation handler lets it, and reports its load.
  // Handlers run without the lock: they may call back into the views.
  // `fresh`: a new entry of the view's history (not a step back or forward, not a reload).
  void go(const std::string& label, const std::string& url, bool fresh = true) {
    std::shared_ptr<View> view;
    {
      std::lock_guard lock(mu_);
      auto it = views_.find(label);
      // A view that is already gone is no error here: the page change is dropped.
      if (it == views_.end()) return;
      view = it->second;
    }
    const lib::ChildWebViewRequest& wanted = view->wanted;
    // A refusal leaves address and history untouched and reports no load. A view without a handler
    // goes anywhere.
    if (wanted.on_navigation && !wanted.on_navigation(url)) return;
    {
      std::lock_guard lock(mu_);
      View& v = *view;
      v.url = url;
      if (fresh) {
        // A new page cuts off the entries ahead of the current one: with a, b, c and the view back
        // on a, going to d leaves a, d with index 1.
        if (!v.history.empty()) v.history.resize(v.at + 1);
        v.history.push_back(url);
        v.at = v.history.size() - 1;
      }
    }
    // Nothing is really loaded, so both reports follow at once, start before finish.
    if (wanted.on_page_load) wanted.on_page_load(lib::PageLoad::Started, url);
    if (wanted.on_page_load) wanted.on_page_load(lib::PageLoad::Finished, url);
  }

  // One read through the host's own HTTP client, stopped once more than `max_bytes` arrived.
  static lib::ViewResource read(const std::string& url, std::size_t max_bytes) {
    lib::ViewResource out;
    net::HttpSink sink;
    sink.on_head = [&](const net::HttpGetHead& head) {
      out.status = static_cast<int>(head.status);
      return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
      // Checked before the chunk is added, so the body does not grow past the limit: with a limit
      // of 10 and 8 bytes held, a chunk of 2 fits and one of 3 ends the read.
      if (out.body.size() + chunk.size() > max_bytes) {
        out.too_large = true;
        out.body.clear();
        return false;
      }
      out.body.append(chunk);
      return true;
    };
    auto got = net::http_get({.url = url}, sink);
    // A read that was stopped for its size is reported through too_large alone. In any other
    // failure the status and the part received so far are cleared, so half an answer cannot pass
    // for a whole one.
    if (!got && !out.too_large) {
      out.status = 0;
      out.body.clear();
      out.error = format_app_error(got.error());
    }
    return out;
  }

  // Asked anew on each app_data_dir() call; the result is not kept.
  std::function<Result<fs::path>()> app_data_dir_;
  std::mutex mu_;
  // Held by pointer: a window may be closed while its handlers run.
  std::map<std::string, std::shared_ptr<View>> views_;
  // How many windows each label has had so far, closed ones included.
  std::map<std::string, int> opened_;
  std::map<std::string, nlohmann::json> last_closed_;  // a window's state as it was closed
  // The cookies of each profile folder, kept when its window goes (as the folder on disk).
  std::map<std::string, std::vector<std::string>> cookies_;
  std::uint64_t requests_ = 0;
  // Acts run once the commands next navigate the view of a label.
  std::map<std::string, nlohmann::json> next_load_;
  // Finished threads stay in the list too; they are joined when the object is destroyed.
  std::vector<std::jthread> reads_;
};

}  // namespace

// The only way to the implementation, which is private to this unit; callers hold it through the
// interface.
std::unique_ptr<HostWebViews> make_host_web_views(std::function<Result<fs::path>()> app_data_dir) {
  return std::make_unique<HostWebViewsImpl>(std::move(app_data_dir));
}

}  // namespace qv::testhost
