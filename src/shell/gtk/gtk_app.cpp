/*
 * Runs the program as a GTK application with WebKitGTK pages. run_application builds the context,
 * claims the single instance and starts GtkHost, whose run creates the core and hidden windows and
 * enters the main loop; finish_setup then runs from that loop and loads the pages. Page calls
 * arrive as script messages and go to ShellCore, while replies and events return through
 * on_main_thread, as GTK and WebKit belong to that thread. GtkScreenshotDesktop offers the windows
 * to the screenshot code through calls that wait for that thread. A normal end goes through
 * exit_process, which runs no destructors.
 */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "lib/call_args_bound.h"
#include "lib/development_build.h"
#include "lib/settings.h"
#include "platform/allocator.h"
#include "platform/app_paths.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "shell/app_config.h"
#include "shell/bridge_script.h"
#include "shell/gtk/gtk_web_views.h"
#include "shell/gtk/image_clipboard.h"
#include "shell/gtk/run_application.h"
#include "shell/model_pins_file.h"
#include "shell/setup.h"
#include "shell/shell_core.h"
#include "shell/single_instance.h"
#include "support/base64.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/url_text.h"

// The process environment, which exit_process hands on to the restarted program.
extern char** environ;

namespace qv::shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The limit on_file_scheme gives plan_file_range: 8u << 20 is 8388608 bytes.
constexpr std::uint64_t kMaxFileChunk = 8u << 20;
// The exit status of stop, which tells a failed start from the 0 of exit_process.
constexpr int kStartupFailure = 101;
// Lets a WebDriver drive the windows (the end-to-end suite); a development build's switch only.
constexpr std::string_view kAutomationSwitch = "--allow-automation";
// FILE: the local model pack's pins in place of the built-in table (the desktop tests' fake host).
constexpr std::string_view kModelPinsSwitch = "--model-pins";

auto logger() { return log::logger("shell::gtk"); }

// Runs `f` on the GTK main thread.
void on_main_thread(std::function<void()> f) {
  // A caller that already owns the main context has f run at once, before this returns; otherwise
  // f is queued for the loop. It lives on the heap because the caller's frame may be gone by then,
  // and the destroy callback frees it after its run.
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one call; G_SOURCE_CONTINUE would run f again and again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Ends a start that cannot go on. _Exit skips destructors and exit handlers, so stderr and the log
// are flushed by hand first, or the reason for the failure could be lost.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  spdlog::default_logger()->flush();
  std::_Exit(kStartupFailure);
}

// Compares with a slash after the origin, so an address that merely begins with the same text,
// such as one with a longer host name, does not match. A view that has loaded nothing has a null
// URI and does not count as the application's.
bool from_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

// A small window that shows a data-folder move's copy while the start waits for it. The start
// runs on the main thread before any other window shows, so each update lets GTK draw before the
// copy goes on.
class MoveProgressWindow {
 public:
  MoveProgressWindow() = default;
  MoveProgressWindow(const MoveProgressWindow&) = delete;
  MoveProgressWindow& operator=(const MoveProgressWindow&) = delete;
  ~MoveProgressWindow() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  void show(std::uint64_t done, std::uint64_t total) {
    // Nothing to copy means no window, and the return also keeps zero out of the divisions below.
    if (total == 0) return;
    // Drawn once per percent: a redraw per file would cost more than copying a small one.
    const auto percent = static_cast<int>(done * 100 / total);
    // With a total of 1000, done values 10 to 19 all give 1 percent, so only the first of them
    // redraws. A call with done equal to total is let through even if it repeats.
    if (window_ && percent == percent_ && done != total) return;
    if (!window_) create();
    percent_ = percent;
    gtk_progress_bar_set_fraction(bar_, static_cast<double>(done) / static_cast<double>(total));
    const std::string text = std::to_string(done) + " / " + std::to_string(total);
    gtk_progress_bar_set_text(bar_, text.c_str());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

 private:
  void create() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kProductName);
    // A height of -1 leaves the height to the content.
    gtk_window_set_default_size(window_, 420, -1);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_deletable(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The copy cannot be left half-way from here; the window goes when the start goes on.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    GtkWidget* label = gtk_label_new("正在迁移资料目录，完成后自动打开");
    bar_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
    gtk_progress_bar_set_show_text(bar_, TRUE);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(bar_), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  GtkWindow* window_ = nullptr;
  GtkProgressBar* bar_ = nullptr;
  // The percentage drawn last, which show compares with to skip repeats.
  int percent_ = -1;
};

class GtkHost;

// State of one window, owned by GtkHost::windows_ and handed to signal handlers as a raw pointer.
// An entry outlives its GTK window: the destroy handler only clears window, view and overlay, so
// code that finds an entry must test these before using them.
struct WindowEntry {
  GtkHost* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds the page and, above it, the child web views docked in the window.
  GtkOverlay* overlay = nullptr;
  // The last button press on the page: a drag starts from it.
  guint press_button = 1;
  gint press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
};

// The shell's host for GTK. The window map and the GTK objects are used on the main thread;
// deliver_event, window_plugin and second_instance move their work there, so they may be called
// from other threads. The loop and restart flags are guarded by exit_mu_ instead.
class GtkHost : public ShellHost {
 public:
  GtkHost(const AppContext& context, std::vector<std::string> args, bool automation)
      : context_(context), args_(std::move(args)), automation_(automation) {}

  int run();

  // ShellHost
  void deliver_event(std::string_view label, const std::string& message) override;
  void window_plugin(std::string command, json args, std::string label, lib::Reply reply) override;
  void request_restart() override;
  lib::WebViews* web_views() override { return web_views_.get(); }

  void second_instance(std::vector<std::string> args, std::string cwd);

 private:
  void create_context();
  WindowEntry* create_window(const WindowConfig& config);
  WindowEntry* find(const std::string& label);
  void finish_setup();
  // Gives up the single-instance lock, starts the program again and ends this process. Called
  // with `exit_mu_` held so that only one exit path runs.
  [[noreturn]] void exit_process(bool restart);

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer window_entry);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_file_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  Result<json> window_command(WindowEntry& w, std::string_view command, const json& args);
  void dialog_command(WindowEntry& w, std::string_view command, const json& args, lib::Reply reply);

