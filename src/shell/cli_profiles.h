// The outside CLIs' private profiles at start-up: finishing a pending reset of their stored
// logins, and making the profiles and the CLI launcher ready.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/process_stop.h"
#include "support/app_error.h"

namespace qv::shell {

// Its presence in the application data folder means a reset of the stored logins is pending.
inline constexpr char kCliLoginResetMarker[] = "installation-auth-reset.pending";

// Makes `path` hold exactly `bytes` (and, for a `mode` with the owner's execute bit, be
// executable), writing only when it does not yet: through a temporary sibling and a rename, as
// a running launcher cannot be written in place. Every failure is Io.
Result<void> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode = 0644);

// When the marker is present in `data_dir`: stops every running CLI launcher under its
// cli-runtime folder, clears the stored account token, the Codex login and the Dreamina
// profile, then removes the marker, in that order. The first failure is returned and the marker
// stays, so the next start tries again. Without the marker nothing is touched.
Result<void> prepare_cli_profiles(const std::filesystem::path& data_dir,
                                  const platform::StopWaits& waits = {});

// The layout check, the private profile folders, the Codex config.toml and the launcher with
// its library in cli-runtime/<release>, each written only when its bytes differ. The data
// folder is the application's (QUORVELLE_APP_DATA_DIR or the XDG default).
Result<void> provision_cli_profiles();

}  // namespace qv::shell
