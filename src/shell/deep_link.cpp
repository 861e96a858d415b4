/*
 * Recognises login callbacks among launch arguments and completes each on the runtime. Text is
 * classified by its prefix, a callback starts one background task, and other text is dropped.
 * DeepLinkState separately keeps the latest batch of scheme links under a mutex, whether or not
 * they are callbacks.
 */
#include "shell/deep_link.h"

#include "cloud/auth_client.h"
#include "cloud/logins.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::shell {

namespace {
constexpr std::string_view kEmailPrefix = "quorvelle://auth/callback";
constexpr std::string_view kWechatPrefix = "quorvelle://wechat/callback";
constexpr std::string_view kSchemePrefix = "quorvelle:";

// The login finishes on its own task; the outcome reaches the pages only as an event.
void start_auth_callback(lib::AppHandle& app, Runtime& runtime,
                         std::shared_ptr<cloud::AuthClient> auth, std::string url, bool wechat) {
  // Never the link itself: its query carries the one-time code.
  log::logger("shell::deep_link")
      ->info("login callback received ({})", wechat ? "wechat" : "email");
  // Captures app by reference while the login runs as a task, so the handle must outlive that
  // task. Parsing into ordered JSON keeps the payload's key order.
  auto emit = [&app](std::string_view event, const std::string& payload) {
    app.emit_ordered_event(event, nlohmann::ordered_json::parse(payload));
  };
  runtime.spawn(cloud::run_auth_callback(
      std::move(auth), std::move(url),
      wechat ? cloud::CallbackKind::kWechat : cloud::CallbackKind::kEmail, std::move(emit)));
}

}  // namespace

DeepLinkKind classify_deep_link(std::string_view text) {
  if (text.starts_with(kEmailPrefix)) return DeepLinkKind::kEmailLogin;
  if (text.starts_with(kWechatPrefix)) return DeepLinkKind::kWechatLogin;
  return DeepLinkKind::kNone;
}

void handle_deep_link_url(lib::AppHandle& app, Runtime& runtime,
                          std::shared_ptr<cloud::AuthClient> auth, std::string_view text) {
  auto kind = classify_deep_link(text);
  if (kind == DeepLinkKind::kNone) return;
  start_auth_callback(app, runtime, std::move(auth), std::string(text),
                      kind == DeepLinkKind::kWechatLogin);
}

bool DeepLinkState::record(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (a.starts_with(kSchemePrefix)) links.push_back(a);
  }
  // Arguments without links leave the earlier ones in place; otherwise the whole batch is
  // replaced, for instance two old links by one new one.
  if (links.empty()) return false;
  std::lock_guard lock(mu_);
  current_ = std::move(links);
  return true;
}

std::vector<std::string> DeepLinkState::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void on_second_instance(lib::AppHandle& app, Runtime& runtime,
                        const std::shared_ptr<cloud::AuthClient>& auth, DeepLinkState& links,
                        const std::vector<std::string>& args, std::string_view /*cwd*/) {
  links.record(args);
  for (const auto& a : args) handle_deep_link_url(app, runtime, auth, a);
}

}  // namespace qv::shell
