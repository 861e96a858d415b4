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
  static constexpr std::string_view kKeep = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class HostWebViewsImpl final : public HostWebViews {
 public:
  explicit HostWebViewsImpl(std::function<Result<fs::path>()> app_data_dir)
      : app_data_dir_(std::move(app_data_dir)) {}

  ~HostWebViewsImpl() override {
    std::vector<std::jthread> reads;
    {
      std::lock_guard lock(mu_);
      reads.swap(reads_);
    }
  }

  bool has_window(std::string_view label) override { return label == "main"; }

  bool has_child(std::string_view label) override {
    std::lock_guard lock(mu_);
    return views_.contains(std::string(label));
  }

  Result<void> create_child(lib::ChildWebViewRequest wanted, double x, double y, double width,
                            double height) override {
    if (wanted.parent != "main") return fail(shell_error("no window labelled " + wanted.parent));
    std::error_code ec;
    fs::create_directories(wanted.data_dir, ec);
    if (ec) {
      return fail(shell_error("cannot create " + wanted.data_dir.string() + ": " + ec.message()));
    }
    const std::string label = wanted.label;
    const std::string first = wanted.url;
    {
      std::lock_guard lock(mu_);
      if (views_.contains(label))
        return fail(shell_error("a web view labelled " + label + " exists"));
      View& v = views_[label];
      v.wanted = std::move(wanted);
      v.x = x, v.y = y, v.width = width, v.height = height;
      v.visible = true;
      v.ops.emplace_back("create");
    }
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
    return change(label, "focus", [](View&) {});
  }

  // Only the scripts the commands run are understood: history steps and the dim overlay.
  Result<void> run_script(std::string_view label, std::string_view script) override {
    int step = script == "history.back()" ? -1 : script == "history.forward()" ? 1 : 0;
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
                    if (script.find("quorvelle-onboarding-shade") != std::string_view::npos)
                      v.ops.back() = "dim";
                    const auto at = static_cast<std::ptrdiff_t>(v.at) + step;
                    if (step != 0 && at >= 0 &&
                        at < static_cast<std::ptrdiff_t>(v.history.size())) {
                      v.at = static_cast<std::size_t>(at);
                      to = v.history[v.at];
                    }
                  }));
    if (!to.empty()) go(std::string(label), to, false);
    return {};
  }

  Result<void> navigate(std::string_view label, std::string_view url) override {
    QV_TRY(change(label, "navigate", [](View&) {}));
    go(std::string(label), std::string(url));
    return {};
  }

  Result<void> reload(std::string_view label) override {
    QV_TRY(change(label, "reload", [](View&) {}));
    auto url = QV_TRY(current_url(label));
    go(std::string(label), url, false);
    return {};
  }

  nlohmann::json state(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return {{"exists", false}};
    const View& v = it->second;
    return {{"exists", true},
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
  }

  Result<void> act(std::string_view label, const nlohmann::json& what) override {
    if (!what.is_object() || what.size() != 1) return fail(shell_error("one action expected"));
    lib::ChildWebViewRequest* wanted = nullptr;
    std::string token;
    {
      std::lock_guard lock(mu_);
      auto it = views_.find(std::string(label));
      if (it == views_.end())
        return fail(shell_error("no web view labelled " + std::string(label)));
      wanted = &it->second.wanted;
      // The bridge address is only in the view's own drag script, as in the product.
      constexpr std::string_view kBridge = "quorvelle-explorer://";
      for (const auto& script : wanted->init_scripts) {
        const auto at = script.find(kBridge);
        if (at != std::string::npos) token = script.substr(at + kBridge.size(), 26);
      }
    }
    const auto& [key, value] = *what.items().begin();
    if (key == "title" && value.is_string()) {
      if (wanted->on_title) wanted->on_title(value.get<std::string>());
    } else if (key == "newWindow" && value.is_string()) {
      if (wanted->on_new_window) wanted->on_new_window(value.get<std::string>());
    } else if (key == "link" && value.is_string()) {
      go(std::string(label), value.get<std::string>());
    } else if (key == "notice" && value.is_object() && value.contains("kind") &&
               value.contains("data")) {
      if (token.empty()) return fail(shell_error("the view carries no drag bridge"));
      const std::string address = "quorvelle-explorer://" + token + "/" +
                                  value["kind"].get<std::string>() +
                                  "?data=" + encode_component(value["data"].dump());
      if (wanted->on_new_window) wanted->on_new_window(address);
    } else {
      return fail(shell_error("unknown action " + key));
    }
    return {};
  }

  Result<std::string> current_url(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    return it->second.url;
  }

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

 private:
  struct View {
    lib::ChildWebViewRequest wanted;
    std::string url;
    double x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool dimmed = false;
    std::vector<std::string> history;
    std::size_t at = 0;
    std::vector<std::string> ops;
  };

  template <class F>
  Result<void> change(std::string_view label, const char* op, F&& apply) {
    std::lock_guard lock(mu_);
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    it->second.ops.emplace_back(op);
    apply(it->second);
    return {};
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
    lib::ChildWebViewRequest* wanted = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      wanted = &it->second.wanted;
    }
    if (wanted->on_navigation && !wanted->on_navigation(url)) return;
    {
      std::lock_guard lock(mu_);
      View& v = views_[label];
      v.url = url;
      if (fresh) {
        if (!v.history.empty()) v.history.resize(v.at + 1);
        v.history.push_back(url);
        v.at = v.history.size() - 1;
      }
    }
    if (wanted->on_page_load) wanted->on_page_load(lib::PageLoad::Started, url);
    if (wanted->on_page_load) wanted->on_page_load(lib::PageLoad::Finished, url);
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
      if (out.body.size() + chunk.size() > max_bytes) {
        out.too_large = true;
        out.body.clear();
        return false;
      }
      out.body.append(chunk);
      return true;
    };
    auto got = net::http_get({.url = url}, sink);
    if (!got && !out.too_large) {
      out.status = 0;
      out.body.clear();
      out.error = format_app_error(got.error());
    }
    return out;
  }

  std::function<Result<fs::path>()> app_data_dir_;
  std::mutex mu_;
  // Views are never removed, so a request's address stays put while its handlers run.
  std::map<std::string, View> views_;
  std::vector<std::jthread> reads_;
};

}  // namespace

std::unique_ptr<HostWebViews> make_host_web_views(std::function<Result<fs::path>()> app_data_dir) {
  return std::make_unique<HostWebViewsImpl>(std::move(app_data_dir));
}

}  // namespace qv::testhost
