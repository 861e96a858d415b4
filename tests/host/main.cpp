// qv-test-host: the real back end without a desktop, for tests, curl and a browser. It runs the
// same setup step, permission table, dispatcher and event bus as the window shell and serves the
// same embedded pages, over loopback HTTP with a per-run token:
//
//   qv-test-host [--port N] [--library-root DIR] [--cloud-config FILE] [--install-config FILE]
//                [--collect-port N] [--model-pins FILE] [--douyin-config FILE]
//                (data directory: QUORVELLE_APP_DATA_DIR)
// --collect-port N: the collect server's port (0, the default here: a free one).
// FILE: {"supabase_url", "supabase_publishable_key", "account_api_url", "extra_ca_file"} in
// place of the built-in cloud configuration (a fake backend and its CA).
// --install-config FILE: {"codex_registries": [...], "dreamina_pin": {"url", "size", "sha256"},
// "extra_ca_file"} in place of the installers' built-in registries and download (fakes and
// their CA); a member left out keeps the built-in value.
// --model-pins FILE: the local model pack's pins as JSON ({"entries": [{"name", "url", "size",
// "sha256", "folder", "executable", "required"}...], "extra_ca_file"}) in place of the built-in
// table, so that installs fetch small files from a loopback fake.
//
// prints one line {"url":...,"token":...,"collect":"ws://127.0.0.1:<port>/ws"} when ready
// ("collect" is null when the collect server could not start), then serves
//   POST /invoke/<name>   JSON body (or application/octet-stream bytes), "Authorization: Bearer
//                         <token>"; 200 with the reply's JSON (application/octet-stream for a
//                         bytes reply), 400 with the rejection's JSON string, 401 without the
//                         token. "X-Quorvelle-Window" names the calling
//                         window (default "main"). A restart_app call never answers; its
//                         connection waits without a thread of its own until the client
//                         leaves (503 once CallParking::kMaxParked such calls wait).
//   GET  /events          WebSocket (token as header or ?token=): every event as
//                         {"event":..,"payload":..} (with "target" when sent to one window).
//   GET  /__asset/<path>  a local file inside the file scope (?token=), with Range support.
//   POST /__dialog        (token) queues a JSON value as the answer of the next file dialog
//                         ("plugin:dialog|open" or "|save"), so page tests can pick files.
//   POST /__deep_link     (token) hands the body, a URL, to the deep-link handler as a second
//                         launch would.
//   POST /__account       (token) {"userId":..} or null: the user the commands see as signed in
//                         from now on, or nobody; kept in memory only.
//   GET  /__windows       (token) the screenshot tool's windows as the fake desktop keeps them:
//                         [{"label","page","title","x","y","width","height","visible",
//                         "keepAbove"}], "main" included. A tool window's "plugin:window|set_size"
//                         and "|close" change it here. The web-view windows the back end opened
//                         (the Douyin acquisition's) follow, "page" being their address.
//   GET  /__source_view   (token) the source view as the fake keeps it (HostWebViews::state).
//   POST /__source_view   (token) what its page does by itself (HostWebViews::act), or
//                         {"preview": payload}: "source-browser://drag-preview" to "main", as
//                         the drag's analysis would send it.
//   GET  /__douyin_window (token) the Douyin acquisition window as the fake keeps it
//                         (HostWebViews::state: "exists" false while none is open).
//   POST /__douyin_window (token) what its page or its user does (HostWebViews::act): a login's
//                         cookie, a detail answer, the page result, a close.
//   GET  anything else    the embedded pages, with the bridge script in front of their scripts.
// --douyin-config FILE: {"media_port", "extra_ca_file", "background_wait_ms",
// "interactive_wait_ms"}: the acquisition's downloads go to 127.0.0.1 on media_port (every media
// host resolves there and only that address is allowed) trusting extra_ca_file; the waits for a
// page result replace 45 s and 600 s. Each member is optional.
// --screen-fixture a.png[,b.png]: the monitors a capture grabs (side by side, one picture each)
// when no X server is named in DISPLAY; with DISPLAY set the real X11 capture runs. The
// clipboard is kept in memory.
// Never shipped: it is built only with the tests.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "browsing/douyin_acquisition/acquisition.h"
#include "cloud/auth_client.h"
#include "cloud/cloud_config.h"
#include "cloud/signed_request.h"
#include "commands/command_deps.h"
#include "lib/call_args_bound.h"
#include "lib/development_build.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "platform/allocator.h"
#include "platform/app_paths.h"
#include "providers/codex/codex_installer.h"
#include "providers/dreamina/dreamina_install.h"
#include "shell/app_config.h"
#include "shell/bridge_script.h"
#include "shell/deep_link.h"
#include "shell/model_pins_file.h"
#include "shell/setup.h"
#include "shell/shell_core.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/url_text.h"
#include "tests/fakes/screenshot/fake_desktop.h"
#include "tests/host/call_parking.h"
#include "tests/host/host_web_views.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace qv::testhost {
namespace {

constexpr std::uint64_t kMaxFileChunk = 8u << 20;

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// One WebSocket client of /events: a thread writes what the queue holds.
struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

// The account as the commands see it: the configured one until a test sets the user, then that
// user (or nobody) for the session view; requests still go through the configured account.
class TestAccount final : public net::CloudAccess {
 public:
  explicit TestAccount(const commands::CommandDeps& deps) : deps_(deps) {}

