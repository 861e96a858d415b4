// Running the Codex CLI: the one way to build its command (through our launcher in plain mode,
// in the private profile), a text run that answers one prompt, and an image run that streams the
// agent's messages and reports the image files the CLI wrote into the profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "providers/cli/system_error.h"
#include "providers/codex/provider_id.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::providers::codex {

// The CLI to run: the path `find_codex_binary` found, or the bare name "codex".
struct CodexCliProvider {
  std::string executable;
};
CodexCliProvider default_codex_provider();

// How long the runs may take. The defaults are the product's values; tests shorten them.
struct CodexRunTimings {
  // Text run: from the prompt's hand-over to the end of the child.
  std::chrono::milliseconds text_run_limit = std::chrono::seconds(180);
  // Image run: from the start of reading its output.
  std::chrono::milliseconds image_run_deadline = std::chrono::seconds(600);
};

// What a run is given: the prompt (passed on standard input, unchanged) and the images to attach,
// in order.
struct CodexRunRequest {
  std::string prompt;
  std::vector<std::filesystem::path> images;
};

struct CodexTextOutput {
  std::string text;
  std::string provider = kCodexProviderId;
  std::optional<std::string> session_id;
  std::uint64_t elapsed_ms = 0;
};

struct CodexImageOutput {
  std::string text;                           // the agent messages joined with "\n"
  std::vector<std::filesystem::path> images;  // new image files, absolute, sorted by path
  std::optional<std::string> session_id;
  std::uint64_t elapsed_ms = 0;
};

// Where an image run's agent messages go as they arrive: the sending side of a job's bounded
// progress channel.
class CodexProgressSink {
 public:
  virtual ~CodexProgressSink() = default;
  // Sends one message as a delta. Waits while the channel is full; a closed channel is ignored.
  virtual boost::asio::awaitable<void> send_delta(std::string text) = 0;
};

// The command that runs `executable` through the launcher in plain mode ("--plain", then the
// executable), with the Codex environment of the private profile. The caller appends the CLI's
// arguments and chooses streams and limits; they reach the CLI unchanged. Never fails: without a
// data folder the command has no program, and starting it fails.
platform::ProcessOptions cli_command(std::string_view executable);

// One prompt, one answer. Fails (kind Codex) when the CLI cannot start, runs past
// `text_run_limit`, or its events or exit code report a failure. Destroying the task ends the
// child.
boost::asio::awaitable<Result<CodexTextOutput>> run_codex_exec(CodexCliProvider provider,
                                                               CodexRunRequest request,
                                                               CodexRunTimings timings = {});

// One image generation, resumed in the thread `resume_thread_id` when given (an id that starts
// with "-" is refused). Image runs take `codex_image_run_lock` for their whole length, so each
// one reports only the files that appeared under the profile's generated_images during its own
// run. Destroying the task ends the child and releases the lock.
boost::asio::awaitable<Result<CodexImageOutput>> run_codex_image_exec(
    CodexCliProvider provider, CodexRunRequest request, CodexProgressSink& progress,
    std::optional<std::string> resume_thread_id, CodexRunTimings timings = {});

// The Codex provider never makes videos: Other "此引擎不支持视频生成；请选择即梦 Seedance 2.5".
AppError codex_video_refused();

// Adds the image files (png, webp, jpg, jpeg, any case) below `folder` to `found`, recursively.
// A folder that cannot be listed adds nothing; linked folders are not entered.
void collect_image_files(const std::filesystem::path& folder,
                         std::set<std::filesystem::path>& found);

// The profile's generated_images folder; nothing without a data folder.
std::optional<std::filesystem::path> codex_generated_images_dir();

// One permit for the whole process: image runs go one at a time.
std::shared_ptr<AsyncSemaphore> codex_image_run_lock();

// An error as messages quote a system failure (shared with the other CLIs).
using cli::system_error_text;

// The refusal of a session or thread id: Codex "session_id 格式无效".
AppError invalid_session_id();

}  // namespace qv::providers::codex
