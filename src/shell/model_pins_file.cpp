/*
 * Loads the whole file into memory, parses it as pins and puts a model pack built from them into
 * the classification peers.
 */
#include "shell/model_pins_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "commands/command_deps.h"
#include "providers/llama/model_pack.h"
#include "providers/llama/pins.h"

namespace qv::shell {

Result<void> use_model_pins_file(commands::CommandDeps& deps, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(AppError::io_errno(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pins = providers::llama::parse_model_pins(text);
  if (!pins) return fail(AppError::other(pins.error()));
  // Comes after both failure returns, so a bad file leaves the pack in `deps` as it was.
  deps.classification_peers.pack = std::make_shared<providers::llama::LlamaModelPack>(
      std::move(*pins),
      providers::llama::GpuProbe{.candidates = providers::llama::nvidia_smi_candidates()});
  return {};
}

}  // namespace qv::shell