  void set_user(std::optional<std::string> user_id) {
    std::lock_guard lock(mu_);
    user_ = std::move(user_id);
  }

  std::optional<std::string> cloud_function_url(std::string_view name) const override {
    return inner()->cloud_function_url(name);
  }
  asio::awaitable<Result<net::CloudResponse>> send_authorized_request(net::CloudRequest request,
                                                                      std::string label) override {
    return inner()->send_authorized_request(std::move(request), std::move(label));
  }
  net::CloudSession current_session() const override {
    {
      std::lock_guard lock(mu_);
      if (user_) {
        return *user_ ? net::CloudSession{.logged_in = true, .user_id = **user_}
                      : net::CloudSession{};
      }
    }
    return inner()->current_session();
  }

 private:
  // The configured account once setup has made it; nobody signed in before that.
  std::shared_ptr<net::CloudAccess> inner() const {
    std::lock_guard lock(mu_);
    if (!inner_) {
      if (!deps_.auth) return net::unavailable_cloud_access();
      inner_ = cloud::make_cloud_access(deps_.auth);
    }
    return inner_;
  }

  const commands::CommandDeps& deps_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<net::CloudAccess> inner_;
  std::optional<std::optional<std::string>> user_;
};

struct AccountBody {
  std::string user_id;
  static constexpr auto json_record =
      json::record({.name = "AccountBody"}, json::field("userId", &AccountBody::user_id));
};

// The body of POST /__account: a user id, or nobody for null.
Result<std::optional<std::string>> read_account_body(const std::string& body) {
  auto value = QV_TRY(json::parse_json_result(body));
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(json::read_json_text_result<AccountBody>(body)).user_id);
}

class Host : public shell::ShellHost {
 public:
  explicit Host(std::string token) : token_(std::move(token)) {}

  // Hands a large reply's memory back once the pages have gone quiet, as the window shell does.
  platform::IdleMemoryReturn memory_return;

  void deliver_event(std::string_view label, const std::string& message) override {
    std::string text = message;
    if (!label.empty()) {
      // Tell the bridge which window the event is for.
      auto j = nlohmann::json::parse(message);
      j["target"] = label;
      text = j.dump();
    }
    std::lock_guard lock(mu_);
    for (auto& c : clients_) {
      std::lock_guard l2(c->mu);
      c->queue.push_back(text);
      c->cv.notify_one();
    }
  }

  // There is no window here: window commands succeed without effect, except that the screenshot
  // tool's windows in the fake desktop take their new size and close; a file dialog answers
  // what a test queued for it, and is unavailable when nothing is queued.
  void window_plugin(std::string command, nlohmann::json args, std::string label,
                     lib::Reply reply) override {
    if (command.starts_with("window|")) {
      if (desktop && (label.starts_with("pin-") || label.starts_with("snip-"))) {
        tool_window_command(command, args, label);
      }
      reply.resolve(nullptr);
      return;
    }
    if (command == "dialog|open" || command == "dialog|save") {
      std::unique_lock lock(mu_);
      if (!dialog_answers_.empty()) {
        nlohmann::ordered_json answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
        lock.unlock();
        reply.resolve(std::move(answer));
        return;
      }
    }
    reply.reject_text("plugin:" + command + " is unsupported on this platform");
  }

