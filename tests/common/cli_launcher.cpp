#include "common/cli_launcher.h"

#include <gtest/gtest.h>

#include "platform/app_paths.h"

namespace qv::test {

namespace fs = std::filesystem;

fs::path built_cli_launcher() { return QV_CLI_LAUNCHER_BIN; }

fs::path install_cli_launcher(const fs::path& app_data) {
  const fs::path dir = app_data / "cli-runtime" / platform::kReleaseVersion;
  std::error_code ec;
  fs::create_directories(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
  const fs::path built = built_cli_launcher();
  for (const char* name : {"cli-launcher", "cli-registry.so"}) {
    fs::copy_file(built.parent_path() / name, dir / name, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
  return dir / "cli-launcher";
}

}  // namespace qv::test