  // Borrowed from run_application, whose frame holds the context until the process ends.
  const AppContext& context_;
  // The arguments as launched. Setup reads them and exit_process builds the new process's argument
  // list from them, so they must stay unchanged.
  std::vector<std::string> args_;
  // Whether a WebDriver may start a session on this program's web views.
  const bool automation_;
  // Never destroyed: the process ends with _Exit while tasks may still run on it.
  Runtime runtime_;
  // Built in run from the context, runtime_ and this host, hence declared after runtime_.
  std::unique_ptr<ShellCore> core_;
  // Hands a large reply's memory back once the pages have gone quiet.
  platform::IdleMemoryReturn memory_return_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::unique_ptr<lib::WebViews> web_views_;
  // Set in the primary process only. It stays null when the single-instance check could not be
  // made, which exit_process allows for.
  std::unique_ptr<SingleInstance> instance_;
  // Set by finish_setup once setup_app has succeeded. Until then local files are refused and
  // second launches are put aside.
  bool setup_done_ = false;
  // Arguments and working folder of each launch handed over before setup was done; finish_setup
  // replays them in order of arrival.
  std::vector<std::pair<std::vector<std::string>, std::string>> early_launches_;
  // Whether the event loop still takes requests, and whether its end restarts the program.
  std::mutex exit_mu_;
  bool loop_running_ = false;
  bool restart_ = false;

  friend int qv::shell::run_application(int, char**);
  friend class GtkScreenshotDesktop;
};

// Builds the one web context that the program's own pages share, so it must run before
// create_window. When the data folder is not known the website data is ephemeral, and local
// storage does not outlast the process.
void GtkHost::create_context() {
  auto data_dir = platform::app_data_dir();
  // Persistent website data (local storage keeps the page's theme) beside the program's data.
  std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
  std::string cache = data_dir ? (*data_dir / "webview-cache").string() : std::string();
  WebKitWebsiteDataManager* data =
      data_dir ? webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral();
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the creator's reference is dropped
  // here.
  g_object_unref(data);

  // The program's schemes exist only on this context: other web views (remote pages) use
  // contexts of their own and never reach the pages' commands or local files.
  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &GtkHost::on_app_scheme, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context_, kFileScheme, &GtkHost::on_file_scheme, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  // A secure scheme is not blocked as mixed content, and a CORS-enabled one may be the target of
  // cross-origin requests. The pages need the second for local files, because kFileScheme is
  // another origin than their own.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);

  // WebKit needs both this permission on the context and the view's is-controlled-by-automation
  // property; create_window sets the latter from the same automation_ value.
  if (automation_) {
    logger()->warn("automation allowed: a WebDriver may drive the windows");
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* info = webkit_application_info_new();
          webkit_application_info_set_name(info, kProductName);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          // The session drives the main window as it is; it opens no window of its own.
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> GtkWidget* {
                             WindowEntry* w = static_cast<GtkHost*>(self)->find("main");
                             // After the main window has closed its view is null, and the session
                             // is given none.
                             return w && w->view ? GTK_WIDGET(w->view) : nullptr;
                           }),
                           self);
        }),
        this);
  }
}

// Builds a window that is hidden and has no page yet; callers load the page and show the window
// when they are ready. The bridge script, settings and signal handlers are in place before that
// first load. The returned pointer stays owned by windows_.
WindowEntry* GtkHost::create_window(const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->host = this;
  entry->label = config.label;

  // One content manager for each window lets the message signal carry this window's entry, from
  // which on_message takes the label.
  auto* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qv",
                   G_CALLBACK(&GtkHost::on_message), entry.get());
  // The label is written as JSON, so quotes or backslashes in it still give a valid JavaScript
  // string. It is assigned ahead of the bridge script's text, so it is already set when that part
  // runs.
  std::string script = "window.__QV_LABEL__ = " + json(config.label).dump() + ";\n" +
                       bridge_flavour(lib::development_build()) + std::string(bridge_script());
  // The script goes only into the application's own addresses, only into the top frame and before
  // the page's own scripts. A frame inside the page gets no bridge from it.
  const char* allow[] = {"qv-app://*/*", nullptr};
  auto* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // These three properties can be set only while the view is constructed, hence one g_object_new
  // call instead of setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
      "is-controlled-by-automation", static_cast<gboolean>(automation_), nullptr));
  g_object_unref(content);
  // The copy belongs to the view and is freed with it, so the logging handlers below can name the
  // window without needing its entry.
  g_object_set_data_full(G_OBJECT(view), "qv-label", g_strdup(config.label.c_str()), g_free);
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
  g_signal_connect(
      view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "qv-label"));
        const char* title = webkit_web_view_get_title(v);
        logger()->debug("web view {} title: {}", label ? label : "?", title ? title : "");
      }),
      nullptr);
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "qv-label"));
        logger()->debug("web view {} loaded {}", label ? label : "?", webkit_web_view_get_uri(v));
      }),
      nullptr);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowEntry*>(data);
                     w->press_button = e->button;
                     // Root coordinates, as gtk_window_begin_move_drag expects them; the event's
                     // plain x and y are relative to its window.
                     w->press_x = static_cast<gint>(e->x_root);
                     w->press_y = static_cast<gint>(e->y_root);
                     w->press_time = e->time;
                     // FALSE lets the press go on to the page, which still has to react to the
                     // click.
                     return FALSE;
                   }),
                   entry.get());

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // Only the minimum size is marked as set, so GTK ignores the zero fields of the structure.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  auto* overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(overlay));
  g_signal_connect(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* w = static_cast<WindowEntry*>(data);
        // Cleared before the loop below, which looks for windows still open and must not find this
        // one. The entry itself stays in the map, so handlers that hold its address remain valid.
        w->window = nullptr;
        w->view = nullptr;
        w->overlay = nullptr;
        // The application ends with its last window; the screenshot tool's windows
        // (capture and pinned pictures) do not keep it alive.
        for (auto& [label, other] : w->host->windows_) {
          if (other->window && !label.starts_with("snip-") && !label.starts_with("pin-")) {
            return;
          }
        }
        gtk_main_quit();
      }),
      entry.get());

  entry->window = window;
  entry->view = view;
  entry->overlay = overlay;
  // Taken before the move, which leaves entry empty.
  auto* raw = entry.get();
  // If the label was used before, the assignment deletes the old entry, so its window must already
  // be destroyed: that window's handlers point to the entry.
  windows_[config.label] = std::move(entry);
  return raw;
}

