/*
 * Implements the web view interface on GTK and WebKitGTK: views docked as overlays in an existing
 * window or placed in a window of their own, each with a separate context and data folder. Public
 * calls may come from other threads; those that touch a widget are carried to the UI thread by
 * on_ui, which waits for the answer. Both ways of making a view go through make_child, which wires
 * the signals, and then adopt, which registers the child and starts its first load. From then on
 * WebKit signals drive the request's callbacks, until the view's destroy signal removes the child.
 * A mutex guards the two label maps, so the current address can be read without a trip to the UI
 * thread.
 */
#include "shell/gtk/gtk_web_views.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "support/log.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

auto logger() { return log::logger("shell::gtk::web_views"); }

AppError shell_error(std::string text) { return AppError::other(std::move(text)); }

// One read through a view's session: the view's own download into a private folder, counted
// while it arrives and stopped past the limit.
struct Capture {
  std::size_t max_bytes = 0;
  std::function<void(lib::ViewResource)> done;
  // Set only once the folder exists, so a capture that failed before that removes nothing.
  fs::path dir;  // private (0700), removed with the capture
  bool too_large = false;
  std::optional<std::string> error;

  // The error_code overload is used because a removal that fails must not throw out of a
  // destructor.
  ~Capture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path file() const { return dir / "image"; }
};

class GtkWebViews;

// A view's network observation. Its resources' signal handlers hold it, so that a resource
// outliving its view finds the handlers gone rather than a freed view.
struct Observer {
  std::vector<lib::NetworkEventHandler> handlers;  // cleared when the view goes
  std::uint64_t next_id = 1;
  // Finished requests whose bodies a handler asked to keep, oldest first.
  std::deque<std::pair<std::string, WebKitWebResource*>> kept;
  static constexpr std::size_t kMaxKept = 32;

  ~Observer() { drop_kept(); }
  void drop_kept() {
    for (auto& [id, r] : kept) g_object_unref(r);
    kept.clear();
  }
  // Sends the event to the handlers in the order they were added and tells whether at least one
  // returned true. on_resource_finished uses the answer to decide whether to keep the body; the
  // other events ignore it.
  bool emit(std::string_view event, const nlohmann::json& params) {
    bool keep = false;
    // The handler stands on the left of || so that it is called even when an earlier one already
    // asked to keep the body. With answers true then false, both run and the result stays true.
    for (auto& h : handlers) keep = h(event, params) || keep;
    return keep;
  }
};

// State of one view. Signal handlers receive its raw address, so it lives on the heap from
// make_child on; moving the unique_ptr into the map does not change that address. Apart from the
// map lookup, it is used on the UI thread.
struct Child {
  GtkWebViews* owner = nullptr;
  // Empty until adopt fills it in, just before the first load, so the handlers connected in
  // make_child find their callbacks there only from that point.
  lib::ChildWebViewRequest wanted;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;  // a window of its own; null for a docked view
  std::function<void()> on_closed;
  std::shared_ptr<Observer> observer;
  // A load asked for while the view's first page still loads waits for it: WebKit may drop a
  // load started while it is still starting the view's web process, and the view then never
  // loads anything.
  bool first_load_done = false;
  // Holds one address, not a queue: a later navigate during the first load replaces an earlier
  // one. Empty means nothing is waiting.
  std::string waiting_url;
};

class GtkWebViews final : public lib::WebViews {
 public:
  explicit GtkWebViews(GtkWebViewsEnv env) : env_(std::move(env)) {}

  bool has_window(std::string_view label) override {
    return on_ui([&] { return env_.find_parent(label) != nullptr; });
  }
  // Reads the map under the lock on the calling thread, without going through the UI loop.
  bool has_child(std::string_view label) override {
    std::lock_guard lock(mu_);
    return children_.contains(label);
  }

  Result<void> create_child(lib::ChildWebViewRequest wanted, double x, double y, double width,
                            double height) override {
    return on_ui([&]() -> Result<void> { return create(std::move(wanted), x, y, width, height); });
  }

