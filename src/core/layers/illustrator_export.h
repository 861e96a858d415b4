// The Illustrator export: the layer pictures and two scripts written into a private work folder,
// Illustrator's automation driven through PowerShell to build "output.ai", and the finished file
// written over the target only once it is checked. Linux has no Illustrator; a PowerShell found
// there still runs (and a stand-in in the tests), and without any the export reports the
// failure the user sees when Illustrator cannot start.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::layers {

inline constexpr char kIllustratorStartFailedText[] =
    "AI 导出失败，请确认 Illustrator 已安装且能正常启动。";

// "export.ps1", 231 bytes.
extern const std::string_view kIllustratorPowerShellScript;

// "export.jsx": byte-order mark, "var data = ", `data` as compact JSON with U+2028 and U+2029
// escaped, then the fixed script body.
std::string illustrator_script(const nlohmann::json& data);

// Writes "layer-<index>.png|jpg" for each picture layer, "export.jsx" and "export.ps1" into
// `folder` (files mode 0600). The document must have passed validation.
Result<void> export_layers_to_illustrator(files::FileEnv& env, const std::filesystem::path& folder,
                                          const nlohmann::json& document);

struct IllustratorRunner {
  // The PowerShell to start; none where the machine has none.
  std::optional<std::filesystem::path> powershell;
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Where the work folder "quorvelle-ai-" + ULID is made: the system's temporary folder.
  std::filesystem::path temp_root;
};

// `QUORVELLE_POWERSHELL` when set, else "pwsh" or "powershell" on PATH.
std::optional<std::filesystem::path> find_powershell();

// The whole export. `permit` is the program's one export permit, taken without waiting (a
// second export is refused at once). Returns the warnings the script reported, trimmed.
Result<std::string> export_illustrator(files::FileEnv& env, std::mutex& permit,
                                       const IllustratorRunner& runner, std::string_view path,
                                       const nlohmann::json& document);

}  // namespace qv::core::layers