// Also returns the entry of a window that has been destroyed; null means that no window was ever
// created with this label.
WindowEntry* GtkHost::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves response decisions to WebKit's default. The cast below fits only navigation and
  // new-window decisions, so this type has to leave first.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The program's web views show only the program's own pages; remote addresses go through
  // shell|open in the user's browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with(std::string(kAppOrigin) + "/")) {
    return FALSE;
  }
  // New-window requests end here even for the program's own pages, since only a navigation in
  // place is let through above. TRUE tells WebKit that the decision has been made.
  logger()->warn("refused navigation to {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Turns one bridge message into an InvokeRequest. Label and origin come from the window's entry
// and its view and not from the message, so a page cannot speak for another window. The handler
// returns TRUE because the answer is sent by the Reply object, possibly long after this call.
gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  InvokeRequest req;
  req.label = w->label;
  req.from_app_origin = from_app_origin(w->view);

  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  // A cmd that is missing or not a string leaves the name empty; the request still goes on to
  // invoke.
  if (cmd && jsc_value_is_string(cmd)) {
    gchar* c = jsc_value_to_string(cmd);
    req.name = c;
    g_free(c);
  }
  if (cmd) g_object_unref(cmd);
  JSCValue* bytes_flag = jsc_value_object_get_property(value, "bytes");
  const bool is_bytes = bytes_flag && jsc_value_to_boolean(bytes_flag);
  if (bytes_flag) g_object_unref(bytes_flag);
  // The argument is bounded on its raw form, before it is copied or parsed into a tree.
  std::optional<std::string_view> refused;
  // The argument's raw size in bytes, kept until the reply has gone out and then reported to
  // memory_return.
  std::size_t args_size = 0;
  JSCValue* args = jsc_value_object_get_property(value, "args");
  if (is_bytes) {
    lib::Bytes out;
    // A message marked as bytes but without a typed array becomes an empty byte argument. The data
    // belongs to the page's array, so accepted bytes are copied before args is released below.
    if (args && jsc_value_is_typed_array(args)) {
      gsize len = 0;
      auto* p = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(args, &len));
      args_size = len;
      refused = lib::refuse_call_args_size(len);
      if (!refused) out.assign(p, p + len);
    }
    req.args = std::move(out);
  } else if (!args || jsc_value_is_undefined(args)) {
    // Missing arguments count as an empty object, as do those for which no JSON text can be made.
    req.args = json::object();
  } else {
    gchar* text = jsc_value_to_json(args, 0);
    if (text) {
      const std::string_view view(text);
      args_size = view.size();
      refused = lib::refuse_call_args_text(view);
      // With exceptions switched off, text that does not parse gives a discarded value instead of
      // a throw through WebKit's C frames.
      req.args = refused ? json::object() : json::parse(view, nullptr, false);
    } else {
      req.args = json::object();
    }
    g_free(text);
  }
  if (args) g_object_unref(args);

  // The answer usually comes after this handler has returned, so the reply and its script context
  // each get a reference here. finish and refuse both drop the two references, so exactly one of
  // them must run for each message.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  auto finish = [reply, js](JSCValue* v) {
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // A failure rejects the page's promise with the error's JSON as its message; a success is the
  // reply's JSON text as it came, so a large reply is not copied into an envelope first.
  auto refuse = [reply, js](const std::string& error_json) {
    webkit_script_message_reply_return_error_message(reply, error_json.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // A raw pointer into the host, which exists until the process ends, so a late reply may still
  // use it.
  platform::IdleMemoryReturn* memory_return = &w->host->memory_return_;
  // The first callback takes JSON text or an error, the second raw bytes. A command may answer
  // from a worker thread, so script values are made only inside on_main_thread.
  lib::Reply answer(
      [finish, refuse, js, memory_return, args_size](bool ok, std::string text) {
        on_main_thread(
            [finish, refuse, js, memory_return, args_size, ok, text = std::move(text)]() mutable {
              if (ok) {
                finish(jsc_value_new_string(js, text.c_str()));
              } else {
                refuse(text);
              }
              // A large argument leaves its text and tree behind as a large reply does.
              const std::size_t size = std::max(text.size(), args_size);
              // Swapping with a temporary gives the buffer back at once; clear would keep its
              // capacity, and the memory reported on the next line would still be held.
              std::string().swap(text);
              memory_return->reply_freed(size);
            });
      },
      [finish, js, memory_return](std::string bytes) {
        // WebKit's reply does not carry an ArrayBuffer to the page as one: the bytes travel as
        // marked base64 text, which the bridge script turns back into an ArrayBuffer.
        on_main_thread([finish, js, memory_return, bytes = std::move(bytes)]() mutable {
          // Base64 makes 4 characters of 3 bytes, so 3,000,000 bytes travel as 4,000,000
          // characters plus the mark, and it is this larger size that is reported.
          std::string text = std::string(kBytesReplyMark) + b64::encode(bytes);
          finish(jsc_value_new_string(js, text.c_str()));
          const std::size_t size = text.size();
          std::string().swap(text);
          std::string().swap(bytes);
          memory_return->reply_freed(size);
        });
      });
  // An oversized argument is answered only here because the rejection needs the reply and the
  // references taken above. The command itself is not run.
  if (refused) {
    answer.reject_text(std::string(*refused));
    return TRUE;
  }
  w->host->core_->invoke(std::move(req), std::move(answer));
  return TRUE;
}

namespace {

// Answers a scheme request from memory. The bytes move into a heap string that the GBytes deletes
// once the stream is done with it; the size is read first, because the move empties the parameter.
// headers may be null; otherwise the response takes them over and the caller must not free them.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, const char* type,
                       int status, const char* reason, SoupMessageHeaders* headers) {
  auto size = static_cast<gint64>(bytes.size());
  auto* holder = new std::string(std::move(bytes));
  GBytes* gb = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  g_bytes_unref(gb);
  auto* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Fails the request as a load error instead of sending an HTTP status. Every reason carries the
// same not-found code, and only the text differs.
void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

}  // namespace

// Serves the program's pages from the context's assets. An asset with a policy is sent with it as
// a Content-Security-Policy header; without one headers stays null and none are set.
void GtkHost::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->context_.assets, path ? path : "");
  if (!served) return finish_not_found(request, "not found");
  SoupMessageHeaders* headers = nullptr;
  if (!served->policy.empty()) {
    headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(served->policy).c_str());
  }
  finish_with_bytes(request, std::move(served->bytes), served->media_type.c_str(), 200, "OK",
                    headers);
}

