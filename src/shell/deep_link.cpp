#include "shell/deep_link.h"

#include "support/log.h"
#include "support/runtime.h"

namespace qv::shell {

namespace {
constexpr std::string_view kEmailPrefix = "quorvelle://auth/callback";
constexpr std::string_view kWechatPrefix = "quorvelle://wechat/callback";
constexpr std::string_view kSchemePrefix = "quorvelle:";

// The account subsystem's completion of a login callback runs here once it exists; until then
// the callback is only logged (without its query, which carries the one-time code).
void start_auth_callback(lib::AppHandle& /*app*/, std::string url, bool wechat) {
  global_runtime().spawn([url = std::move(url), wechat]() -> boost::asio::awaitable<void> {
    log::logger("shell::deep_link")
        ->info("login callback received ({}); the account service is not available yet",
               wechat ? "wechat" : "email");
    co_return;
  });
}

}  // namespace

DeepLinkKind classify_deep_link(std::string_view text) {
  if (text.starts_with(kEmailPrefix)) return DeepLinkKind::kEmailLogin;
  if (text.starts_with(kWechatPrefix)) return DeepLinkKind::kWechatLogin;
  return DeepLinkKind::kNone;
}

void handle_deep_link_url(lib::AppHandle& app, std::string_view text) {
  auto kind = classify_deep_link(text);
  if (kind == DeepLinkKind::kNone) return;
  start_auth_callback(app, std::string(text), kind == DeepLinkKind::kWechatLogin);
}

bool DeepLinkState::record(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (a.starts_with(kSchemePrefix)) links.push_back(a);
  }
  if (links.empty()) return false;
  std::lock_guard lock(mu_);
  current_ = std::move(links);
  return true;
}

std::vector<std::string> DeepLinkState::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void on_second_instance(lib::AppHandle& app, DeepLinkState& links,
                        const std::vector<std::string>& args, std::string_view /*cwd*/) {
  links.record(args);
  for (const auto& a : args) handle_deep_link_url(app, a);
}

}  // namespace qv::shell
