// The interface every generation engine implements (the Codex CLI, the Dreamina CLI, the
// product's cloud), and what one run of it yields.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/progress_channel.h"
#include "core/generation/provider_request.h"
#include "core/generation/text_request.h"
#include "support/app_error.h"

namespace qv::core::generation {

// What a finished run yields.
struct GenerationOutput {
  std::string text;
  // Produced files, in order.
  std::vector<std::filesystem::path> files;
  // The provider's session (for Codex, its thread id).
  std::optional<std::string> session_id;
  // The provider's remote task id.
  std::optional<std::string> submit_id;
  // The provider's download folder, removed once the files are recorded.
  std::optional<std::filesystem::path> temp_dir;
  std::uint64_t elapsed_ms = 0;
};

// What an engine can do and what its runs need. Codex: the first three; the cloud: text and
// images; Dreamina: images, with the CLI permit.
struct ProviderCapabilities {
  // Continues its own sessions (a thread to resume): the run's session is kept with its
  // pictures so that a later turn can resume it.
  bool continues_sessions = false;
  bool answers_text = false;
  bool generates_images = false;
  // Its CLI runs one task at a time: a run holds the program's one CLI permit throughout, shared
  // with resumed jobs.
  bool needs_cli_lock = false;
};

class GenerationProvider {
 public:
  virtual ~GenerationProvider() = default;

  // The id recorded with the job and its results: the engine's recorded id, or for the cloud the
  // requested model's id.
  virtual std::string_view id() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;

  // A text-only request (the understanding path).
  virtual boost::asio::awaitable<Result<generation::UnderstandOutput>> text_request(
      generation::UnderstandRequest request) = 0;

  // One image run. Progress goes to `progress` (waiting for room; a closed channel is not an
  // error); `session` is the provider session to continue. Nothing runs until the task is
  // first resumed; destroying or cancelling the task abandons the run.
  virtual boost::asio::awaitable<Result<GenerationOutput>> generate(
      ProviderRequest request, ProgressSender progress, std::optional<std::string> session) = 0;

  // One video run; a provider that makes no videos answers Other
  // "此引擎不支持视频生成；请选择即梦 Seedance 2.5".
  virtual boost::asio::awaitable<Result<GenerationOutput>> generate_video(
      ProviderRequest request, core::generation::VideoOptions options, ProgressSender progress,
      std::optional<std::string> session) = 0;
};

}  // namespace qv::core::generation