// Serves a local file to the program's pages. The view must belong to one of the windows and show
// the application's origin, setup must be done, and the scope must admit the path. A planned
// status of 200 streams the whole file, 206 reads one range into memory, and anything else sends
// an empty body.
void GtkHost::on_file_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  auto* view = webkit_uri_scheme_request_get_web_view(request);
  bool ours = false;
  // The view is tested for null first, so the entry of a closed window cannot match a request that
  // has no view.
  for (auto& [label, w] : self->windows_) ours = ours || (w->view && w->view == view);
  if (!ours || !from_app_origin(view) || !self->setup_done_) {
    return finish_not_found(request, "forbidden");
  }
  std::string_view raw = webkit_uri_scheme_request_get_path(request);
  if (raw.starts_with('/')) raw.remove_prefix(1);
  // Decoding comes before the check, so the scope judges the path that would really be opened.
  // From here on only its result is used, not the requested text.
  auto real = self->core_->scope().check(text::percent_decode(raw));
  if (!real) return finish_not_found(request, "forbidden");

  std::error_code ec;
  auto total = static_cast<std::uint64_t>(fs::file_size(*real, ec));
  // On failure file_size returns the largest possible value, so total means nothing until ec has
  // been checked.
  if (ec) return finish_not_found(request, "unreadable");
  std::optional<std::string_view> range;
  if (auto* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  auto plan = plan_file_range(total, range, kMaxFileChunk);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!plan.content_range.empty()) {
    soup_message_headers_append(headers, "Content-Range", plan.content_range.c_str());
  }
  std::string type(local_file_media_type(*real));
  if (plan.status == 200) {
    // The whole file is streamed from disk as WebKit reads it.
    GFile* file = g_file_new_for_path(real->c_str());
    GFileInputStream* in = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    // The response has not taken the headers yet, so this way out frees them itself.
    if (!in) {
      soup_message_headers_unref(headers);
      return finish_not_found(request, "unreadable");
    }
    auto* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), static_cast<gint64>(total));
    g_object_unref(in);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  std::string body;
  if (plan.status == 206) {
    std::ifstream in(*real, std::ios::binary);
    body.resize(plan.length);
    in.seekg(static_cast<std::streamoff>(plan.offset));
    in.read(body.data(), static_cast<std::streamsize>(plan.length));
    // If the file has shrunk since its size was read, fewer bytes arrive; the body is cut to what
    // was read, so no zero bytes are sent as content.
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  finish_with_bytes(request, std::move(body), type.c_str(), plan.status,
                    plan.status == 206 ? "Partial Content" : "Range Not Satisfiable", headers);
}

