/*
 * Answers HTTP requests on a loopback server the way a small session service would, with replies
 * that a test can change while it runs. The connection handler and the public methods meet only in
 * State, which both sides use under its mutex. For each request the handler records it, picks an
 * answer under the lock, then waits out any delay and replies without it. A queued script for the
 * path wins over everything else; after that come the login page, the cookie check and the session
 * methods.
 */
#include "fakes/agent_session/fake_agent_session.h"

#include <deque>
#include <map>

#include "fakes/loopback_server.h"

namespace qv::test {
namespace http = boost::beast::http;
namespace asio = boost::asio;

// Held by shared_ptr and copied into the handler, so a handler still running keeps it alive
// independently of the FakeAgentSession object. The mutex guards all the other fields.
struct FakeAgentSession::State {
  std::mutex mu;
  std::string token = "good";
  bool only_fallback = false;
  bool require_auth = false;
  bool wrap = false;
  nlohmann::json sessions = nlohmann::json::array();
  std::optional<std::string> create_echo;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::deque<Scripted>> scripts;
  std::vector<Recorded> recorded;
};

namespace {

// With wrap off, {"queued": true} becomes {"ok": true, "value": {"queued": true}}; with wrap on,
// that whole object sits under "result".
FakeAgentSession::Scripted envelope(bool wrap, const nlohmann::json& value) {
  nlohmann::json body = {{"ok", true}, {"value", value}};
  if (wrap) body = {{"result", body}};
  return {200, body.dump(), {}};
}

}  // namespace

FakeAgentSession::FakeAgentSession()
    : state_(std::make_shared<State>()),
      server_(std::make_unique<LoopbackServer>(LoopbackOptions{})) {
  auto state = state_;
  server_->start([state](LoopbackConnection& conn,
                         LoopbackConnection::Head& head) -> asio::awaitable<After> {
    auto req = co_await conn.read_rest(head);
    if (!req) co_return After::kDrop;
    Recorded rec;
    rec.method = std::string(req->method_string());
    rec.target = std::string(req->target());
    rec.body = req->body();
    if (auto it = req->find(http::field::cookie); it != req->end()) {
      rec.cookie = std::string(it->value());
    }
    Scripted answer;
    std::chrono::milliseconds delay{0};
    {
      // Covers only the choice of the answer. The lock must be gone before the co_awaits below, or
      // a delayed reply would block the setters and other requests.
      std::lock_guard lock(state->mu);
      // Recorded before any decision, so refused, scripted and still delayed requests show up in
      // requests() too.
      state->recorded.push_back(rec);
      // Scripts are looked up without the query, so a script registered under a path containing
      // '?' never matches.
      std::string path = rec.target.substr(0, rec.target.find('?'));
      auto scripted = state->scripts.find(path);
      if (scripted != state->scripts.end() && !scripted->second.empty()) {
        answer = scripted->second.front();
        scripted->second.pop_front();
      } else if (rec.method == "GET" && path == "/") {
        // Compares the whole target, so an additional query parameter gets the login page.
        if (rec.target == "/?token=" + state->token) {
          answer = {303, "", {"other=1; Path=/", "vantrel-auth-session=s3cr3t; Path=/; HttpOnly"}};
        } else {
          answer = {200, "login page", {}};
        }
      } else if (!path.starts_with("/api/")) {
        answer = {404, "", {}};
      } else if (state->require_auth &&
                 !(rec.cookie &&
                   rec.cookie->find("vantrel-auth-session=s3cr3t") != std::string::npos)) {
        answer = {401, "", {}};
      } else {
        // Drops the five characters of "/api/". Both "session.list" and the fallback form
        // "session/list" end up as the name "session.list"; only the first counts as dotted.
        std::string method = path.substr(5);
        bool dotted = method.find('.') != std::string::npos;
        if (dotted && state->only_fallback) {
          answer = {404, "", {}};
        } else {
          std::string name = method;
          for (char& c : name) {
            if (c == '/') c = '.';
          }
          // Parsing does not throw: a malformed body gives a discarded value, which is not an
          // object, and params becomes null.
          auto body = nlohmann::json::parse(rec.body, nullptr, false);
          nlohmann::json params =
              body.is_object() ? body.value("payload", nlohmann::json()) : nlohmann::json();
          // The slash form carries its parameters one level deeper, in payload.args.request or
          // payload.args._request; the dotted form has them directly in payload.
          if (!dotted && params.is_object() && params.contains("args")) {
            auto args = params["args"];
            params = args.contains("request") ? args["request"]
                                              : args.value("_request", nlohmann::json());
          }
          if (name == "session.list") {
            answer = envelope(state->wrap, {{"items", state->sessions}});
          } else if (name == "session.create") {
            // The override set by set_create_echo wins; otherwise the caller's sessionId comes
            // back, or null if its parameters lack one.
            auto id = state->create_echo ? nlohmann::json(*state->create_echo)
                                         : params.value("sessionId", nlohmann::json());
            answer = envelope(state->wrap, {{"sessionId", id}});
          } else if (name == "session.prompt") {
            answer = envelope(state->wrap, {{"queued", true}});
          } else {
            answer = {404, "", {}};
          }
        }
      }
      // Taken for every answer, including scripted ones and the login page.
      delay = state->delay;
    }
    if (delay.count() > 0) co_await conn.pause(delay);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    // insert keeps one Set-Cookie field per cookie, where set would leave only the last.
    for (const auto& c : answer.set_cookies) res.insert(http::field::set_cookie, c);
    if (answer.status == 303) res.set(http::field::location, "/");
    res.set(http::field::content_type, "application/json");
    res.body() = answer.body;
    // Needs the body in place, since it derives Content-Length from it.
    res.prepare_payload();
    res.keep_alive(false);
    co_return co_await conn.reply(res);
  });
}

// Defined here because State and LoopbackServer are incomplete types in the header, and destroying
// the unique_ptr needs the full type.
FakeAgentSession::~FakeAgentSession() { server_->stop(); }

std::string FakeAgentSession::base_url() const { return server_->base_url(); }
unsigned short FakeAgentSession::port() const { return server_->port(); }

void FakeAgentSession::set_token(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}
void FakeAgentSession::set_only_fallback_paths(bool on) {
  std::lock_guard lock(state_->mu);
  state_->only_fallback = on;
}
void FakeAgentSession::set_require_auth(bool on) {
  std::lock_guard lock(state_->mu);
  state_->require_auth = on;
}
void FakeAgentSession::set_wrap_in_result(bool on) {
  std::lock_guard lock(state_->mu);
  state_->wrap = on;
}
void FakeAgentSession::set_sessions(nlohmann::json items) {
  std::lock_guard lock(state_->mu);
  state_->sessions = std::move(items);
}
void FakeAgentSession::set_create_echo(std::optional<std::string> id) {
  std::lock_guard lock(state_->mu);
  state_->create_echo = std::move(id);
}
void FakeAgentSession::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}
// Answers for one path queue up; once they are used, the path falls back to its normal behaviour.
void FakeAgentSession::script(const std::string& path, Scripted answer) {
  std::lock_guard lock(state_->mu);
  state_->scripts[path].push_back(std::move(answer));
}
std::vector<FakeAgentSession::Recorded> FakeAgentSession::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

}  // namespace qv::test
