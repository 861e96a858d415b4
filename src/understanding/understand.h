// Image understanding: one instruction and pictures in, one text answer out, from the Codex CLI
// or the product's cloud function "understand-proxy". Callers pick a provider by id, store its
// label with what they record, and ask it one request at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/text_request.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::understanding {

// What the answer is for; the cloud gets the wire text, the Codex CLI ignores it.
enum class UnderstandOperation : std::uint8_t { kCaption = 0, kAutoname = 1, kClassify = 2 };
std::string_view operation_wire_text(UnderstandOperation op);  // "caption", "autoname", "classify"

class UnderstandProvider {
 public:
  virtual ~UnderstandProvider() = default;
  // "codex" or "quorvelle-cloud": the label callers record (differs from the output's
  // `provider` for Codex).
  virtual std::string_view name() const = 0;
  // Nothing runs until the task is first resumed; destroying the task abandons the request.
  virtual boost::asio::awaitable<Result<core::generation::UnderstandOutput>> understand(
      UnderstandOperation op, core::generation::UnderstandRequest request) = 0;
};

// How long things may take; the product's values unless a test sets its own.
struct UnderstandSettings {
  // The Codex text run's limit.
  std::chrono::milliseconds codex_text_run_limit = std::chrono::seconds(180);
  // Every pause between cloud polls goes through here: a timer sleep when empty. A test may
  // record the pauses and return at once.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// The Codex provider: the CLI `find_codex_binary` found, else "codex"; no model option.
std::unique_ptr<UnderstandProvider> codex_understand_provider(UnderstandSettings settings = {});

// The cloud provider's task: prepares the first picture (no strict checks), creates the job on
// "understand-proxy" and polls it until it settles. Transient poll failures are retried without
// limit (pauses 10, 20, 40, 40, ... s; 5 s after an active status); a failure mentioning "登录"
// ends it. No overall deadline: the caller abandons the task to stop it. Cloud errors.
boost::asio::awaitable<Result<core::generation::UnderstandOutput>> cloud_understand(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandOperation op,
    core::generation::UnderstandRequest request, UnderstandSettings settings = {});

// Absent, "codex" or "default" → the Codex provider; "quorvelle-cloud" → the cloud provider
// over `cloud` (Cloud "账号服务尚未初始化" without it); anything else → Cloud
// "未知理解 provider: " + id. Ids are compared exactly.
Result<std::unique_ptr<UnderstandProvider>> understand_image(
    std::optional<std::string_view> provider_id, std::shared_ptr<net::CloudAccess> cloud,
    UnderstandSettings settings = {});

}  // namespace qv::understanding