  void tool_window_command(const std::string& command, const nlohmann::json& args,
                           const std::string& label) {
    if (command == "window|close" || command == "window|destroy") {
      (void)desktop->destroy(label);
      return;
    }
    const auto w = desktop->window(label);
    const auto value = args.is_object() ? args.value("value", nlohmann::json()) : nlohmann::json();
    if (command != "window|set_size" || !w || !value.is_object() ||
        !value.value("width", nlohmann::json()).is_number() ||
        !value.value("height", nlohmann::json()).is_number()) {
      return;
    }
    // One screen at scale 1: logical and physical pixels are the same here.
    (void)desktop->move_resize(
        label, w->x, w->y, static_cast<std::uint32_t>(std::lround(value["width"].get<double>())),
        static_cast<std::uint32_t>(std::lround(value["height"].get<double>())));
  }

  // The next queued file-dialog answer, if a test queued one.
  std::optional<nlohmann::ordered_json> take_dialog_answer() {
    std::lock_guard lock(mu_);
    if (dialog_answers_.empty()) return std::nullopt;
    auto answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
  }

  void queue_dialog_answer(nlohmann::ordered_json answer) {
    std::lock_guard lock(mu_);
    dialog_answers_.push_back(std::move(answer));
  }

  void request_restart() override { log::logger("test_host")->info("restart requested"); }

  lib::WebViews* web_views() override { return views.get(); }

  std::shared_ptr<EventClient> add_client() {
    auto c = std::make_shared<EventClient>();
    std::lock_guard lock(mu_);
    clients_.push_back(c);
    return c;
  }
  void remove_client(const std::shared_ptr<EventClient>& c) {
    std::lock_guard lock(mu_);
    clients_.remove(c);
  }

  bool authorized(std::string_view header, std::string_view query_token) const {
    auto eq = [&](std::string_view given) {
      return given.size() == token_.size() &&
             sodium_memcmp(given.data(), token_.data(), token_.size()) == 0;
    };
    if (header.starts_with("Bearer ") && eq(header.substr(7))) return true;
    return !query_token.empty() && eq(query_token);
  }

  shell::ShellCore* core = nullptr;
  std::unique_ptr<HostWebViews> views;
  std::shared_ptr<TestAccount> account;
  std::shared_ptr<test::FakeDesktop> desktop;
  // The connections of calls that never answer.
  std::unique_ptr<CallParking> parking;

 private:
  std::string token_;
  std::mutex mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
  std::deque<nlohmann::ordered_json> dialog_answers_;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_text_response(const Request& req, http::status status, std::string_view text) {
  return make_response(req, status, nlohmann::json(std::string(text)).dump(), "application/json");
}

void run_events(Host& host, tcp::socket socket, Request req) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  beast::error_code ec;
  // Registered before the handshake completes, so no event sent after it is missed.
  auto client = host.add_client();
  ws.accept(req, ec);
  if (ec) {
    host.remove_client(client);
    return;
  }
  for (;;) {
    std::string message;
    {
      std::unique_lock lock(client->mu);
      client->cv.wait(lock, [&] { return !client->queue.empty(); });
      message = std::move(client->queue.front());
      client->queue.pop_front();
    }
    ws.text(true);
    ws.write(asio::buffer(message), ec);
    if (ec) break;
  }
  host.remove_client(client);
}

Response serve_file(Host& host, const Request& req, std::string_view encoded_path) {
  auto path = host.core->scope().check(text::percent_decode(encoded_path));
  if (!path) return make_response(req, http::status::forbidden, "", "text/plain");
  // A file that is gone or not a plain file is not found; one that cannot be opened is refused.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) {
    return make_response(req, http::status::not_found, "", "text/plain");
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return make_response(req, http::status::forbidden, "", "text/plain");
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (!in || end < 0) return make_response(req, http::status::forbidden, "", "text/plain");
  auto total = static_cast<std::uint64_t>(end);
  std::optional<std::string_view> range;
  if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
  auto plan = shell::plan_file_range(total, range, kMaxFileChunk);
  Response res{static_cast<http::status>(plan.status), req.version()};
  res.set(http::field::accept_ranges, "bytes");
  res.keep_alive(req.keep_alive());
  if (!plan.content_range.empty()) res.set(http::field::content_range, plan.content_range);
  if (plan.status != 416) {
    std::string body(plan.length, '\0');
    in.seekg(static_cast<std::streamoff>(plan.offset));
    in.read(body.data(), static_cast<std::streamsize>(plan.length));
    // Shrunk or unreadable since it was measured: no made-up bytes.
    if (static_cast<std::uint64_t>(in.gcount()) != plan.length) {
      return make_response(req, http::status::internal_server_error, "", "text/plain");
    }
    res.set(http::field::content_type, shell::local_file_media_type(*path));
    res.body() = std::move(body);
  }
  res.prepare_payload();
  return res;
}

