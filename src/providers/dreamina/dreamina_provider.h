// The Dreamina CLI as a generation engine ("jimeng"): images and Seedance videos, no text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/generation/gen_job.h"
#include "core/generation/generation_provider.h"
#include "providers/dreamina/dreamina_run.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

inline constexpr char kDreaminaNoTextConversation[] =
    "即梦无文本对话能力（仅生成；理解类走 codex）";

// The engine running `program` with the image model version. Its generations start no CLI until
// first resumed; destroying or cancelling a generation ends the CLI run in flight. It takes no
// lock: callers that must not overlap Dreamina work hold the program's one Dreamina permit (an
// AsyncSemaphore of one, made by setup) around a whole generation. Never fails; safe for any number
// of generations at once.
Result<std::unique_ptr<core::generation::GenerationProvider>> make_dreamina_cli_provider(
    std::filesystem::path program, std::string model_version, DreaminaLimits limits = {});

// The Dreamina CLI's argument rules for a video request, as the engine would submit it: nothing,
// or the Jimeng error of the first broken rule. Touches no file and starts nothing.
Result<void> check_dreamina_video_request(const core::generation::ProviderRequest& request,
                                          const core::generation::VideoOptions& options);

}  // namespace qv::providers::dreamina
