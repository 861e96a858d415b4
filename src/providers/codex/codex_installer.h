// Installing the Codex CLI for this program's own use: first the standalone build from the npm
// registries (checked against its published sha512 integrity, unpacked into the data folder's
// codex-cli), then, when that fails for another reason than a cancel, a global install by the
// npm found on the machine. Progress goes to the pages as "codex://setup-progress".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/cli/cli_health.h"
#include "providers/codex/codex_account.h"
#include "providers/codex/codex_setup_slot.h"
#include "support/app_error.h"

namespace qv::providers::codex {

inline constexpr char kNpmBinaryEnv[] = "QUORVELLE_NPM_BINARY";

struct CodexInstallConfig {
  // Registry base addresses (no trailing slash), tried in order: a mirror, then the public one.
  std::vector<std::string> registries = {"https://registry.npmmirror.com",
                                         "https://registry.npmjs.org"};
  // The build of the package for this machine: "<version>-<platform>".
  std::string platform = "linux-x64";
  // Each registry request, the tarball's whole body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(600);
  // The npm fallback's run.
  std::chrono::milliseconds npm_limit = std::chrono::seconds(180);
  // "--version" of the installed CLI.
  std::chrono::milliseconds version_check_limit = std::chrono::seconds(60);
  // Trusted besides the system store (tests' loopback registry); none when empty.
  std::filesystem::path extra_ca_file;
};

// Sends one "codex://setup-progress" {"stage": "install", "line", "percent" (or null)}.
void emit_codex_setup_progress(const codex::CodexEventEmitter& emit, const std::string& line,
                               std::optional<int> percent);

// Codex "已取消".
AppError install_cancelled_error();

// npm to fall back on: QUORVELLE_NPM_BINARY when not blank (unchanged, unchecked), else an
// executable "npm" in the folders of PATH, in order.
std::optional<std::filesystem::path> find_npm_binary();

// The two ways in order. A cancel (the signal fired or released) is seen only while the tarball
// body arrives and while npm runs, and ends the install with install_cancelled_error().
boost::asio::awaitable<Result<void>> install_codex_cli(codex::CodexEventEmitter emit,
                                                       codex::CancelSignal& cancel,
                                                       CodexInstallConfig config);

// The install command: takes the setup slot of `setup` (which must outlive the call), installs,
// frees its own place in the slot, and answers with the health record. Fails only when cancelled,
// or with Codex "Codex 安装正在进行中" while another install runs (two installs would race the
// folder swap).
boost::asio::awaitable<Result<cli::CliHealth>> codex_install(codex::CodexSetup& setup,
                                                             codex::CodexEventEmitter emit,
                                                             CodexInstallConfig config);

}  // namespace qv::providers::codex
