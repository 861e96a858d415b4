/*
 * Delivers one record as a prompt through a chain of HTTP calls that share one `Client` value.
 * `deliver_to_agent_session` checks the address, fills the `Client`, adds a cookie if there is a
 * saved login link, settles on a session and then sends the prompt. The calls after the login go
 * through `agent_session_request`, which wraps the parameters, retries once in a second request
 * form on a 404 and unwraps the reply. Lower steps return failures as text, and the coroutine
 * turns them into an undelivered outcome at once, so a later step can rely on the earlier ones.
 */
#include "providers/agent_session/agent_session_client.h"

#include <cstdlib>
#include <map>

#include "core/local_agents/virid_od/attachments.h"
#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"
#include "support/url_text.h"

namespace qv::providers::agent_session {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::local_agents::virid_od::AgentDsDelivery;

namespace {

struct Client {
  std::string base;  // base address text, trailing "/" removed
  bool loopback = false;
  std::optional<std::string> cookie;
  std::chrono::milliseconds timeout;
};

struct CallFailure {
  std::string notice;
};

bool is_loopback_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

// Makes an absent port comparable with an explicit one: an http address without a port gives 80,
// an https one 443.
std::uint16_t effective_port(const net::WhatwgUrl& u) {
  if (u.port) return *u.port;
  return u.scheme == "https" ? 443 : 80;
}

net::HttpRequest base_request(const Client& c, std::string method, std::string url) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // The login step has to see the 303 reply itself, since its cookies are read from that reply's
  // headers.
  r.redirects = net::Redirects::kNone;
  r.no_proxy = c.loopback;
  r.timeout = c.timeout;
  r.connect_timeout = c.timeout;
  // The cast drops the fraction and the added second puts it back with room to spare, so this
  // limit stays above the whole-request limit: 8000 ms gives 9 s, and 8500 ms gives 8 + 1 = 9 s.
  r.stall_timeout =
      std::chrono::duration_cast<std::chrono::seconds>(c.timeout) + std::chrono::seconds(1);
  if (c.cookie) r.header("Cookie", *c.cookie, /*sensitive=*/true);
  return r;
}

// Gives the slash form used after a 404. A method missing here has no second form, and its 404
// ends the call.
std::optional<std::string> fallback_path(std::string_view method) {
  if (method == "session.list") return "session/list";
  if (method == "session.create") return "session/create";
  if (method == "session.prompt") return "session/prompt";
  return std::nullopt;
}

using Ordered = nlohmann::ordered_json;

// Shallow copy of an object with its members in ascending key order.
Ordered sorted_members(const Ordered& object) {
  std::map<std::string, const Ordered*> keys;
  // The map holds pointers into `object`, so each value is copied just once, in the loop below.
  for (auto it = object.begin(); it != object.end(); ++it) keys[it.key()] = &it.value();
  Ordered out = Ordered::object();
  for (const auto& [k, v] : keys) out[k] = *v;
  return out;
}

// The second request form nests the parameters under a named argument: "_request" with the
// parameters as given for the list call, "request" with sorted members for the others.
Ordered fallback_args(std::string_view method, const Ordered& params) {
  Ordered args = Ordered::object();
  if (method == "session.list") {
    args["_request"] = params;
    return args;
  }
  Ordered request = params;
  // Added at the end and then moved into place by the sort: content, mode, sessionId becomes
  // content, mode, requestId, sessionId.
  if (method == "session.prompt") request["requestId"] = ids::new_uuid_v4();
  args["request"] = sorted_members(request);
  return args;
}

// An ordered_json object writes its members in insertion order, so these assignments must stay in
// ascending key order.
Ordered envelope_of(const std::string& method, Ordered payload, const std::string& rpc_id) {
  Ordered e = Ordered::object();
  e["method"] = method;
  e["payload"] = std::move(payload);
  e["rpcId"] = rpc_id;
  e["type"] = "client-request";
  return e;
}

// The error member is written out as JSON whatever its type, so a plain string keeps its quotes.
// If it cannot be written, the empty text becomes the general "unknown" wording in
// `summarize_error_text`.
std::string detail_of_error(const nlohmann::json& reply) {
  if (!reply.is_object()) return "未知错误";
  auto e = reply.find("error");
  if (e == reply.end()) return "未知错误";
  return summarize_error_text(json::write_compact(*e).value_or(""));
}

// Sends one call in at most two POSTs and returns the reply's value or a notice text. `client` and
// `login_file` are references held across suspensions, so the caller must keep both alive until
// the await ends; `deliver_to_agent_session` does so by awaiting at once with its own locals.
asio::awaitable<std::expected<nlohmann::json, std::string>> agent_session_request(
    const Client& client, const fs::path& login_file, std::string method, Ordered params) {
  // Made once, outside the loop, so both request forms of a call carry the same id.
  std::string rpc_id = "agent-ds-" + ids::new_ulid();
  // Every object built here has its members in ascending key order.
  Ordered envelope = envelope_of(method, params, rpc_id);
  std::string path = method;
  bool fallen_back = false;
  for (;;) {
    auto req = base_request(client, "POST", client.base + "/api/" + path);
    req.json_body(json::write_compact(envelope).value_or("{}"));
    auto res = co_await net::send_http_request(std::move(req));
    if (!res) {
      co_return std::unexpected("连接本机 VANTREL 失败（" +
                                summarize_error_text(res.error().detail) + "）");
    }
    long status = res->status;
    // For "session.list" the first POST goes to /api/session.list with the parameters as payload,
    // and after a 404 the second goes to /api/session/list with them under "args". The flag stops
    // a further round: a second 404 falls through to the status check below and is reported as
    // HTTP 404.
    if (status == 404 && !fallen_back) {
      auto fallback = fallback_path(method);
      if (!fallback) co_return std::unexpected("不支持的 VANTREL 接口");
      Ordered payload = Ordered::object();
      payload["args"] = fallback_args(method, params);
      envelope = envelope_of(*fallback, std::move(payload), rpc_id);
      path = *fallback;
      fallen_back = true;
      continue;
    }
    // Tested before the general status check, so the user is told where to save a login link
    // instead of seeing a bare 401.
    if (status == 401) {
      co_return std::unexpected(
          "本机 VANTREL 需要认证：请将 vantrel web 打印的完整登录链接保存到 " +
          login_file.string() + " 后重试");
    }
    if (status < 200 || status > 299) {
      co_return std::unexpected("本机 VANTREL 返回 HTTP " + std::to_string(status));
    }
    auto body = json::parse_json(res->body);
    if (!body) {
      co_return std::unexpected("解析本机 VANTREL 响应失败（" + summarize_error_text(body.error()) +
                                "）");
    }
    nlohmann::json reply = std::move(*body);
    // Accepts both reply shapes: the outcome nested under "result", or the outcome as the
    // top-level object.
    if (reply.is_object() && reply.contains("result")) reply = nlohmann::json(reply["result"]);
    if (reply.is_object()) {
      auto ok = reply.find("ok");
      // Success needs a boolean true; a missing `ok`, or one of another type, is treated as an
      // error reply. A successful reply without a value yields null, which callers must be ready
      // for.
      if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        auto value = reply.find("value");
        co_return value == reply.end() ? nlohmann::json(nullptr) : *value;
      }
    }
    co_return std::unexpected(detail_of_error(reply));
  }
}