// The call a request makes, or the response that refuses it before it is made.
std::variant<shell::InvokeRequest, Response> read_call(const Request& req,
                                                       std::string_view encoded_name) {
  shell::InvokeRequest call;
  call.name = text::percent_decode(encoded_name);
  call.from_app_origin = true;
  call.label = "main";
  if (auto it = req.find("X-Quorvelle-Window"); it != req.end()) call.label = it->value();
  auto type = req[http::field::content_type];
  if (type.starts_with("application/octet-stream")) {
    call.args = lib::Bytes(req.body().begin(), req.body().end());
  } else if (req.body().empty()) {
    call.args = nlohmann::json::object();
  } else {
    // Refused before the parser builds a tree many times the text's size.
    if (auto refused = lib::refuse_call_args_text(req.body())) {
      return json_text_response(req, http::status::bad_request, *refused);
    }
    // A record argument given a key twice is refused, as its reader does; a page's own calls
    // cannot carry one (a script object has each key once).
    auto parsed = json::parse_json(
        req.body(), json::ParseOptions{.duplicate_keys = json::DuplicateKeys::kRefuseNested});
    if (!parsed)
      return json_text_response(req, http::status::bad_request, "json: " + parsed.error());
    call.args = std::move(*parsed);
  }
  return call;
}

// Makes the call and waits on this thread for its answer.
Response invoke(Host& host, shell::InvokeRequest call, const Request& req) {
  struct Answer {
    bool ok;
    std::string body;
    bool bytes;
  };
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  host.core->invoke(std::move(call), lib::Reply(
                                         [done](bool ok, std::string text) {
                                           done->set_value({ok, std::move(text), false});
                                         },
                                         [done](std::string bytes) {
                                           done->set_value({true, std::move(bytes), true});
                                         }));
  auto [ok, body, bytes] = fut.get();
  return make_response(req, ok ? http::status::ok : http::status::bad_request, std::move(body),
                       bytes ? "application/octet-stream" : "application/json");
}

// Commands whose call never answers: a restart waits for the process to end.
bool never_answers(std::string_view name) { return name == "restart_app"; }

// Makes a call that never answers and parks its connection, so that it holds no thread; false,
// with nothing called, when the parking is full.
bool invoke_parked(Host& host, shell::InvokeRequest call, tcp::socket& socket) {
  const auto place = host.parking->reserve();
  if (!place) return false;
  // Its only answer would come from the runtime dropping the call as the process ends, which
  // closes the connection anyway.
  host.core->invoke(std::move(call), lib::Reply([](bool, std::string) {}, [](std::string) {}));
  beast::error_code ec;
  host.parking->park(*place, UniqueFd(socket.release(ec)));
  return true;
}

Response serve_page(Host& host, const Request& req, std::string_view target) {
  auto served = shell::serve_asset(host.core->context().assets, target);
  if (!served) return make_response(req, http::status::not_found, "", "text/plain");
  if (served->media_type == "text/html") {
    // The bridge goes in front of every page script, as the window shell injects it.
    auto head = served->bytes.find("<head>");
    std::string tag = "<script src=\"/__qv/bridge.js\"></script>";
    if (head != std::string::npos) {
      served->bytes.insert(head + 6, tag);
    } else {
      served->bytes.insert(0, tag);
    }
  }
  auto res = make_response(req, http::status::ok, std::move(served->bytes), served->media_type);
  if (!served->policy.empty()) res.set("Content-Security-Policy", served->policy);
  return res;
}

std::string windows_json(Host& host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [label, w] : host.desktop->windows()) {
    out.push_back({{"label", label},
                   {"page", w.page},
                   {"title", w.title},
                   {"x", w.x},
                   {"y", w.y},
                   {"width", w.width},
                   {"height", w.height},
                   {"visible", w.visible},
                   {"keepAbove", w.keep_above}});
  }
  for (const auto& w : host.views->windows()) out.push_back(w);
  return out.dump();
}

