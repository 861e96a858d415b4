// Turning a validated generation request into what its provider is given: references resolved
// to store paths, the continued session's last outputs merged in, the ratio, the reference note,
// the provider prompt and the provider request record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/generation_request.h"
#include "core/generation/provider_request.h"
#include "core/generation/reference_checks.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

struct PreparedGeneration {
  // The final references R (store paths, in order).
  std::vector<std::string> references;
  // One entry per entry of R when the request named nodes, else empty.
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<std::string> ratio;
  // The Codex thread to resume; only ever set by the Codex continuation.
  std::optional<std::string> codex_thread;
  // The session handed to the provider: the Codex thread when the Codex continuation ran, else
  // the request's `sessionId`.
  std::optional<std::string> provider_session;
  std::string provider_prompt;
  ProviderRequest provider_request;

  friend bool operator==(const PreparedGeneration&, const PreparedGeneration&) = default;
};

// The library's side of the preflight: runs the phases "reference_resolution" and "preflight" of
// the attempt, resolves the references, merges in the continued session's last outputs, reads the
// reference names, probes the ratio and assembles the provider request. Blocking; a step that
// throws fails the turn with its text. Errors: those of resolution and diagnostics unchanged; the
// user's text for a node-id count that does not match.
Result<PreparedGeneration> prepare_references(db::Database& db, const ProviderTable& providers,
                                              const std::string& attempt_id,
                                              const ValidatedRequest& request);

// The engines' own reference checks, once the references are resolved: Seedance and Dreamina
// video references through `checks`, and the user's text for a video file among an image
// request's references.
boost::asio::awaitable<Result<void>> check_references(const ValidatedRequest& request,
                                                      const PreparedGeneration& prepared,
                                                      ReferenceChecks& checks);

// ---- the pure steps, exposed for their own tests ----------------------------------------------

// The standard ratio nearest to w:h by |ln(a/b) - ln(w/h)|, earlier on a tie; nothing when a
// side is 0.
std::optional<std::string> nearest_standard_ratio(std::uint32_t width, std::uint32_t height);

// The ratios nearest_standard_ratio chooses from, in its order: the ones an image job offers.
std::vector<std::string> standard_ratios();

// The first 10 distinct paths of `outputs` followed by `chosen`: the last outputs lead.
std::vector<std::string> merge_continuation(std::span<const std::string> outputs,
                                            std::span<const std::string> chosen);

// "参考图按顺序：第 1 张 = A、第 2 张 = 未命名（提示词中的 @名字 按此对应）" for asset names in
// reference order (nothing for a path no asset has); nothing for fewer than two references.
std::optional<std::string> reference_note(std::span<const std::optional<std::string>> names);

// The prompt the provider receives. `codex_new_thread`: a Codex-like provider with no thread to
// resume, which gets the image-tool instruction (with "；画面比例为 " + ratio when there is one).
std::string provider_prompt(bool codex_new_thread, const std::optional<std::string>& ratio,
                            const std::optional<std::string>& note,
                            std::string_view applied_prompt);

// "video-" + job + "-" + turn key for Seedance ids, the job id for every other provider.
std::string provider_request_key(bool seedance, std::string_view job_id, std::string_view turn_key);

}  // namespace qv::core::generation