// The "vantrel-auth-*" name=value parts of the login reply's Set-Cookie values.
std::vector<std::string> auth_cookies(const net::HttpHead& head) {
  std::vector<std::string> kept;
  for (const auto& [name, value] : head.headers) {
    if (!text::to_lower(name).starts_with("set-cookie") || text::to_lower(name) != "set-cookie") {
      continue;
    }
    bool visible = true;
    // One byte outside tab and printable ASCII discards the whole header value, not just that
    // byte.
    for (unsigned char c : value) {
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
    }
    if (!visible) continue;
    // Cuts off the attributes: "vantrel-auth-a=1; Path=/" leaves "vantrel-auth-a=1". Without a
    // semicolon the whole value is taken.
    std::string part = value.substr(0, value.find(';'));
    if (part.starts_with("vantrel-auth-") && part.find('=') != std::string::npos) {
      kept.push_back(part);
    }
  }
  return kept;
}

// Checks the joined cookie text before it becomes a header. `auth_cookies` has already dropped
// values with control characters other than tab, but a value such as "vantrel-auth-a=1 ; Path=/"
// leaves a trailing space, which is refused here when that cookie comes last.
bool is_header_value(std::string_view v) {
  if (!v.empty() &&
      (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
    return false;
  }
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7f) return false;
  }
  return true;
}

// The link's query has exactly one pair: token=<non-empty>.
bool single_token_query(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view q = *query;
  // Refuses even an empty second pair, so "token=x&" does not pass.
  if (q.find('&') != std::string_view::npos) return false;
  auto eq = q.find('=');
  // The plus signs are replaced before percent decoding; in the other order an encoded "%2B" would
  // end up as a space.
  auto plus_decoded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c == '+') c = ' ';
    }
    return text::percent_decode(out);
  };
  std::string name = plus_decoded(q.substr(0, eq));
  // Splits at the first "=", so "token=a=b" has the value "a=b". A query without "=" gets an empty
  // value and is refused.
  std::string value = eq == std::string_view::npos ? "" : plus_decoded(q.substr(eq + 1));
  return name == "token" && !value.empty();
}

