// The CLI launcher and its isolation library as the build made them, for tests that run an
// outside CLI through them.
#pragma once

#include <filesystem>

namespace qv::test {

// The launcher of the build tree; its library lies beside it.
std::filesystem::path built_cli_launcher();

// Copies the built launcher and library into <app_data>/cli-runtime/<release>/, where the
// program's own callers find them; fails the test on error. Returns the launcher's path there.
std::filesystem::path install_cli_launcher(const std::filesystem::path& app_data);

}  // namespace qv::test
