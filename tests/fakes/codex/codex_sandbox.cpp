#include "fakes/codex/codex_sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "platform/app_paths.h"

namespace qv::test {

namespace fs = std::filesystem;

fs::path fake_codex_path() { return fs::path(QV_SOURCE_DIR) / "tests/fakes/codex/codex"; }

CodexSandbox::CodexSandbox() : app_data_(scratch_ / "app-data") {
  fs::create_directories(codex_home());
  install_cli_launcher(app_data_);
  set_env(platform::kAppDataDirEnv, app_data_.string());
  set_env("QUORVELLE_CODEX_BINARY", fake_codex_path().string());
  set_env("FAKE_CODEX_RECORD", (scratch_ / "record.jsonl").string());
  set_env("FAKE_CODEX_STARTED", (scratch_ / "started").string());
  for (const char* knob :
       {"FAKE_CODEX_GATE", "FAKE_CODEX_STDOUT_FILE", "FAKE_CODEX_STDERR", "FAKE_CODEX_EXIT",
        "FAKE_CODEX_SLEEP", "FAKE_CODEX_IMAGES", "FAKE_CODEX_GRANDCHILD", "FAKE_CODEX_SETSID_CHILD",
        "FAKE_CODEX_VERSION", "FAKE_CODEX_LOGIN", "FAKE_CODEX_SANDBOX", "FAKE_CODEX_RESULT",
        "FAKE_CODEX_ARTIFACTS"}) {
    set_env(knob, nullptr);
  }
}

CodexSandbox::~CodexSandbox() {
  while (!env_.empty()) env_.pop_back();
}

void CodexSandbox::set_env(const char* name, const char* value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void CodexSandbox::fake_stdout(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\n";
  const fs::path file = scratch_ / "stdout.bin";
  write_file(file, bytes);
  set_env("FAKE_CODEX_STDOUT_FILE", file.string());
}

// A gate opened by an earlier case must not let the next run through.
void CodexSandbox::close_gate() {
  std::error_code ec;
  fs::remove(scratch_ / "gate", ec);
  set_env("FAKE_CODEX_GATE", (scratch_ / "gate").string());
}

void CodexSandbox::open_gate() { write_file(scratch_ / "gate", "open"); }

bool CodexSandbox::wait_started(std::size_t runs, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const fs::path file = scratch_ / "started";
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t lines = 0;
    if (std::ifstream in(file); in) {
      for (std::string l; std::getline(in, l);) ++lines;
    }
    if (lines >= runs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<nlohmann::json> CodexSandbox::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(scratch_ / "record.jsonl");
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

}  // namespace qv::test
