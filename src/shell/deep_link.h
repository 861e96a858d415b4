// Links of the program's own scheme ("quorvelle://...") that reach it on the command line of
// the first launch or from a second launch: the login callbacks of the account service.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth_client.h"
#include "lib/app_handle.h"
#include "support/runtime.h"

namespace qv::shell {

enum class DeepLinkKind { kNone, kEmailLogin, kWechatLogin };

// A byte-exact prefix test: "quorvelle://auth/callback" or "quorvelle://wechat/callback"
// followed by anything. Every other text (the program path included) is kNone.
DeepLinkKind classify_deep_link(std::string_view text);

// Starts the login completion with `auth` in the background for a callback and returns at once;
// ignores every other text. The outcome reaches the pages through `app`'s events.
void handle_deep_link_url(lib::AppHandle& app, Runtime& runtime,
                          std::shared_ptr<cloud::AuthClient> auth, std::string_view text);

// The links of the program's scheme seen last (at launch or from a second launch), which the
// main page may read.
class DeepLinkState {
 public:
  // Records the arguments that are links of the scheme as the current links; returns whether
  // there was any.
  bool record(const std::vector<std::string>& args);
  std::vector<std::string> current() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> current_;
};

// The first instance's handling of a second launch: records its links and hands every
// argument, argument 0 included, to handle_deep_link_url. The working folder is not used.
void on_second_instance(lib::AppHandle& app, Runtime& runtime,
                        const std::shared_ptr<cloud::AuthClient>& auth, DeepLinkState& links,
                        const std::vector<std::string>& args, std::string_view cwd);

}  // namespace qv::shell
