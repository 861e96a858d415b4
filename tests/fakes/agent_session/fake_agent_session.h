// A stand-in for the user's local agent-session service (vantrel) on a free loopback port. By
// default it answers like the real service: POST /api/<method> with the reply envelope, the login
// link "/?token=<token>" with 303 and "vantrel-auth-*" cookies, "session.create" echoing the id,
// "session.list" listing `sessions`. Switches change that (404 for the dotted names, 401
// without the cookie, replies wrapped in "result", a held-back reply), and `script` answers one
// path with a fixed status and body. Every request is recorded: method, path, body, Cookie.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class LoopbackServer;

class FakeAgentSession {
 public:
  struct Recorded {
    std::string method;
    std::string target;  // path and query
    std::string body;
    std::optional<std::string> cookie;
  };
  struct Scripted {
    int status = 200;
    std::string body;
    std::vector<std::string> set_cookies;
  };

  FakeAgentSession();
  ~FakeAgentSession();

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;

  // Switches; all off by default.
  void set_token(std::string token);                    // login link token accepted ("good")
  void set_only_fallback_paths(bool on);                // 404 for /api/session.list etc.
  void set_require_auth(bool on);                       // 401 without a vantrel-auth cookie
  void set_wrap_in_result(bool on);                     // {"result": envelope}
  void set_sessions(nlohmann::json items);              // the "items" of session.list
  void set_create_echo(std::optional<std::string> id);  // a different echoed session id
  void set_delay(std::chrono::milliseconds delay);      // every /api reply waits this long
  // A fixed answer for one exact path (before the switches apply); used once each, in order.
  void script(const std::string& path, Scripted answer);

  std::vector<Recorded> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace qv::test
