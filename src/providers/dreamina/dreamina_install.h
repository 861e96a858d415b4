// Installing the Dreamina CLI for the user in one click: the vendor's Linux x86-64 build,
// downloaded into ~/bin only when it matches the build pinned into this program (address, size,
// SHA-256). A build of this program without a pin refuses to install.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.h"
#include "providers/cli/cli_health.h"
#include "providers/cli/setup_slot.h"
#include "providers/dreamina/dreamina_login.h"
#include "providers/dreamina/dreamina_run.h"

namespace qv::providers::dreamina {

inline constexpr std::string_view kSetupProgressEvent = core::events::kDreaminaSetupProgress.name;
inline constexpr std::string_view kHealthChangedEvent = core::events::kDreaminaHealthChanged.name;

// One vendor build: where it is and what it must be.
struct DreaminaPin {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// The pin compiled into this build (updated with each vendor release), or none.
std::optional<DreaminaPin> built_in_dreamina_pin();

struct DreaminaInstallConfig {
  std::optional<DreaminaPin> pin = built_in_dreamina_pin();
  // The folder that receives "dreamina"; ~/bin when empty.
  std::filesystem::path install_dir;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds overall_timeout{std::chrono::seconds(300)};
  // Trusted besides the system store (tests' loopback host); none when empty.
  std::filesystem::path extra_ca_file;
  DreaminaLimits limits;
};

// The program's Dreamina install state, one per program (setup makes it): the slot of the running
// install's cancel handle, empty at first, and the lock of the download's temporary file (a
// pushed-aside install's thread may still be streaming when the newer one starts).
struct DreaminaSetup {
  cli::CliSetupSlot slot;
  std::mutex install_file;
};

// Downloads, verifies and places the CLI, then checks that `version` runs. Progress goes out as
// "dreamina://setup-progress" {line, stage: "install"}; "dreamina://health-changed" only after a
// verified install whose version run succeeded. A cancel, or a newer install, ends it with
// "已取消". A failure leaves an existing CLI untouched. `setup` must outlive the call.
boost::asio::awaitable<Result<cli::CliHealth>> dreamina_install(
    DreaminaSetup& setup, const DreaminaEventEmitter& emit, const DreaminaInstallConfig& config);

// Fires the running install's cancel, if any. Never fails.
void cancel_dreamina_setup(DreaminaSetup& setup);

}  // namespace qv::providers::dreamina