  // The margins act as coordinates because create aligns a docked view to the start and top of its
  // overlay. Fractions are cut off, so x = 10.9 becomes 10.
  Result<void> set_position(std::string_view label, double x, double y) override {
    return with_view(label, [&](WebKitWebView* v) {
      gtk_widget_set_margin_start(GTK_WIDGET(v), static_cast<gint>(x));
      gtk_widget_set_margin_top(GTK_WIDGET(v), static_cast<gint>(y));
    });
  }
  Result<void> set_size(std::string_view label, double width, double height) override {
    return with_view(label, [&](WebKitWebView* v) {
      gtk_widget_set_size_request(GTK_WIDGET(v), static_cast<gint>(width),
                                  static_cast<gint>(height));
    });
  }
  Result<void> show(std::string_view label) override {
    return with_view(label, [](WebKitWebView* v) { gtk_widget_show(GTK_WIDGET(v)); });
  }
  Result<void> hide(std::string_view label) override {
    return with_view(label, [](WebKitWebView* v) { gtk_widget_hide(GTK_WIDGET(v)); });
  }
  Result<void> focus(std::string_view label) override {
    return with_view(label, [](WebKitWebView* v) { gtk_widget_grab_focus(GTK_WIDGET(v)); });
  }
  // Success means the request was accepted, not that the page loaded. During the first load the
  // address is only stored: navigate to A and then to B before that load ends, and
  // start_waiting_load loads B alone.
  Result<void> navigate(std::string_view label, std::string_view url) override {
    return with_child(label, [&](Child* c) {
      if (c->first_load_done) {
        webkit_web_view_load_uri(c->view, std::string(url).c_str());
      } else {
        c->waiting_url = url;
      }
    });
  }
  Result<void> reload(std::string_view label) override {
    return with_view(label, [](WebKitWebView* v) { webkit_web_view_reload(v); });
  }
  // Fire and forget: with no completion callback, neither the script's value nor its error is
  // reported. evaluate_script is the variant that hands back a result.
  Result<void> run_script(std::string_view label, std::string_view script) override {
    return with_view(label, [script = std::string(script)](WebKitWebView* v) {
      webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Answers from the copy that on_uri maintains, so it does not wait for the UI loop. Before
  // WebKit reports an address this is the first address asked for, stored by adopt.
  Result<std::string> current_url(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = urls_.find(label);
    if (it == urls_.end()) return fail(shell_error("no web view labelled " + std::string(label)));
    return it->second;
  }

  // Starts a download inside the view's session and returns at once; on_finished later calls done
  // on the UI thread. When this returns a failure, done is not called, and a capture already made
  // is destroyed along with its folder.
  Result<void> fetch_resource(std::string_view label, std::string url, std::size_t max_bytes,
                              std::function<void(lib::ViewResource)> done) override {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      if (!c) return fail(shell_error("no web view labelled " + std::string(label)));
      auto capture = std::make_unique<Capture>();
      capture->max_bytes = max_bytes;
      capture->done = std::move(done);
      // mkdtemp replaces the six trailing X characters in place, so the template has to be a
      // writable string and dir holds the real path afterwards.
      std::string dir = (fs::path(g_get_tmp_dir()) / "qv-capture-XXXXXX").string();
      if (!::mkdtemp(dir.data())) {
        return fail(shell_error("cannot create the capture folder: " +
                                std::error_code(errno, std::generic_category()).message()));
      }
      capture->dir = dir;
      // Marks a download-started signal that arrives during the call, before the capture is
      // attached to the download. on_download would otherwise treat it as one the page began and
      // could cancel it. A signal that comes later is recognised by the qv-capture data.
      starting_capture_ = true;
      WebKitDownload* download = webkit_web_view_download_uri(c->view, url.c_str());
      starting_capture_ = false;
      if (!download) return fail(shell_error("the web view did not start the read"));
      // The download holds its capture; the reference taken here ends with "finished".
      g_object_set_data_full(G_OBJECT(download), "qv-capture", capture.release(),
                             [](gpointer p) { delete static_cast<Capture*>(p); });
      g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkWebViews::on_destination),
                       nullptr);
      g_signal_connect(download, "received-data", G_CALLBACK(&GtkWebViews::on_received), nullptr);
      g_signal_connect(download, "failed", G_CALLBACK(&GtkWebViews::on_failed), nullptr);
      g_signal_connect(download, "finished", G_CALLBACK(&GtkWebViews::on_finished), nullptr);
      return {};
    });
  }

  Result<fs::path> app_data_dir() override { return env_.app_data_dir(); }

  Result<void> open_window(lib::WebWindowRequest wanted) override {
    return on_ui([&]() -> Result<void> { return create_window(std::move(wanted)); });
  }

  Result<void> close_window(std::string_view label) override {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      // A docked view has no window of its own and gives the same error as an unknown label.
      if (!c || !c->window) return fail(shell_error("no window labelled " + std::string(label)));
      // The destroy handlers run inside this call, and on_destroy frees the child, so c must not
      // be used after it.
      gtk_widget_destroy(c->window);
      return {};
    });
  }

  Result<void> set_muted(std::string_view label, bool muted) override {
    return with_view(label, [muted](WebKitWebView* v) { webkit_web_view_set_is_muted(v, muted); });
  }

  // Several handlers can observe one view. The first call creates the observer and connects the
  // signal; later calls only add to the list, since a second connection would report each resource
  // twice. Resources that started before the first call are not reported.
  Result<void> observe_network(std::string_view label, lib::NetworkEventHandler handler) override {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      if (!c) return fail(shell_error("no web view labelled " + std::string(label)));
      if (!c->observer) {
        c->observer = std::make_shared<Observer>();
        g_signal_connect(c->view, "resource-load-started",
                         G_CALLBACK(&GtkWebViews::on_resource_started), c);
      }
      c->observer->handlers.push_back(std::move(handler));
      return {};
    });
  }

  // Reads a body that a handler asked to keep at Network.loadingFinished. Each kept body can be
  // read once, because the entry leaves the list here; a second call with the same id fails, as
  // does one whose entry was pushed out by newer ones.
  Result<void> response_body(std::string_view label, std::string request_id, std::size_t max_bytes,
                             std::function<void(lib::ViewResource)> done) override {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      if (!c) return fail(shell_error("no web view labelled " + std::string(label)));
      WebKitWebResource* resource = nullptr;
      if (c->observer) {
        auto& kept = c->observer->kept;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
          if (it->first == request_id) {
            resource = it->second;
            // The entry goes without an unref: its reference now belongs to the read and is
            // released at the end of the completion callback.
            kept.erase(it);
            break;
          }
        }
      }
      if (!resource) return fail(shell_error("no kept response " + request_id));
      // Carries the limit and the callback through the single user-data pointer; the completion
      // callback takes it back into a unique_ptr and so frees it.
      struct Read {
        std::size_t max_bytes;
        std::function<void(lib::ViewResource)> done;
      };
      auto* read = new Read{max_bytes, std::move(done)};
      webkit_web_resource_get_data(
          resource, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Read> read(static_cast<Read*>(data));
            auto* r = WEBKIT_WEB_RESOURCE(source);
            lib::ViewResource out;
            if (WebKitURIResponse* response = webkit_web_resource_get_response(r)) {
              out.status = static_cast<int>(webkit_uri_response_get_status_code(response));
            }
            GError* error = nullptr;
            gsize length = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(r, result, &length, &error);
            // Null data counts as an error even when WebKit sets no GError. The size is checked
            // only after the whole body is in memory, so the limit bounds what is handed on, not
            // what is read; a body of exactly max_bytes still passes.
            if (!bytes) {
              out.error = error && error->message ? error->message : "no data";
            } else if (length > read->max_bytes) {
              out.too_large = true;
            } else {
              out.body.assign(reinterpret_cast<const char*>(bytes), length);
            }
            g_free(bytes);
            if (error) g_error_free(error);
            read->done(std::move(out));
            // Drops the reference that the kept list held. It comes last because r and its
            // response are used above.
            g_object_unref(r);
          },
          read);
      return {};
    });
  }

  // Runs the script and later passes done either an error text or the value as JSON. A failure
  // returned directly, for an unknown label, means done will not be called.
  Result<void> evaluate_script(std::string_view label, std::string script,
                               std::function<void(lib::ScriptValue)> done) override {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      if (!c) return fail(shell_error("no web view labelled " + std::string(label)));
      auto* held = new std::function<void(lib::ScriptValue)>(std::move(done));
      webkit_web_view_evaluate_javascript(
          c->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(lib::ScriptValue)>> done(
                static_cast<std::function<void(lib::ScriptValue)>*>(data));
            lib::ScriptValue out;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              out.error = error && error->message ? error->message : "script failed";
            } else {
              gchar* text = jsc_value_to_json(value, 0);
              // A value without a JSON form, such as undefined, yields no text and is reported as
              // null.
              out.json = text ? text : "null";
              g_free(text);
              g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*done)(std::move(out));
          },
          held);
      return {};
    });
  }

  // Blocks the caller until the cookies for the URL have been read, for at most 120 seconds, and
  // returns them in the form of a Cookie header. Cookies a=1 and b=2 give "a=1; b=2"; no cookies
  // give an empty string.
  Result<std::string> cookie_header(std::string_view label, const std::string& url) override {
    // The answer is delivered by the main loop, so waiting for it on that loop's own thread would
    // stop the loop and end only in the timeout.
    if (g_main_context_is_owner(g_main_context_default())) {
      return fail(shell_error("cookies are read off the UI thread"));
    }
    // Shared because the caller may give up before the answer comes. The late callback then still
    // has a valid promise to fulfil, and the result is simply dropped.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto got = answer->get_future();
    const std::string wanted(label);
    // The label and URL are captured by value, unlike in on_ui: after a timeout this function's
    // frame is gone while the closure or the cookie read may still be pending.
    env_.on_main_thread([this, answer, wanted, url] {
      Child* c = find(wanted);
      if (!c) {
        answer->set_value(fail(shell_error("no web view labelled " + wanted)));
        return;
      }
      auto* cookies = webkit_website_data_manager_get_cookie_manager(
          webkit_web_context_get_website_data_manager(c->context));
      // The C callback takes one plain pointer, so a heap copy of the shared_ptr travels with it
      // and is freed by the unique_ptr inside.
      auto* held = new std::shared_ptr<std::promise<Result<std::string>>>(answer);
      webkit_cookie_manager_get_cookies(
          cookies, url.c_str(), nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<Result<std::string>>>> answer(
                static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                   result, &error);
            if (error) {
              (*answer)->set_value(fail(shell_error(error->message ? error->message : "cookies")));
              g_error_free(error);
              return;
            }
            std::string text;
            for (GList* l = list; l; l = l->next) {
              auto* cookie = static_cast<SoupCookie*>(l->data);
              if (!text.empty()) text += "; ";
              text += soup_cookie_get_name(cookie);
              text += "=";
              text += soup_cookie_get_value(cookie);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            (*answer)->set_value(std::move(text));
          },
          held);
    });
    if (got.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      return fail(shell_error("the web view did not give its cookies"));
    }
    return got.get();
  }

 private:
  // Runs f on the thread that owns the default main context and returns its result. On that thread
  // it calls f directly, since posting and then waiting there would block forever. The result type
  // cannot be void, because the value goes through set_value. Callers must not hold mu_, which
  // find locks on the UI thread.
  template <class F, class R = std::invoke_result_t<F&>>
  R on_ui(F f) {
    if (g_main_context_is_owner(g_main_context_default())) return f();
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    // Taking f by reference works because this frame stays blocked in fut.get() until f has run
    // and its result is set.
    env_.on_main_thread([done, &f] { done->set_value(f()); });
    return fut.get();
  }

  // Looks up the child and runs f on it within one UI-thread step, so the child cannot be removed
  // between the two. An unknown label becomes an error and f is not called.
  template <class F>
  Result<void> with_child(std::string_view label, F f) {
    return on_ui([&]() -> Result<void> {
      Child* c = find(label);
      if (!c) return fail(shell_error("no web view labelled " + std::string(label)));
      f(c);
      return {};
    });
  }

  template <class F>
  Result<void> with_view(std::string_view label, F f) {
    return with_child(label, [&](Child* c) { f(c->view); });
  }

  // On the UI thread.
  Child* find(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = children_.find(label);
    return it == children_.end() ? nullptr : it->second.get();
  }

  void set_url(const std::string& label, const char* uri) {
    std::lock_guard lock(mu_);
    urls_[label] = uri ? uri : "";
  }

  // The view of `wanted` with a context of its own: no program schemes, no command bridge.
  Result<std::unique_ptr<Child>> make_child(lib::ChildWebViewRequest& wanted,
                                            const std::string& test_proxy = {}) {
    std::error_code ec;
    fs::create_directories(wanted.data_dir, ec);
    if (ec) {
      return fail(shell_error("cannot create " + wanted.data_dir.string() + ": " + ec.message()));
    }

    const std::string data = wanted.data_dir.string();
    const std::string cache = (wanted.data_dir / "cache").string();
    // Cookies, storage and cache all live under the request's data_dir, so views given different
    // folders do not share a session, and a view opened again with the same folder finds its
    // cookies there.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    const std::string cookies = (wanted.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Only create_window passes a proxy; docked views come through create with the empty default
    // and keep the manager's own network and TLS settings.
    if (!test_proxy.empty()) {
      auto* proxy = webkit_network_proxy_settings_new(test_proxy.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(
          manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
      webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    }
    auto child = std::make_unique<Child>();
    child->owner = this;
    child->context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so the local one can go.
    g_object_unref(manager);
    g_signal_connect(child->context, "download-started", G_CALLBACK(&GtkWebViews::on_download),
                     child.get());

    auto* content = webkit_user_content_manager_new();
    // Scripts run at document start, ahead of the page's own, and in the top frame only; embedded
    // frames do not get them.
    for (const auto& script : wanted.init_scripts) {
      auto* s =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s);
      webkit_user_script_unref(s);
    }
    // The new widget has a floating reference until create or create_window puts it in a
    // container, which then owns it. The Child keeps a plain pointer.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", child->context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The drag notices are window.open calls made outside a user gesture; they must reach the
    // new-window decision, which always refuses.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    child->view = view;
    // The context is ours until the view has gone; it is let go from the loop afterwards, once
    // the engine's last tasks for the view are done.
    g_object_weak_ref(
        G_OBJECT(view),
        +[](gpointer context, GObject*) {
          g_idle_add(
              +[](gpointer c) -> gboolean {
                g_object_unref(c);
                return G_SOURCE_REMOVE;
              },
              context);
        },
        child->context);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebViews::on_policy), child.get());
    // window.open comes here rather than to the new-window decision; no window is ever made.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                    gpointer data) -> GtkWidget* {
                       auto* c = static_cast<Child*>(data);
                       const char* uri =
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (c->wanted.on_new_window) c->wanted.on_new_window(uri ? uri : "");
                       return nullptr;
                     }),
                     child.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWebViews::on_load), child.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkWebViews::on_terminated),
                     child.get());
    g_signal_connect(view, "notify::title", G_CALLBACK(&GtkWebViews::on_title), child.get());
    g_signal_connect(view, "notify::uri", G_CALLBACK(&GtkWebViews::on_uri), child.get());
    g_signal_connect(view, "destroy", G_CALLBACK(&GtkWebViews::on_destroy), child.get());
    return child;
  }

  // Registers the child and loads its first page.
  void adopt(std::unique_ptr<Child> child, lib::ChildWebViewRequest wanted) {
    WebKitWebView* view = child->view;
    const std::string label = wanted.label;
    const std::string first = wanted.url;
    child->wanted = std::move(wanted);
    {
      std::lock_guard lock(mu_);
      urls_[label] = first;
      children_.emplace(label, std::move(child));
    }
    // Called after the lock is released: if the load changes the view's address within the call,
    // on_uri takes mu_, and the mutex is not recursive.
    webkit_web_view_load_uri(view, first.c_str());
  }

  Result<void> create(lib::ChildWebViewRequest wanted, double x, double y, double width,
                      double height) {
    // Labels are checked before anything is built. adopt uses emplace, which would not replace an
    // existing child and would drop the new one while its view is still in the overlay.
    if (find(wanted.label)) {
      return fail(shell_error("a web view labelled " + wanted.label + " exists"));
    }
    GtkOverlay* parent = env_.find_parent(wanted.parent);
    if (!parent) return fail(shell_error("no window labelled " + wanted.parent));
    auto child = QV_TRY(make_child(wanted));
    GtkWidget* w = GTK_WIDGET(child->view);
    gtk_widget_set_halign(w, GTK_ALIGN_START);
    gtk_widget_set_valign(w, GTK_ALIGN_START);
    gtk_widget_set_margin_start(w, static_cast<gint>(x));
    gtk_widget_set_margin_top(w, static_cast<gint>(y));
    gtk_widget_set_size_request(w, static_cast<gint>(width), static_cast<gint>(height));
    gtk_overlay_add_overlay(parent, w);
    gtk_widget_show(w);
    adopt(std::move(child), std::move(wanted));
    return {};
  }

  Result<void> create_window(lib::WebWindowRequest wanted) {
    const std::string& label = wanted.view.label;
    // A window label has to be free both among the views here and among the windows the
    // environment knows, since either can be addressed by label.
    if (find(label) || env_.find_parent(label)) {
      return fail(shell_error("a window labelled " + label + " exists"));
    }
    auto child = QV_TRY(make_child(wanted.view, wanted.test_proxy));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(wanted.width),
                                static_cast<gint>(wanted.height));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(child->view));
    gtk_widget_show(GTK_WIDGET(child->view));
    child->window = window;
    child->on_closed = std::move(wanted.on_closed);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkWebViews::on_window_destroy), child.get());
    if (wanted.visible) {
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
    } else {
      // If the window is mapped later after all, it does not take the focus from the one in use.
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      // Realized but never mapped: the page loads and runs without a window on screen.
      gtk_widget_realize(window);
    }
    adopt(std::move(child), std::move(wanted.view));
    return {};
  }

  // The window goes before its view; the view's own destroy then forgets the child.
  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* c = static_cast<Child*>(data);
    // on_closed runs while the child still exists, because the view's on_destroy follows only when
    // the window tears down its contents.
    if (auto closed = std::move(c->on_closed)) closed();
  }

  // What a resource of an observed view carries: its observer and its request id.
  struct RequestTag {
    std::shared_ptr<Observer> observer;
    std::string id;
  };
  static RequestTag* tag_of(WebKitWebResource* r) {
    return static_cast<RequestTag*>(g_object_get_data(G_OBJECT(r), "qv-request"));
  }

  static void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                  gpointer data) {
    auto* c = static_cast<Child*>(data);
    if (!c->observer) return;
    // Ids count up per view, qv-1, qv-2 and so on. Two views can both have a qv-1, so an id means
    // something only together with its label.
    auto* tag = new RequestTag{c->observer, "qv-" + std::to_string(c->observer->next_id++)};
    g_object_set_data_full(G_OBJECT(resource), "qv-request", tag,
                           [](gpointer p) { delete static_cast<RequestTag*>(p); });
    g_signal_connect(resource, "notify::response", G_CALLBACK(&GtkWebViews::on_resource_response),
                     nullptr);
    g_signal_connect(resource, "finished", G_CALLBACK(&GtkWebViews::on_resource_finished), nullptr);
    g_signal_connect(resource, "failed", G_CALLBACK(&GtkWebViews::on_resource_failed), nullptr);
  }

  static void on_resource_response(WebKitWebResource* r, GParamSpec*, gpointer) {
    RequestTag* t = tag_of(r);
    WebKitURIResponse* response = webkit_web_resource_get_response(r);
    if (!t || !response) return;
    const char* uri = webkit_uri_response_get_uri(response);
    nlohmann::json params;
    params["requestId"] = t->id;
    params["response"]["url"] = uri ? uri : "";
    t->observer->emit("Network.responseReceived", params);
  }

  static void on_resource_finished(WebKitWebResource* r, gpointer) {
    RequestTag* t = tag_of(r);
    if (!t) return;
    nlohmann::json params;
    params["requestId"] = t->id;
    // WebKitGTK does not count the bytes that arrived; the announced length stands in.
    if (WebKitURIResponse* response = webkit_web_resource_get_response(r)) {
      // A length of zero means none was announced; the field is then left out rather than reported
      // as 0.
      if (guint64 length = webkit_uri_response_get_content_length(response)) {
        params["encodedDataLength"] = length;
      }
    }
    // Once the view is gone the handler list is empty, so emit returns false and nothing more is
    // kept.
    if (!t->observer->emit("Network.loadingFinished", params)) return;
    auto& kept = t->observer->kept;
    kept.emplace_back(t->id, WEBKIT_WEB_RESOURCE(g_object_ref(r)));
    // The limit is applied after adding: the 33rd body pushes out the oldest and leaves 32, so a
    // handler that keeps many bodies has to collect them promptly.
    if (kept.size() > Observer::kMaxKept) {
      g_object_unref(kept.front().second);
      kept.pop_front();
    }
  }

  static void on_resource_failed(WebKitWebResource* r, GError*, gpointer) {
    RequestTag* t = tag_of(r);
    if (!t) return;
    nlohmann::json params;
    params["requestId"] = t->id;
    t->observer->emit("Network.loadingFailed", params);
  }

  // Routes WebKit's decisions to the request's callbacks. TRUE means the decision was made here;
  // FALSE leaves it to WebKit's default handling.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer data) {
    auto* c = static_cast<Child*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Content the view can display goes on as usual. Anything else is a would-be download and
      // proceeds only if on_download agrees; with no callback it is ignored.
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (c->wanted.on_download && c->wanted.on_download(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (c->wanted.on_new_window) c->wanted.on_new_window(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Navigation is refused by default: without an on_navigation callback, or when it returns
    // false, the address is not loaded. This applies to the first page and to navigate as well.
    if (c->wanted.on_navigation && c->wanted.on_navigation(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Downloads the page starts go to the request's download handler; the captures started by
  // fetch_resource are the view's own.
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* c = static_cast<Child*>(data);
    // Either mark is enough: the flag covers the time before fetch_resource attaches the capture,
    // the data covers the time after.
    if (c->owner->starting_capture_ || g_object_get_data(G_OBJECT(download), "qv-capture")) {
      return;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (c->wanted.on_download && c->wanted.on_download(uri ? uri : "")) return;
    logger()->info("refused a download in web view {}", c->wanted.label);
    webkit_download_cancel(download);
  }

  static Capture* capture_of(WebKitDownload* d) {
    return static_cast<Capture*>(g_object_get_data(G_OBJECT(d), "qv-capture"));
  }

  static gboolean on_destination(WebKitDownload* d, const gchar*, gpointer) {
    Capture* cap = capture_of(d);
    if (!cap) return FALSE;
    // The server's suggested name is ignored; the body goes to a fixed name in the private folder,
    // where on_finished looks for it.
    gchar* uri = g_filename_to_uri(cap->file().c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(d, TRUE);
    webkit_download_set_destination(d, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_received(WebKitDownload* d, guint64, gpointer) {
    Capture* cap = capture_of(d);
    if (!cap || cap->too_large) return;
    // Compares the running total, not the size of the latest chunk. With a limit of 1000, a total
    // of 1000 continues and 1001 stops the download.
    if (webkit_download_get_received_data_length(d) > cap->max_bytes) {
      // Set before the cancel, because cancelling also raises "failed", and on_failed uses this
      // flag to avoid recording the stop as an error.
      cap->too_large = true;
      webkit_download_cancel(d);
    }
  }

  static void on_failed(WebKitDownload* d, GError* error, gpointer) {
    Capture* cap = capture_of(d);
    if (!cap || cap->too_large) return;
    cap->error = error && error->message ? error->message : "download failed";
  }

  // WebKit emits "finished" after "failed" too, so successes, errors and oversized reads are all
  // answered from here.
  static void on_finished(WebKitDownload* d, gpointer) {
    Capture* cap = capture_of(d);
    if (!cap || !cap->done) return;
    lib::ViewResource out;
    if (WebKitURIResponse* r = webkit_download_get_response(d)) {
      out.status = static_cast<int>(webkit_uri_response_get_status_code(r));
    }
    out.too_large = cap->too_large;
    // An HTTP refusal ends the download as a failure; its status is the answer.
    if (out.status < 300 || out.status > 599) out.error = cap->error;
    if (!out.too_large && !out.error) {
      std::ifstream in(cap->file(), std::ios::binary);
      std::string body;
      // Asking for one byte more than allowed shows whether the file exceeds the limit without
      // reading all of it. With a limit of 10, an 11-byte file gives gcount 11 and is too large; a
      // 10-byte file gives 10 and is returned whole. A file that cannot be opened gives 0 and an
      // empty body.
      body.resize(cap->max_bytes + 1);
      in.read(body.data(), static_cast<std::streamsize>(body.size()));
      body.resize(static_cast<std::size_t>(in.gcount()));
      if (body.size() > cap->max_bytes) {
        out.too_large = true;
      } else {
        out.body = std::move(body);
      }
    }
    // Taken out and cleared before the call, so that another "finished" would stop at the check
    // above instead of answering twice.
    auto done = std::move(cap->done);
    cap->done = nullptr;
    done(std::move(out));
    // The capture's folder goes with the download's last reference.
    g_object_unref(d);
  }

  // Reports only the start and the end of a load. The page-load callback runs before
  // start_waiting_load, so it hears that the first page finished before the waiting page starts.
  static void on_load(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    auto* c = static_cast<Child*>(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(v);
    if (c->wanted.on_page_load) {
      c->wanted.on_page_load(
          event == WEBKIT_LOAD_STARTED ? lib::PageLoad::Started : lib::PageLoad::Finished,
          uri ? uri : "");
    }
    if (event == WEBKIT_LOAD_FINISHED) start_waiting_load(c);
  }

  // A web process that ended during the first load ends that load too.
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    start_waiting_load(static_cast<Child*>(data));
  }

  // Opens the way for direct loads and starts the stored one, if there is one. It runs after later
  // loads as well; exchange has emptied the address by then, so the same page is not loaded again.
  static void start_waiting_load(Child* c) {
    c->first_load_done = true;
    if (c->waiting_url.empty()) return;
    const std::string url = std::exchange(c->waiting_url, {});
    webkit_web_view_load_uri(c->view, url.c_str());
  }

  static void on_title(WebKitWebView* v, GParamSpec*, gpointer data) {
    auto* c = static_cast<Child*>(data);
    const char* title = webkit_web_view_get_title(v);
    if (c->wanted.on_title) c->wanted.on_title(title ? title : "");
  }

  // Keeps urls_ in step with the view, including after redirects and links followed by the page,
  // so that current_url can answer from any thread.
  static void on_uri(WebKitWebView* v, GParamSpec*, gpointer data) {
    auto* c = static_cast<Child*>(data);
    c->owner->set_url(c->wanted.label, webkit_web_view_get_uri(v));
  }

  // The parent window went away and took the view with it.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* c = static_cast<Child*>(data);
    GtkWebViews* self = c->owner;
    // Declared outside the locked block so that the child is destroyed at the end of the function,
    // with mu_ released. Its destructor runs the destructors of the caller's callbacks, which
    // should not happen under the lock.
    std::unique_ptr<Child> gone;
    {
      std::lock_guard lock(self->mu_);
      self->urls_.erase(c->wanted.label);
      auto it = self->children_.find(c->wanted.label);
      if (it == self->children_.end()) return;
      gone = std::move(it->second);
      self->children_.erase(it);
    }
    // The context outlives the view until the idle callback set up in make_child runs, so its
    // download-started handler has to be detached before the child it points to is freed.
    g_signal_handlers_disconnect_by_data(gone->context, gone.get());
    if (gone->observer) {
      // Resources still loading hold the observer through their tags. Clearing the handlers
      // silences their later events, and dropping the kept resources breaks the reference cycle.
      gone->observer->handlers.clear();
      gone->observer->drop_kept();
    }
  }

  GtkWebViewsEnv env_;
  // Guards the two maps below, not the Child objects in them, which belong to the UI thread.
  std::mutex mu_;
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_;
  std::map<std::string, std::string, std::less<>> urls_;
  bool starting_capture_ = false;  // UI thread only
};

}  // namespace

// The environment's on_main_thread has to run each closure it is given: on_ui waits for its
// closure without a time limit, so a dropped one would block the calling thread for good.
std::unique_ptr<lib::WebViews> make_gtk_web_views(GtkWebViewsEnv env) {
  return std::make_unique<GtkWebViews>(std::move(env));
}

}  // namespace qv::shell