// A fake web view's state, or what its page does. The source view also takes {"preview": ...}.
Response web_view_route(Host& host, const Request& req, std::string_view auth,
                        std::string_view query_token, std::string_view label) {
  if (!host.authorized(auth, query_token)) {
    return make_response(req, http::status::unauthorized, "", "text/plain");
  }
  if (req.method() == http::verb::get) {
    return make_response(req, http::status::ok, host.views->state(label).dump(),
                         "application/json");
  }
  if (req.method() != http::verb::post) {
    return make_response(req, http::status::method_not_allowed, "", "text/plain");
  }
  auto what = nlohmann::json::parse(req.body(), nullptr, false);
  if (what.is_discarded()) return json_text_response(req, http::status::bad_request, "json");
  if (label == "source-discovery" && what.is_object() && what.size() == 1 &&
      what.contains("preview")) {
    host.core->emit_event("source-browser://drag-preview", what["preview"], "main");
  } else if (auto r = host.views->act(label, what); !r) {
    return json_text_response(req, http::status::bad_request, format_app_error(r.error()));
  }
  return make_response(req, http::status::no_content, "", "text/plain");
}

// The pictures of --screen-fixture, side by side from the left.
Result<std::vector<core::screenshot::CapturedMonitor>> read_screen_fixtures(
    const std::string& list) {
  std::vector<core::screenshot::CapturedMonitor> out;
  std::int32_t x = 0;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string file = list.substr(start, comma == std::string::npos ? comma : comma - start);
    auto bytes = QV_TRY(files::read_file_bytes(file));
    auto img = core::screenshot::decode_png_rgba(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!img) return fail(AppError::other(file + ": " + img.error()));
    out.push_back({x, 0, img->width, img->height, std::move(*img)});
    x += static_cast<std::int32_t>(out.back().width);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void run_session(Host& host, tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    // A command's argument is bounded before its body is read: by the announced length, else as
    // it arrives. A refusal ends the connection (the rest of the body is never read).
    const bool call = parser.get().target().starts_with("/invoke/");
    const std::uint64_t limit = call ? lib::kMaxCallArgsBytes : std::uint64_t{512u << 20};
    const bool announced_over = parser.content_length().value_or(0) > limit;
    if (!announced_over) {
      parser.body_limit(limit);
      http::read(socket, buffer, parser, ec);
    }
    if (call && (announced_over || ec == http::error::body_limit)) {
      Response refused =
          json_text_response(parser.get(), http::status::bad_request, lib::kCallArgsTooLargeText);
      refused.keep_alive(false);
      http::write(socket, refused, ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec || announced_over) return;
    Request req = parser.release();
    const std::size_t received = req.body().size();
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) {
      http::write(socket, make_response(req, http::status::bad_request, "", "text/plain"), ec);
      return;
    }
    std::string path(url->encoded_path());
    std::string query_token;
    if (auto it = url->params().find("token"); it != url->params().end()) {
      query_token = (*it).value;
    }
    auto auth = req[http::field::authorization];

    Response res;
    if (path == "/events") {
      if (!websocket::is_upgrade(req) || !host.authorized(auth, query_token)) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else {
        run_events(host, std::move(socket), std::move(req));
        return;
      }
    } else if (path.starts_with("/invoke/")) {
      if (req.method() != http::verb::post) {
        res = make_response(req, http::status::method_not_allowed, "", "text/plain");
      } else if (!host.authorized(auth, "")) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else {
        auto call = read_call(req, std::string_view(path).substr(8));
        if (auto* refused = std::get_if<Response>(&call)) {
          res = std::move(*refused);
        } else if (auto& made = std::get<shell::InvokeRequest>(call); !never_answers(made.name)) {
          res = invoke(host, std::move(made), req);
        } else if (invoke_parked(host, std::move(made), socket)) {
          return;  // the connection waits on, without this thread
        } else {
          res = json_text_response(req, http::status::service_unavailable, CallParking::kFullText);
          res.keep_alive(false);
        }
      }
    } else if (path.starts_with("/__asset/")) {
      if (!host.authorized(auth, query_token)) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else {
        res = serve_file(host, req, std::string_view(path).substr(9));
      }
    } else if (path == "/__dialog") {
      if (req.method() != http::verb::post) {
        res = make_response(req, http::status::method_not_allowed, "", "text/plain");
      } else if (!host.authorized(auth, "")) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else if (auto answer = json::parse_json(req.body()); !answer) {
        res = json_text_response(req, http::status::bad_request, "json: " + answer.error());
      } else {
        host.queue_dialog_answer(nlohmann::ordered_json(*answer));
        res = make_response(req, http::status::no_content, "", "text/plain");
      }
    } else if (path == "/__deep_link") {
      if (req.method() != http::verb::post) {
        res = make_response(req, http::status::method_not_allowed, "", "text/plain");
      } else if (!host.authorized(auth, "")) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else {
        shell::handle_deep_link_url(*host.core, host.core->runtime(), host.core->deps().auth,
                                    req.body());
        res = make_response(req, http::status::no_content, "", "text/plain");
      }
    } else if (path == "/__account") {
      if (req.method() != http::verb::post) {
        res = make_response(req, http::status::method_not_allowed, "", "text/plain");
      } else if (!host.authorized(auth, "")) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else if (auto user = read_account_body(req.body()); !user) {
        res = json_text_response(req, http::status::bad_request, format_app_error(user.error()));
      } else {
        host.account->set_user(std::move(*user));
        res = make_response(req, http::status::no_content, "", "text/plain");
      }
    } else if (path == "/__windows") {
      if (!host.authorized(auth, query_token)) {
        res = make_response(req, http::status::unauthorized, "", "text/plain");
      } else {
        res = make_response(req, http::status::ok, windows_json(host), "application/json");
      }
    } else if (path == "/__source_view") {
      res = web_view_route(host, req, auth, query_token, "source-discovery");
    } else if (path == "/__douyin_window") {
      res =
          web_view_route(host, req, auth, query_token, browsing::douyin_acquisition::kWindowLabel);
    } else if (path == "/__qv/bridge.js") {
      res = make_response(
          req, http::status::ok,
          shell::bridge_flavour(lib::development_build()) + std::string(shell::bridge_script()),
          "text/javascript");
    } else {
      res = serve_page(host, req, req.target());
    }
    http::write(socket, res, ec);
    const std::size_t sent = res.body().size();
    const bool keep_alive = res.keep_alive();
    res = {};
    req = {};
    // A large argument leaves its text and tree behind as a large reply does.
    host.memory_return.reply_freed(std::max(sent, received));
    if (ec || !keep_alive) return;
  }
}

