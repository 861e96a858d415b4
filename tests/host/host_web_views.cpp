#include "host_web_views.h"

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

class HostWebViews final : public lib::WebViews {
 public:
  explicit HostWebViews(std::function<Result<fs::path>()> app_data_dir)
      : app_data_dir_(std::move(app_data_dir)) {}

  ~HostWebViews() override {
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

  Result<void> create_child(lib::ChildWebViewRequest wanted, double, double, double,
                            double) override {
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
      views_[label].wanted = std::move(wanted);
    }
    go(label, first);
    return {};
  }

  Result<void> set_position(std::string_view label, double, double) override {
    return exists(label);
  }
  Result<void> set_size(std::string_view label, double, double) override { return exists(label); }
  Result<void> show(std::string_view label) override { return exists(label); }
  Result<void> hide(std::string_view label) override { return exists(label); }
  Result<void> focus(std::string_view label) override { return exists(label); }
  Result<void> run_script(std::string_view label, std::string_view) override {
    return exists(label);
  }

  Result<void> navigate(std::string_view label, std::string_view url) override {
    QV_TRY(exists(label));
    go(std::string(label), std::string(url));
    return {};
  }

  Result<void> reload(std::string_view label) override {
    auto url = QV_TRY(current_url(label));
    go(std::string(label), url);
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
  };

  Result<void> exists(std::string_view label) {
    std::lock_guard lock(mu_);
    if (!views_.contains(std::string(label))) {
      return fail(shell_error("no web view labelled " + std::string(label)));
    }
    return {};
  }

  // The page goes to `url` when the view's navigation handler lets it, and reports its load.
  // Handlers run without the lock: they may call back into the views.
  void go(const std::string& label, const std::string& url) {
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
      views_[label].url = url;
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

std::unique_ptr<lib::WebViews> make_host_web_views(std::function<Result<fs::path>()> app_data_dir) {
  return std::make_unique<HostWebViews>(std::move(app_data_dir));
}

}  // namespace qv::testhost