struct Candidate {
  std::string session_id;
  std::optional<std::string> title;
  // Stays 0 when the item has no usable time, so such a session loses to one with a positive time.
  std::int64_t updated_at = 0;
  bool running = false;
};

// Returns the best usable session, or nothing when the reply has an unexpected shape or no item
// passes the filters. `workspace` must already be in the form `agent_session_cwd_text` produces,
// because only the item's folder is converted before the comparison.
std::optional<Candidate> pick_session(const nlohmann::json& value, const std::string& workspace) {
  std::optional<Candidate> best;
  if (!value.is_object()) return best;
  auto items = value.find("items");
  if (items == value.end() || !items->is_array()) return best;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    // An origin of another type, such as null, does not exclude the item.
    if (auto o = item.find("origin"); o != item.end() && o->is_string()) continue;
    if (auto b = item.find("blank"); b != item.end() && b->is_boolean() && b->get<bool>()) continue;
    auto cwd = item.find("cwd");
    if (cwd == item.end() || !cwd->is_string()) continue;
    if (agent_session_cwd_text(fs::path(cwd->get<std::string>())) != workspace) continue;
    auto sid = item.find("sessionId");
    if (sid == item.end() || !sid->is_string()) continue;
    const auto& id = sid->get_ref<const std::string&>();
    if (id.starts_with("session-quorvelle-")) continue;
    Candidate c;
    c.session_id = id;
    if (auto u = item.find("updatedAt"); u != item.end() && u->is_number_integer()) {
      // An unsigned time above INT64_MAX would not fit the signed field, so it is left at 0.
      if (!u->is_number_unsigned() || u->get<std::uint64_t>() <= INT64_MAX) {
        c.updated_at = u->get<std::int64_t>();
      }
    }
    if (auto r = item.find("running"); r != item.end() && r->is_boolean())
      c.running = r->get<bool>();
    if (auto p = item.find("projections"); p != item.end() && p->is_object()) {
      if (auto v = p->find("values"); v != p->end() && v->is_object()) {
        // A blank title counts as none, which leaves the field empty in the outcome.
        if (auto t = v->find("title");
            t != v->end() && t->is_string() && !text::is_blank(t->get_ref<const std::string&>())) {
          c.title = t->get<std::string>();
        }
      }
    }
    // The later time wins, and on equal times a running session replaces an idle one. With (5,
    // idle), (5, running), (4, running) the second is chosen; on a complete tie the first listed
    // stays.
    if (!best || c.updated_at > best->updated_at ||
        (c.updated_at == best->updated_at && c.running && !best->running)) {
      best = std::move(c);
    }
  }
  return best;
}

AgentSessionOutcome not_delivered(std::string notice) {
  return AgentSessionOutcome{false, std::nullopt, std::nullopt, std::move(notice)};
}

}  // namespace

AgentSessionSettings agent_session_settings_from_env(const fs::path& agent_data_dir) {
  AgentSessionSettings s;
  if (const char* v = std::getenv("QUORVELLE_VANTREL_WEB_URL"); v && text::is_valid_utf8(v)) {
    s.base_url = std::string(v);
  }
  s.login_link_file = agent_data_dir / "vantrel-web-auth-url.txt";
  return s;
}

std::string summarize_error_text(std::string_view raw) {
  auto t = text::trim_white_space(raw);
  if (t.empty()) return "未知错误";
  // Counts Unicode scalars, so a multi-byte character is not cut in half. The size comparison
  // below then tells whether anything was removed: 180 characters come back unchanged, 181 come
  // back as 180 plus the ellipsis.
  auto head = text::truncate_scalars(t, 180);
  if (head.size() < t.size()) return std::string(head) + "…";
  return std::string(t);
}

std::string agent_session_prompt_text(const AgentDsDelivery& record) {
  std::string out = "[Virid OD] ";
  out += text::trim_white_space(record.message);
  for (std::size_t i = 0; i < record.images.size(); ++i) {
    // The paths are listed whether or not the images are also attached, as this function is not
    // told which applies.
    const auto& image = record.images[i];
    out += "\n参考图" + std::to_string(i + 1);
    if (image.name) out += "（" + *image.name + "）";
    out += "：" + image.path;
  }
  return out;
}

// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
asio::awaitable<AgentSessionOutcome> deliver_to_agent_session(AgentSessionSettings settings,
                                                              std::string workspace,
                                                              AgentDsDelivery record,
                                                              bool attach_images) {
  std::string base_text = settings.base_url.value_or(std::string(kDefaultBaseUrl));
  std::optional<std::string> login_link;
  {
    std::error_code ec;
    // A failed check counts as present, so an inaccessible link file ends in a notice rather than
    // in a delivery attempted without login.
    if (fs::exists(settings.login_link_file, ec) || ec) {
      auto bytes = files::read_text_file_utf8(settings.login_link_file);
      if (!bytes) co_return not_delivered("无法读取 " + settings.login_link_file.string());
      login_link = std::move(*bytes);
    }
  }
  auto base = net::parse_whatwg_url(base_text);
  if (!base) co_return not_delivered("本机 VANTREL 地址无效");
  // A bare host parses with the path "/", so the address passes with or without its final slash.
  if ((base->scheme != "http" && base->scheme != "https") || !base->username.empty() ||
      !base->password.empty() || base->query || base->fragment || base->pathname() != "/") {
    co_return not_delivered("本机 VANTREL 地址须为不含凭据或路径的 HTTP(S) 地址");
  }
  Client client;
  client.base = base_text;
  while (!client.base.empty() && client.base.back() == '/') client.base.pop_back();
  client.loopback = is_loopback_host(base->host);
  client.timeout = settings.request_timeout;

  if (login_link) {
    std::string link(text::trim_white_space(*login_link));
    auto url = net::parse_whatwg_url(link);
    if (!url) co_return not_delivered("VANTREL 登录链接格式无效");
    bool same_origin = url->scheme == base->scheme && url->host == base->host &&
                       effective_port(*url) == effective_port(*base);
    if (!client.loopback || !same_origin || url->pathname() != "/" || !url->username.empty() ||
        !url->password.empty() || url->fragment || !single_token_query(url->query)) {
      co_return not_delivered("VANTREL 登录链接须为同一本机服务的完整 /?token=… 链接");
    }
    // `client.cookie` is still unset here, so the login request goes out without a Cookie header.
    auto res = co_await net::send_http_request(base_request(client, "GET", link));
    if (!res) co_return not_delivered("连接 VANTREL 登录入口失败，请确认本机服务已启动");
    // Only 303 counts as a login; even a 200 is reported as an expired link.
    if (res->status != 303) {
      co_return not_delivered("VANTREL 登录链接失效，请将当前 vantrel web 打印的完整链接更新到 " +
                              settings.login_link_file.string());
    }
    auto cookies = auth_cookies(*res);
    if (cookies.empty()) co_return not_delivered("VANTREL 登录未返回认证 Cookie");
    std::string joined;
    for (const auto& c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    if (!is_header_value(joined)) co_return not_delivered("VANTREL 认证 Cookie 格式无效");
    client.cookie = std::move(joined);
  }

  std::string session_id;
  std::optional<std::string> title;
  if (!record.target_session_id) {
    auto listed = co_await agent_session_request(client, settings.login_link_file, "session.list",
                                                 Ordered::object());
    if (!listed) co_return not_delivered(listed.error());
    // The reply may be null or oddly shaped; `pick_session` then finds nothing and the delivery
    // stops here.
    auto best = pick_session(*listed, workspace);
    if (!best) co_return not_delivered("未找到 cwd 为本仓库的 VANTREL 会话（" + workspace + "）");
    session_id = best->session_id;
    title = best->title;
  } else {
    const std::string& target = *record.target_session_id;
    Ordered params = Ordered::object();
    params["cwd"] = workspace;
    params["sessionId"] = target;
    auto created = co_await agent_session_request(client, settings.login_link_file,
                                                  "session.create", std::move(params));
    if (!created) co_return not_delivered(created.error());
    // The service must answer with the very id that was asked for; otherwise the prompt could land
    // in a session not bound to this card.
    auto sid = created->is_object() ? created->find("sessionId") : created->end();
    if (!created->is_object() || sid == created->end() || !sid->is_string() ||
        sid->get_ref<const std::string&>() != target) {
      co_return not_delivered("VANTREL 未返回本卡绑定的会话，已停止投递");
    }
    session_id = target;
    title = "本卡独立会话";
  }

  Ordered content = Ordered::array();
  Ordered text_part = Ordered::object();
  text_part["text"] = agent_session_prompt_text(record);
  text_part["type"] = "text";
  content.push_back(std::move(text_part));
  if (attach_images) {
    // Reached after the session step, so when an image fails for a record with a target, that
    // session has already been requested but gets no prompt.
    auto parts = core::local_agents::virid_od::image_attachment_parts(record.images);
    if (!parts) co_return not_delivered(parts.error().text());
    // The image parts keep their own member order (type, mediaType, data, name).
    for (auto& part : *parts) content.push_back(std::move(part));
  }
  Ordered params = Ordered::object();
  params["content"] = std::move(content);
  params["mode"] = "queue";
  params["sessionId"] = session_id;
  // Any successful reply counts as delivered; its value is not read.
  auto prompted = co_await agent_session_request(client, settings.login_link_file, "session.prompt",
                                                 std::move(params));
  if (!prompted) co_return not_delivered(prompted.error());
  co_return AgentSessionOutcome{true, session_id, title, std::nullopt};
}

}  // namespace qv::providers::agent_session