struct CloudConfigFile {
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_publishable_key;
  std::optional<std::string> account_api_url;
  std::optional<std::string> extra_ca_file;
  static constexpr auto json_record = json::record(
      {.name = "CloudConfigFile"}, json::field("supabase_url", &CloudConfigFile::supabase_url),
      json::field("supabase_publishable_key", &CloudConfigFile::supabase_publishable_key),
      json::field("account_api_url", &CloudConfigFile::account_api_url),
      json::field("extra_ca_file", &CloudConfigFile::extra_ca_file));
};

Result<cloud::CloudClient> read_cloud_config(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = QV_TRY(json::read_json_text_result<CloudConfigFile>(text));
  return cloud::build_cloud_client({c.supabase_url, c.supabase_publishable_key, c.account_api_url},
                                   {.extra_ca_file = c.extra_ca_file.value_or("")});
}

struct PinFile {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr auto json_record =
      json::record({.name = "PinFile"}, json::field("url", &PinFile::url),
                   json::field("size", &PinFile::size), json::field("sha256", &PinFile::sha256));
};

struct InstallConfigFile {
  std::optional<std::vector<std::string>> codex_registries;
  std::optional<PinFile> dreamina_pin;
  std::optional<std::string> extra_ca_file;
  static constexpr auto json_record =
      json::record({.name = "InstallConfigFile"},
                   json::field("codex_registries", &InstallConfigFile::codex_registries),
                   json::field("dreamina_pin", &InstallConfigFile::dreamina_pin),
                   json::field("extra_ca_file", &InstallConfigFile::extra_ca_file));
};

