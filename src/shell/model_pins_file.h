// The local model pack's pins from a file in place of the built-in table, for programs that
// tests start (the test host, a development build of the desktop): installs then fetch small
// files from a loopback fake.
#pragma once

#include <filesystem>

#include "support/app_error.h"

namespace qv::commands {
struct CommandDeps;
}

namespace qv::shell {

// Reads `file` ({"entries": [{"name", "url", "size", "sha256", "folder", "executable",
// "required", "fallback_urls", "member"}...], "extra_ca_file"}) and gives `deps` a model pack
// over those pins. An unreadable or malformed file is the error; `deps` is then unchanged.
Result<void> use_model_pins_file(commands::CommandDeps& deps, const std::filesystem::path& file);

}  // namespace qv::shell
