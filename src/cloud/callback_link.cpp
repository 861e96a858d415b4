#include "cloud/callback_link.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <map>
#include <optional>

#include "support/unicode.h"

namespace qv::cloud {

namespace {

using Params = std::map<std::string, std::string>;

constexpr CallbackTexts kEmailTexts{
    "auth",
    "登录回调 URL 无效",
    "拒绝非 Quorvelle 登录回调",
    "登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。"
    "请重新发送并在系统浏览器打开最新链接",
    "登录回调缺少 state",
    "当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录",
    "登录请求已过期，请重新发起",
    "登录回调 state 不匹配"};
constexpr CallbackTexts kWechatTexts{"wechat",
                                     "微信登录回调 URL 无效",
                                     "拒绝非 Quorvelle 微信登录回调",
                                     "微信扫码未完成；请重新发起并完成扫码",
                                     "微信登录回调缺少 state",
                                     "当前进行中的是邮箱登录；请先完成邮件验证或重新发起微信登录",
                                     "微信登录请求已过期，请重新发起",
                                     "微信登录回调 state 不匹配"};

// Form-decoded pairs of `encoded` into `out`: later pairs win among themselves; names already
// in `out` before the call are kept when `keep_existing`. False when the text is not a query.
bool add_form_pairs(std::string_view encoded, Params& out, bool keep_existing) {
  // Boost.URL 1.81's parse_query measures its view up to the first NUL rather than by its
  // length: handed a query inside the whole link it would also read the fragment (or past the
  // end of an unterminated buffer). A terminated copy bounds it to the query itself.
  const std::string terminated(encoded);
  auto query = boost::urls::parse_query(terminated);
  if (!query) return false;
  Params found;
  for (auto p : *query) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    std::string key = p.key.decode(opts);
    found[key] = p.has_value ? p.value.decode(opts) : std::string();
  }
  for (auto& [k, v] : found) {
    if (keep_existing && out.contains(k)) continue;
    out[k] = std::move(v);
  }
  return true;
}

std::optional<std::string> param(const Params& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// The failure an error parameter names, if any.
std::optional<std::string> error_parameter_text(const Params& p) {
  auto code = param(p, "error_code");
  if (!code) code = param(p, "error");
  if (!code) return std::nullopt;
  const std::string trimmed(text::trim_white_space(*code));
  std::optional<std::string> description;
  if (auto d = param(p, "error_description")) {
    auto t = text::trim_white_space(*d);
    if (!t.empty()) description = std::string(t);
  }
  if (trimmed == "otp_expired" || trimmed == "flow_state_expired" ||
      trimmed == "flow_state_not_found") {
    return "登录链接已过期或已被使用；请在 Quorvelle 重新发送，并只打开最新一封邮件中的链接";
  }
  if (trimmed == "access_denied") {
    return description ? "登录未完成：" + *description : "登录未完成，请重新发送登录链接";
  }
  return description ? "登录验证失败：" + *description
                     : "登录验证失败（" + trimmed + "），请重新发送登录链接";
}

}  // namespace

const CallbackTexts& callback_texts(CallbackKind kind) {
  return kind == CallbackKind::kEmail ? kEmailTexts : kWechatTexts;
}

Result<CallbackLink> read_callback_link(std::string_view url, CallbackKind kind) {
  const CallbackTexts& t = callback_texts(kind);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(AppError::cloud(t.not_url));
  if (parsed->scheme() != "quorvelle" || parsed->encoded_host() != t.host ||
      parsed->encoded_path() != "/callback") {
    return fail(AppError::cloud(t.foreign));
  }
  Params params;
  if (parsed->has_query()) add_form_pairs(parsed->encoded_query(), params, false);
  if (parsed->has_fragment()) add_form_pairs(parsed->encoded_fragment(), params, true);
  if (auto text = error_parameter_text(params)) return fail(AppError::cloud(*text));
  auto code = param(params, "code");
  if (!code || code->empty()) return fail(AppError::cloud(t.no_code));
  auto state = param(params, "state");
  if (!state || state->empty()) return fail(AppError::cloud(t.no_state));
  return CallbackLink{std::move(*code), std::move(*state)};
}

}  // namespace qv::cloud