struct DouyinConfigFile {
  std::optional<int> media_port;
  std::optional<std::string> extra_ca_file;
  std::optional<std::int64_t> background_wait_ms;
  std::optional<std::int64_t> interactive_wait_ms;
  static constexpr auto json_record = json::record(
      {.name = "DouyinConfigFile"}, json::field("media_port", &DouyinConfigFile::media_port),
      json::field("extra_ca_file", &DouyinConfigFile::extra_ca_file),
      json::field("background_wait_ms", &DouyinConfigFile::background_wait_ms),
      json::field("interactive_wait_ms", &DouyinConfigFile::interactive_wait_ms));
};

// --douyin-config FILE: the acquisition pinned to a loopback media host, with shorter waits.
Result<std::shared_ptr<const browsing::douyin_acquisition::DouyinAcquisitionConfig>>
read_douyin_config(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(AppError::io_errno(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = QV_TRY(json::read_json_text_result<DouyinConfigFile>(text));
  auto config = std::make_shared<browsing::douyin_acquisition::DouyinAcquisitionConfig>();
  if (c.media_port) {
    config->download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    config->download.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
    config->download.connect_port = *c.media_port;
  }
  if (c.extra_ca_file) config->download.extra_ca_file = *c.extra_ca_file;
  if (c.background_wait_ms)
    config->background_wait = std::chrono::milliseconds(*c.background_wait_ms);
  if (c.interactive_wait_ms) {
    config->interactive_wait = std::chrono::milliseconds(*c.interactive_wait_ms);
  }
  return config;
}

// The installers' configurations, in the deps the commands are built with.
Result<void> read_install_config(commands::CommandDeps& deps, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(AppError::io_errno(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = QV_TRY(json::read_json_text_result<InstallConfigFile>(text));
  providers::codex::CodexInstallConfig codex;
  providers::dreamina::DreaminaInstallConfig dreamina;
  if (c.codex_registries) codex.registries = *c.codex_registries;
  if (c.dreamina_pin) {
    dreamina.pin = providers::dreamina::DreaminaPin{c.dreamina_pin->url, c.dreamina_pin->size,
                                                    c.dreamina_pin->sha256};
  }
  if (c.extra_ca_file) codex.extra_ca_file = dreamina.extra_ca_file = *c.extra_ca_file;
  deps.codex_install = std::move(codex);
  deps.dreamina_install = std::move(dreamina);
  return {};
}

int run(int argc, char** argv) {
  // As the desktop program does, so that the figures measured here are the users'.
  platform::tune_allocator_for_pictures();
  log::init_logging();
  unsigned short port = 0;
  std::optional<std::string> library_root;
  std::optional<std::string> cloud_config;
  std::optional<std::string> install_config;
  std::optional<std::string> model_pins;
  std::optional<std::string> screen_fixture;
  std::optional<std::string> douyin_config;
  std::uint16_t collect_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::stoi(argv[++i]));
    } else if (a == "--library-root" && i + 1 < argc) {
      library_root = argv[++i];
    } else if (a == "--cloud-config" && i + 1 < argc) {
      cloud_config = argv[++i];
    } else if (a == "--install-config" && i + 1 < argc) {
      install_config = argv[++i];
    } else if (a == "--model-pins" && i + 1 < argc) {
      model_pins = argv[++i];
    } else if (a == "--screen-fixture" && i + 1 < argc) {
      screen_fixture = argv[++i];
    } else if (a == "--douyin-config" && i + 1 < argc) {
      douyin_config = argv[++i];
    } else if (a == "--collect-port" && i + 1 < argc) {
      collect_port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: qv-test-host [--port N] [--library-root DIR] [--cloud-config FILE] "
                   "[--install-config FILE] [--model-pins FILE] [--screen-fixture A.png[,B.png]] "
                   "[--collect-port N] [--douyin-config FILE]\n");
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  if (library_root) {
    auto dir = platform::app_data_dir();
    if (!dir) return 1;
    std::filesystem::create_directories(*dir);
    auto settings = lib::load_settings(*dir / "settings.json");
    if (!settings) return 1;
    auto next = lib::settings_snapshot(**settings);
    next.library_root = *library_root;
    if (!lib::save_settings(**settings, next)) return 1;
  }

  auto context = shell::build_app_context(shell::embedded_ui_assets());
  const std::string token = random_token();
  Host host(token);
  host.views = make_host_web_views([]() -> Result<std::filesystem::path> {
    auto dir = platform::app_data_dir();
    if (!dir) return fail(AppError::other("no application data directory"));
    return *dir;
  });
  Runtime runtime;
  shell::ShellCore core(context, runtime, host);
  host.core = &core;
  if (auto r = core.register_commands(); !r) {
    log::logger("")->error("command registration failed: {}", format_app_error(r.error()));
    return 101;
  }
  shell::SetupOptions setup;
  if (cloud_config) {
    auto client = read_cloud_config(*cloud_config);
    if (!client) {
      log::logger("")->error("cloud configuration: {}", format_app_error(client.error()));
      return 2;
    }
    setup.cloud_client = std::move(*client);
  }
  if (install_config) {
    if (auto r = read_install_config(core.deps(), *install_config); !r) {
      log::logger("")->error("install configuration: {}", format_app_error(r.error()));
      return 2;
    }
  }
  if (douyin_config) {
    auto config = read_douyin_config(*douyin_config);
    if (!config) {
      log::logger("")->error("douyin configuration: {}", format_app_error(config.error()));
      return 2;
    }
    setup.douyin = std::move(*config);
  }
  if (model_pins) {
    if (auto r = shell::use_model_pins_file(core.deps(), *model_pins); !r) {
      log::logger("")->error("model pins: {}", format_app_error(r.error()));
      return 2;
    }
  }
  // The screenshot tool's windows, dialogs and clipboard in memory; its events go to the pages.
  host.desktop = std::make_shared<test::FakeDesktop>();
  host.desktop->forward = [&core](const std::string& label,
                                  const std::optional<std::string>& session) {
    core.emit_event("screenshot-session", session ? nlohmann::json(*session) : nlohmann::json(),
                    label);
  };
  host.desktop->answer_save = [&host](const std::string&, const std::string&)
      -> core::screenshot::TextResult<std::optional<std::filesystem::path>> {
    auto answer = host.take_dialog_answer();
    if (!answer)
      return std::unexpected(std::string("plugin:dialog|save is unsupported on this platform"));
    if (answer->is_null()) return std::optional<std::filesystem::path>();
    if (!answer->is_string())
      return std::unexpected(std::string("the dialog answer is not a path"));
    return std::optional<std::filesystem::path>(answer->get<std::string>());
  };
  setup.screenshot.desktop = host.desktop;
  setup.screenshot.clipboard = std::make_shared<test::FakeClipboard>();
  const char* x_display = std::getenv("DISPLAY");
  if (screen_fixture && !(x_display && *x_display)) {
    auto screens = std::make_shared<test::FakeScreens>();
    auto monitors = read_screen_fixtures(*screen_fixture);
    if (!monitors) {
      log::logger("")->error("screen fixture: {}", format_app_error(monitors.error()));
      return 2;
    }
    screens->monitors = std::move(*monitors);
    host.desktop->monitors = screens->monitors.size();
    setup.screenshot.grabber = screens;
  }
  // Put in place first, so setup keeps it in place of the configured account.
  host.account = std::make_shared<TestAccount>(core.deps());
  core.deps().cloud = host.account;
  std::promise<std::optional<std::uint16_t>> collect_started;
  auto collect_bound = collect_started.get_future();
  setup.collect.port = collect_port;
  setup.collect.on_started = [&collect_started](std::optional<std::uint16_t> p) {
    collect_started.set_value(p);
  };
  std::vector<std::string> args(argv, argv + argc);
  if (auto r = shell::setup_app(core, {args.front()}, std::move(setup)); !r) {
    log::logger("")->error("error while running the setup step: {}", format_app_error(r.error()));
    return 101;
  }

  auto parking = CallParking::start();
  if (!parking) {
    log::logger("")->error("parked calls: {}", format_app_error(parking.error()));
    return 1;
  }
  host.parking = std::move(*parking);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  nlohmann::ordered_json ready = {
      {"url", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"},
      {"token", token},
      {"collect", nullptr}};
  if (const auto bound = collect_bound.get()) {
    ready["collect"] = "ws://127.0.0.1:" + std::to_string(*bound) + "/ws";
  }
  // The token is printed once for the caller, never logged.
  std::cout << ready.dump() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread([&host, s = std::move(socket)]() mutable {
      run_session(host, std::move(s));
    }).detach();
  }
}

}  // namespace
}  // namespace qv::testhost

int main(int argc, char** argv) { return qv::testhost::run(argc, argv); }
