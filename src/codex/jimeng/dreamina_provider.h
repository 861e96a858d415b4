// The Dreamina CLI as a generation engine ("jimeng").
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "codex/mod/generation_provider.h"
#include "support/app_error.h"

namespace qv::codex::jimeng {

// The engine running `program` with the image model version.
Result<std::unique_ptr<mod::GenerationProvider>> make_dreamina_cli_provider(
    std::filesystem::path program, std::string model_version);

}  // namespace qv::codex::jimeng
