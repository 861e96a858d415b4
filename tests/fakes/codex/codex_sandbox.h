// A private application data folder for tests of the Codex CLI code: the launcher in its place
// under cli-runtime, the fake Codex CLI (tests/fakes/codex) selected through
// QUORVELLE_CODEX_BINARY, and the fake's knobs (FAKE_CODEX_*) set for the scope of the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::test {

class CodexSandbox {
 public:
  CodexSandbox();
  // Puts the variables back in the reverse order of their setting.
  ~CodexSandbox();

  const std::filesystem::path& app_data() const { return app_data_; }
  std::filesystem::path codex_home() const { return app_data_ / "cli-profiles" / "codex"; }
  std::filesystem::path generated_images() const { return codex_home() / "generated_images"; }
  const ScratchDir& scratch() const { return scratch_; }

  // Sets (or with nullptr, unsets) an environment variable until the sandbox goes away.
  void set_env(const char* name, const char* value);
  void set_env(const char* name, const std::string& value) { set_env(name, value.c_str()); }
  // What the fake prints on standard output: these lines, each ended by "\n".
  void fake_stdout(const std::vector<std::string>& lines);
  // Makes the fake wait before answering until open_gate().
  void close_gate();
  void open_gate();
  // Waits (bounded) until `runs` runs of the fake have started.
  bool wait_started(std::size_t runs, std::chrono::seconds bound = std::chrono::seconds(60));

  // What each run of the fake saw: {"argv", "env", "stdin"}, in order.
  std::vector<nlohmann::json> records() const;

 private:
  ScratchDir scratch_;
  std::filesystem::path app_data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The fake Codex CLI's path in the source tree.
std::filesystem::path fake_codex_path();

}  // namespace qv::test