// Sends an event to the pages; an empty label means every window. message is pasted into the
// script as source text, so it must already be valid JSON. Views that are closed or away from the
// application's origin are skipped, and the test of window.__QV__ drops an event that arrives
// before the bridge exists.
void GtkHost::deliver_event(std::string_view label, const std::string& message) {
  on_main_thread([this, label = std::string(label), message] {
    std::string script = "window.__QV__ && window.__QV__.__deliver(" + message + ");";
    for (auto& [l, w] : windows_) {
      if (!label.empty() && l != label) continue;
      if (!w->view || !from_app_origin(w->view)) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

namespace {

// {width, height} from either the bare object or the {value: {data: ...}} form.
std::optional<std::pair<int, int>> size_arg(const json& args, const char* a, const char* b) {
  // Each step goes one level down where its key exists: {value: {data: {width: 80, height: 60}}}
  // ends at the inner object and gives 80 and 60, while the bare object is read as it stands. A
  // position key is unwrapped in the same way.
  const json* v = &args;
  if (v->contains("value")) v = &(*v)["value"];
  if (v->is_object() && v->contains("data")) v = &(*v)["data"];
  if (v->is_object() && v->contains("position")) v = &(*v)["position"];
  if (!v->is_object() || !(*v).contains(a) || !(*v).contains(b) || !(*v)[a].is_number() ||
      !(*v)[b].is_number()) {
    return std::nullopt;
  }
  // Fractions are cut off, so 80.9 becomes 80.
  return std::pair{(*v)[a].get<int>(), (*v)[b].get<int>()};
}

// Null when the display has no seat or the seat has no pointer, so callers must test the result.
GdkDevice* pointer_of(GtkWindow* window) {
  auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace

// Runs one window command on the main thread. Commands that act fall through to the shared null
// result at the end, queries return their value at once, and an unknown name is an error. gdk is
// null until the window has been realized, so the branches that use it test it first.
Result<json> GtkHost::window_command(WindowEntry& w, std::string_view command, const json& args) {
  GtkWindow* win = w.window;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  if (command == "close") {
    // Takes the same way as the title bar's close button, which leads to the destroy handler set
    // in create_window.
    gtk_window_close(win);
  } else if (command == "minimize") {
    gtk_window_iconify(win);
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (command == "start_dragging") {
    // The command arrives as a script message without a GDK event, so the press saved by
    // create_window's handler stands in for it. The window system needs its button and time to
    // take over the drag.
    gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_x, w.press_y,
                               w.press_time);
  } else if (command == "set_size") {
    auto size = size_arg(args, "width", "height");
    if (!size) return fail(AppError::other("missing required key size"));
    gtk_window_resize(win, size->first, size->second);
  } else if (command == "set_focus") {
    gtk_window_present(win);
  } else if (command == "show") {
    gtk_widget_show_all(GTK_WIDGET(win));
  } else if (command == "set_cursor_position") {
    auto pos = size_arg(args, "x", "y");
    auto* pointer = pointer_of(win);
    if (!pos || !pointer || !gdk) return fail(AppError::other("missing required key position"));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    gdk_device_warp(pointer, gtk_widget_get_screen(GTK_WIDGET(win)), ox + pos->first,
                    oy + pos->second);
  } else if (command == "cursor_position") {
    auto* pointer = pointer_of(win);
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK reports its own logical units; times the scale they become physical pixels, so x 100 at
    // scale 2 is answered as 200.
    return json{{"x", x * scale}, {"y", y * scale}};
  } else if (command == "is_maximized") {
    return json(static_cast<bool>(gtk_window_is_maximized(win)));
  } else if (command == "is_minimized") {
    return json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (command == "is_focused") {
    return json(static_cast<bool>(gtk_window_is_active(win)));
  } else if (command == "is_visible") {
    return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
  } else if (command == "is_decorated") {
    return json(static_cast<bool>(gtk_window_get_decorated(win)));
  } else if (command == "is_resizable") {
    return json(static_cast<bool>(gtk_window_get_resizable(win)));
  } else if (command == "title") {
    const char* t = gtk_window_get_title(win);
    return json(t ? t : "");
  } else if (command == "scale_factor") {
    return json(static_cast<double>(scale));
  } else if (command == "inner_size" || command == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return json{{"width", width * scale}, {"height", height * scale}};
  } else {
    return fail(AppError::other(unsupported_plugin_text("plugin:window|" + std::string(command))));
  }
  return json(nullptr);
}

namespace {

// What a dialog's response handler needs. One is allocated for each dialog, and the handler takes
// it over and frees it, so the handler must run just once.
struct DialogCall {
  lib::Reply reply;
  bool multiple = false;
};

// Turns the caller's name and extensions entries into GTK filters, so the extension png becomes
// the pattern *.png. Entries that are not objects and extensions that are not strings are skipped.
// The chooser takes ownership of each filter.
void add_filters(GtkFileChooser* chooser, const json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& ext : f["extensions"]) {
        if (ext.is_string()) {
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

// Opens a dialog and returns at once; the response handler answers when the user does. A file
// dialog resolves to a path, to a list of paths when multiple is set, or to null when cancelled. A
// message resolves to true for OK or Yes.
void GtkHost::dialog_command(WindowEntry& w, std::string_view command, const json& args,
                             lib::Reply reply) {
  // The options may sit under their own key or be the arguments themselves. The reference points
  // into args, so it is used only before this call returns.
  const json& options =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  if (command == "open" || command == "save") {
    const bool save = command == "save";
    // A save dialog ignores directory, and multiple further down, as it names a single file.
    const bool directory = !save && options.value("directory", false);
    auto action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = options.value("title", std::string());
    // Without a title GTK shows the program's file name; these are the titles Windows' own
    // dialogs carry when the caller gives none.
    if (title.empty()) title = save ? "另存为" : (directory ? "选择文件夹" : "打开");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), w.window, action,
                                                               save ? "保存" : "打开", "取消");
    auto* chooser = GTK_FILE_CHOOSER(native);
    auto* call = new DialogCall{reply, !save && options.value("multiple", false)};
    gtk_file_chooser_set_select_multiple(chooser, call->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      fs::path def = options["defaultPath"].get<std::string>();
      std::error_code ec;
      // An existing folder is opened as it is. Other paths are split: /home/u/a.png opens /home/u,
      // and a save dialog also proposes a.png. A bare a.png has no parent, so it sets at most the
      // name.
      if (fs::is_directory(def, ec)) {
        gtk_file_chooser_set_current_folder(chooser, def.c_str());
      } else {
        if (def.has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, def.parent_path().c_str());
        }
        if (save) gtk_file_chooser_set_current_name(chooser, def.filename().c_str());
      }
    }
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       // Takes the call back from the raw signal data, so it is freed when the
                       // handler ends.
                       std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                       json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         json paths = json::array();
                         for (GSList* n = names; n; n = n->next) {
                           paths.push_back(static_cast<char*>(n->data));
                         }
                         // GTK hands over both the list and its strings, so both are freed here,
                         // after the paths have been copied into JSON.
                         g_slist_free_full(names, g_free);
                         if (call->multiple) {
                           result = paths;
                         } else if (!paths.empty()) {
                           result = paths[0];
                         }
                       }
                       call->reply.resolve(nlohmann::ordered_json(result));
                       // A native chooser is a plain object and not a widget, so the creator's
                       // reference is dropped instead of calling gtk_widget_destroy.
                       g_object_unref(dialog);
                     }),
                     call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return;
  }
  if (command == "message") {
    // Unknown kinds are shown as info, and unknown button sets as a single OK button.
    std::string kind = args.value("kind", std::string("info"));
    auto type = kind == "error"     ? GTK_MESSAGE_ERROR
                : kind == "warning" ? GTK_MESSAGE_WARNING
                                    : GTK_MESSAGE_INFO;
    std::string buttons = args.value("buttons", std::string("Ok"));
    auto set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
               : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                     : GTK_BUTTONS_OK;
    // The message is passed through a %s format, so a percent sign in it is shown as it is and not
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(w.window, GTK_DIALOG_MODAL, type, set, "%s",
                                               args.value("message", std::string()).c_str());
    std::string title = args.value("title", std::string());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* call = new DialogCall{reply, false};
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
          // Closing the dialog without a button gives another response code and so resolves to
          // false, like Cancel or No.
          call->reply.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        call);
    gtk_widget_show_all(dialog);
    return;
  }
  reply.reject_text(unsupported_plugin_text("plugin:dialog|" + std::string(command)));
}

// Takes a call from any thread and answers through reply. The command has the form plugin|name:
// dialog|save reaches dialog_command as save, and a plug-in other than dialog is treated as a
// window command. The work is queued whole, so the window is looked up only when it is about to be
// used.
void GtkHost::window_plugin(std::string command, json args, std::string label, lib::Reply reply) {
  on_main_thread([this, command = std::move(command), args = std::move(args),
                  label = std::move(label), reply]() mutable {
    WindowEntry* w = find(label);
    if (!w || !w->window) return reply.reject_text("window " + label + " not found");
    auto bar = command.find('|');
    // Without a bar find gives npos, and npos + 1 wraps to 0, so a plain close is both the plug-in
    // and the command name. Both views point into command, which the closure owns.
    std::string_view plugin = std::string_view(command).substr(0, bar);
    std::string_view cmd = std::string_view(command).substr(bar + 1);
    if (plugin == "dialog") return dialog_command(*w, cmd, args, reply);
    auto r = window_command(*w, cmd, args);
    if (r) {
      reply.resolve(nlohmann::ordered_json(*r));
    } else {
      reply.reject(r.error());
    }
  });
}

// Restarts by ending the loop, after which run passes restart_ to exit_process. The mutex makes
// testing loop_running_ and setting restart_ one step, since run clears the flag under the same
// mutex. Without a running loop the restart happens here, with the lock still held.
void GtkHost::request_restart() {
  std::unique_lock lock(exit_mu_);
  if (loop_running_) {
    restart_ = true;
    // On the main thread this quits in place, yet gtk_main returns only after the current
    // callback, so run does not reach for the mutex while it is held here.
    on_main_thread([] { gtk_main_quit(); });
    return;
  }
  logger()->error("failed to request exit: the event loop is not running");
  exit_process(true);
}

// Receives another launch's arguments. Moving to the main thread means that setup_done_ and
// early_launches_ need no lock; a launch that comes before setup is done is queued there.
void GtkHost::second_instance(std::vector<std::string> args, std::string cwd) {
  on_main_thread([this, args = std::move(args), cwd = std::move(cwd)] {
    if (!setup_done_) {
      early_launches_.emplace_back(args, cwd);
      return;
    }
    logger()->info("second launch handed over {} argument(s)", args.size());
    on_second_instance(*core_, core_->runtime(), core_->deps().auth, core_->deep_links(), args,
                       cwd);
  });
}

// Runs `f` on the GTK thread and waits for its value; on that thread it runs at once.
template <class F, class R = std::invoke_result_t<F&>>
R on_main_thread_wait(F f) {
  // Waiting on the main thread would block the very loop that has to run f, so f is called
  // directly there.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  // The promise is shared because std::function needs a callable that can be copied, which a
  // promise cannot. f must return a value, as set_value is given its result.
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  on_main_thread([done, f = std::move(f)]() mutable { done->set_value(f()); });
  // This wait is also what lets callers pass lambdas that hold their local variables by reference.
  return fut.get();
}

// The screenshot tool's windows: built at run time for the embedded pages, hidden at creation,
// frameless, above the others, without a taskbar or pager entry and not focused when mapped.
// Positions and sizes come in physical pixels and are divided by the monitor's scale for GTK.
class GtkScreenshotDesktop final : public core::screenshot::ScreenshotDesktop {
 public:
  explicit GtkScreenshotDesktop(GtkHost& host) : host_(host) {}

  std::vector<std::string> window_labels() override {
    return on_main_thread_wait([this] {
      std::vector<std::string> out;
      for (auto& [label, w] : host_.windows_) {
        if (w->window) out.push_back(label);
      }
      return out;
    });
  }
  bool window_exists(const std::string& label) override {
    return on_main_thread_wait([&] { return live(label) != nullptr; });
  }
  // Creates the window, connects on_destroyed and starts loading the page in one step on the main
  // thread. Without a logical size the window starts as 1 by 1 and is not centred, so it needs
  // move_resize to get its real place.
  core::screenshot::TextStatus build_window(const core::screenshot::WindowRequest& wanted,
                                            std::function<void()> on_destroyed) override {
    return on_main_thread_wait([&]() -> core::screenshot::TextStatus {
      // Only a live window counts as a duplicate; once it has been destroyed its label may be used
      // again.
      if (live(wanted.label))
        return std::unexpected("a window labelled " + wanted.label + " exists");
      WindowConfig config;
      config.label = wanted.label;
      config.page = wanted.page;
      config.title = wanted.title;
      config.width = wanted.logical_size ? wanted.logical_size->first : 1;
      config.height = wanted.logical_size ? wanted.logical_size->second : 1;
      config.decorations = false;
      config.resizable = wanted.resizable;
      config.visible = false;
      config.focus = false;
      WindowEntry* w = host_.create_window(config);
      if (!w || !w->window)
        return std::unexpected("window " + wanted.label + " could not be built");
      gtk_window_set_keep_above(w->window, TRUE);
      gtk_window_set_skip_taskbar_hint(w->window, TRUE);
      gtk_window_set_skip_pager_hint(w->window, TRUE);
      gtk_window_set_focus_on_map(w->window, FALSE);
      if (wanted.logical_size) centre_on_work_area(w->window, *wanted.logical_size);
      // The signal connection owns this heap copy, and its destroy notify deletes it. Connected
      // with G_CONNECT_AFTER, the callback runs behind create_window's own destroy handler, so the
      // window already reads as closed by then.
      auto* hook = new std::function<void()>(std::move(on_destroyed));
      g_signal_connect_data(
          w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          hook, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          G_CONNECT_AFTER);
      const std::string uri = std::string(kAppOrigin) + "/" + wanted.page;
      webkit_web_view_load_uri(w->view, uri.c_str());
      return {};
    });
  }
  // Adds one more callback to an existing window, beside the one given to build_window. False
  // means there is no such window and the callback will not run.
  bool watch_destroyed(const std::string& label, std::function<void()> on_destroyed) override {
    return on_main_thread_wait([&] {
      WindowEntry* w = live(label);
      if (!w) return false;
      auto* hook = new std::function<void()>(std::move(on_destroyed));
      g_signal_connect_data(
          w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          hook, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          G_CONNECT_AFTER);
      return true;
    });
  }
  core::screenshot::TextStatus move_resize(const std::string& label, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height) override {
    return with(label, [&](WindowEntry& w) {
      // Converts physical pixels to GTK's units: at scale 2, x 300 and width 801 become 150 and
      // 400. Sizes are kept at 1 or more, as GTK refuses to resize to 0.
      const int scale = scale_at(x, y);
      gtk_window_move(w.window, x / scale, y / scale);
      gtk_window_resize(w.window, std::max(1, static_cast<int>(width) / scale),
                        std::max(1, static_cast<int>(height) / scale));
    });
  }
  core::screenshot::TextStatus show(const std::string& label) override {
    return with(label, [](WindowEntry& w) { gtk_widget_show_all(GTK_WIDGET(w.window)); });
  }
  core::screenshot::TextStatus focus(const std::string& label) override {
    // Activating the window alone does not choose a widget, so the web view is focused as well and
    // key presses reach the page.
    return with(label, [](WindowEntry& w) {
      gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  // Keeps the window and its loaded page, so show can bring it back; destroy ends both and fires
  // the destroyed callbacks.
  core::screenshot::TextStatus hide(const std::string& label) override {
    return with(label, [](WindowEntry& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  core::screenshot::TextStatus destroy(const std::string& label) override {
    return with(label, [](WindowEntry& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
  }
  // An empty result means that the window does not exist, which callers can tell from a window
  // that is merely not active.
  std::optional<bool> has_focus(const std::string& label) override {
    return on_main_thread_wait([&]() -> std::optional<bool> {
      WindowEntry* w = live(label);
      if (!w) return std::nullopt;
      return gtk_window_is_active(w->window) != FALSE;
    });
  }
  std::size_t monitor_count() override {
    return on_main_thread_wait([] {
      GdkDisplay* d = gdk_display_get_default();
      return d ? static_cast<std::size_t>(gdk_display_get_n_monitors(d)) : std::size_t{0};
    });
  }
  // Without a session the event still goes out, with JSON null as its payload.
  void send_session(const std::string& label, const std::optional<std::string>& session) override {
    host_.core_->emit_event("screenshot-session", session ? json(*session) : json(), label);
  }
  // Shows the save dialog over the parent window and waits for the user. A cancelled dialog is a
  // success without a path, so callers can tell it from a failure.
  core::screenshot::TextResult<std::optional<std::filesystem::path>> save_dialog(
      const std::string& parent, const std::string& filter_name, const std::string& extension,
      const std::string& proposed) override {
    json args = {{"options",
                  {{"filters", json::array({{{"name", filter_name},
                                             {"extensions", json::array({extension})}}})},
                   {"defaultPath", proposed}}}};
    auto answer = ask("dialog|save", std::move(args), parent);
    if (!answer.first) return std::unexpected(answer.second);
    auto value = json::parse(answer.second, nullptr, false);
    // Text that does not parse gives a discarded value, which is neither null nor a string and so
    // ends in the error below.
    if (value.is_null()) return std::optional<std::filesystem::path>();
    // The empty string is tested before front is called, which needs at least one character. Only
    // an absolute path is accepted.
    if (!value.is_string() || value.get<std::string>().empty() ||
        value.get<std::string>().front() != '/') {
      return std::unexpected(std::string("the chosen location is not a local file path"));
    }
    return std::optional<std::filesystem::path>(value.get<std::string>());
  }
  // The dialog belongs to the main window; when that is closed the call is rejected and the
  // message remains only in the log.
  void message_dialog(const std::string& title, const std::string& message) override {
    // The answer is not used; nobody waits for it.
    host_.window_plugin("dialog|message",
                        {{"title", title}, {"message", message}, {"kind", "error"}}, "main",
                        lib::Reply([message](bool ok, std::string) {
                          if (!ok) logger()->warn("screenshot message not shown: {}", message);
                        }));
  }

 private:
  // Gives an entry only while its window exists. It reads the window map, so it must run on the
  // main thread; its callers reach it through on_main_thread_wait.
  WindowEntry* live(const std::string& label) {
    WindowEntry* w = host_.find(label);
    return w && w->window ? w : nullptr;
  }
  // Runs f on the main thread with a live window and turns a missing one into an error text, so f
  // need not test the window itself.
  template <class F>
  core::screenshot::TextStatus with(const std::string& label, F f) {
    return on_main_thread_wait([&]() -> core::screenshot::TextStatus {
      WindowEntry* w = live(label);
      if (!w) return std::unexpected("window " + label + " not found");
      f(*w);
      return {};
    });
  }
  // The scale of the monitor whose physical area holds the point; 1 when none does.
  static int scale_at(std::int32_t x, std::int32_t y) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return 1;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      // Monitor geometry is in GTK's units and is scaled up to match the point: origin 1920 and
      // width 1920 at scale 2 cover x from 3840 up to 7680. The right and bottom edges are left
      // out, so neighbours that share an edge do not both match.
      if (x >= g.x * s && y >= g.y * s && x < (g.x + g.width) * s && y < (g.y + g.height) * s) {
        return s;
      }
    }
    return 1;
  }
  static void centre_on_work_area(GtkWindow* window, std::pair<int, int> size) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    // A display may have no primary monitor; the first one then takes its place. With no monitor
    // at all the window stays where it is.
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    // The work area leaves out panels and docks. On an area from 0 with width 1920, a window 800
    // wide goes to (1920 - 800) / 2 = 560.
    gtk_window_move(window, area.x + (area.width - size.first) / 2,
                    area.y + (area.height - size.second) / 2);
  }
  // A window or dialog plug-in call and its answer: (ok, JSON text or error text).
  std::pair<bool, std::string> ask(std::string command, json args, const std::string& label) {
    // Blocks until the reply comes, so it must not be called on the main thread: the dialog's
    // response is handled there and could not arrive during the wait.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = done->get_future();
    host_.window_plugin(std::move(command), std::move(args), label,
                        lib::Reply([done](bool ok, std::string text) {
                          // Errors arrive as JSON text. A string is unwrapped so that callers get
                          // plain words, and anything else is passed on as it came.
                          if (!ok) {
                            auto v = json::parse(text, nullptr, false);
                            if (v.is_string()) text = v.get<std::string>();
                          }
                          done->set_value({ok, std::move(text)});
                        }));
    return fut.get();
  }

  GtkHost& host_;
};

// Runs once from the main loop, after run has made the core and the windows. setup_app must
// succeed before setup_done_ is set, waiting launches are replayed and pages are loaded; a failure
// on the way ends the process through stop.
void GtkHost::finish_setup() {
  SetupOptions options;
  options.screenshot.desktop = std::make_shared<GtkScreenshotDesktop>(*this);
  options.screenshot.clipboard = make_gtk_image_clipboard(&on_main_thread);
  // The file is the argument after the switch, so --model-pins as the last argument stops the
  // start. The pins go into the deps before setup_app runs.
  if (auto at = std::ranges::find(args_, kModelPinsSwitch); at != args_.end()) {
    if (at + 1 == args_.end()) stop(std::string(kModelPinsSwitch) + " needs a file");
    if (auto r = use_model_pins_file(core_->deps(), *(at + 1)); !r) {
      stop("model pins: " + format_app_error(r.error()));
    }
  }
  {
    // The surrounding block destroys the progress window before the pages appear. The callback
    // refers to this local, so it must not be called after setup_app has returned.
    MoveProgressWindow move_window;
    options.move_progress = [&move_window](std::uint64_t done, std::uint64_t total) {
      move_window.show(done, total);
    };
    if (auto r = setup_app(*core_, args_, std::move(options)); !r) {
      auto text = format_app_error(r.error());
      logger()->error("setup step failed: {}", text);
      stop("error while running the setup step: " + text);
    }
  }
  setup_done_ = true;
  // The saved theme's background from the first frame, in the window and in its web view: no
  // white window while the page loads.
  auto settings = core_->deps().settings;
  // Missing settings count as the light theme.
  const bool dark = settings && lib::settings_snapshot(*settings).theme == lib::Theme::kDark;
  const char* colour = dark ? "#17171b" : "#f6f6f8";
  GdkRGBA background;
  gdk_rgba_parse(&background, colour);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, (std::string("window { background-color: ") + colour + "; }").c_str(), -1, nullptr);
  for (auto& [label, w] : windows_) {
    webkit_web_view_set_background_color(w->view, &background);
    // This window only: the file dialogs keep the desktop's own look.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Each style context keeps its own reference to the provider, so this one can go.
  g_object_unref(css);
  // Replayed only after setup, since handling a launch takes the auth client from the core's deps.
  for (auto& [args, cwd] : early_launches_)
    on_second_instance(*core_, core_->runtime(), core_->deps().auth, core_->deep_links(), args,
                       cwd);
  early_launches_.clear();
  // The pages are loaded last, so their first calls find the setup complete.
  for (const auto& config : context_.config.windows) {
    WindowEntry* w = find(config.label);
    std::string uri = std::string(kAppOrigin) + "/" + config.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
  }
}

// Releases the lock, starts the successor if one is wanted, flushes the output and ends. A restart
// that fails is only logged, and this process ends all the same.
void GtkHost::exit_process(bool restart) {
  // The new process must find the lock free.
  if (instance_) instance_->release();
  if (restart) {
    // The same arguments; argument 0 stays what this launch was given.
    std::vector<char*> argv;
    // The pointers lead into args_, which stays alive through the spawn, and the null after them
    // ends the list as posix_spawn requires.
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto exe = platform::current_executable();
    pid_t pid = 0;
    // A fresh start: nothing this process opened (database, display, web processes) but the
    // standard streams reaches the new one.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // posix_spawn returns its error number instead of setting errno, which is why rc goes to
    // strerror. An unknown program path is reported through the same variable as ENOENT.
    int rc =
        exe ? posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), environ) : ENOENT;
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      logger()->error("failed to restart app: {}", std::strerror(rc));
    } else {
      logger()->info("restarted as pid {}", pid);
    }
  }
  spdlog::default_logger()->flush();
  // Background tasks may still hold the runtime; the process ends here without unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}

// The order matters: windows need the web context, and finish_setup needs both the core and the
// windows. Setup is queued as idle work so that it runs inside gtk_main. The call does not return,
// as exit_process ends the process.
int GtkHost::run() {
  create_context();
  web_views_ = make_gtk_web_views(
      {.on_main_thread = &on_main_thread,
       .find_parent = [this](std::string_view label) -> GtkOverlay* {
         WindowEntry* w = find(std::string(label));
         return w && w->window ? w->overlay : nullptr;
       },
       .app_data_dir = []() -> Result<fs::path> {
         if (auto dir = platform::app_data_dir()) return *dir;
         return fail(AppError::other("the application data directory is not known"));
       }});
  core_ = std::make_unique<ShellCore>(context_, runtime_, *this);
  if (auto r = core_->register_commands(); !r) {
    stop("could not build the application: " + format_app_error(r.error()));
  }
  // A width of 0 means no icon. Pixels are RGBA with 4 bytes each, so a row of 32 takes 128 bytes.
  if (context_.icon.width > 0) {
    // The pixels are constant data of the program: the image refers to them without copying.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        const_cast<guchar*>(context_.icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        context_.icon.width, context_.icon.height, context_.icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  for (const auto& config : context_.config.windows) create_window(config);
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<GtkHost*>(data)->finish_setup();
        return G_SOURCE_REMOVE;
      },
      this);
  // A termination request only quits the loop, so the program ends through exit_process just as it
  // does after its last window.
  platform::on_termination_request([] { on_main_thread([] { gtk_main_quit(); }); });
  {
    // Set before gtk_main is entered, so a restart asked for by the first setup step already goes
    // through the loop.
    std::lock_guard lock(exit_mu_);
    loop_running_ = true;
  }
  gtk_main();
  // Held until the process ends: a restart asked for from now on waits for this exit path.
  exit_mu_.lock();
  loop_running_ = false;
  exit_process(restart_);
}

}  // namespace

// Checks the switches, builds the context, claims the single instance and only then opens the
// display, so a second launch can hand over its arguments without one. It returns 0 after such a
// handover; otherwise the process ends in stop or exit_process.
int run_application(int argc, char** argv) {
  log::init_logging();
  std::vector<std::string> args(argv, argv + argc);
  logger()->info("starting {} {} as pid {}", kProductName, kAppVersion, ::getpid());
  const bool automation = std::ranges::find(args, kAutomationSwitch) != args.end();
  // Outside a development build either switch stops the start with a message instead of being
  // silently ignored.
  for (auto test_switch : {kAutomationSwitch, kModelPinsSwitch}) {
    if (!lib::development_build() && std::ranges::find(args, test_switch) != args.end()) {
      stop("refused " + std::string(test_switch) + ": only a development build allows it");
    }
  }

  // The configuration is built on its own thread with an 8 MiB stack.
  std::optional<AppContext> context;
  bool context_failed = false;
  // Carries pointers to the two locals above into the thread. They stay valid because pthread_join
  // below waits before this function goes on.
  struct Job {
    std::optional<AppContext>* out;
    bool* failed;
  } job{&context, &context_failed};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception that left the thread's start function would terminate the process, so it
        // becomes a flag that is read after the join.
        try {
          j->out->emplace(build_app_context(embedded_ui_assets()));
        } catch (...) {
          *j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Checked before the join, because thread holds no usable value when the creation failed.
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (context_failed || !context) {
    stop("the generated configuration context failed during its creation");
  }

  // Made before the instance is claimed because the handover callback refers to it. Launches that
  // arrive before setup is done wait in early_launches_.
  GtkHost host(*context, args, automation);
  std::error_code ec;
  // With an error code, a working folder that no longer exists gives an empty text instead of an
  // exception.
  auto cwd = fs::current_path(ec).string();
  auto instance = SingleInstance::acquire(single_instance_dir(), kAppIdentifier, args, cwd,
                                          [&host](std::vector<std::string> a, std::string c) {
                                            host.second_instance(std::move(a), std::move(c));
                                          });
  // A check that could not be made does not stop the start: the program runs on without holding
  // the lock.
  if (!instance) {
    logger()->warn("single-instance check unavailable: {}", format_app_error(instance.error()));
  } else if (!instance->primary) {
    logger()->info("handed the launch to the running instance");
    return 0;
  } else {
    host.instance_ = std::move(instance->primary);
  }

  // Returns false when no display can be opened, where gtk_init would end the process itself, so
  // stop can give its own message and exit status.
  if (!gtk_init_check(&argc, &argv)) {
    stop("could not build the application: cannot open the display");
  }
  return host.run();
}

}  // namespace qv::shell
