// A release feed on 127.0.0.1 over HTTPS with its own certificate, a minisign key pair, and a
// folder standing in for the installed program.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/scratch_dir.h"
#include "fakes/https_server.h"
#include "shell/updater.h"
#include "updater/release_kit.h"

namespace qv::test {

inline constexpr char kFeedPath[] = "/api/desktop-update/linux-x86_64";
inline constexpr char kPackagePath[] = "/download/quorvelle-linux-x86_64.tar.gz";

class FeedFixture : public ::testing::Test {
 protected:
  FeedFixture();

  // Settings that reach this feed, trust its certificate and install into `install_dir()`.
  shell::UpdaterSettings settings() const;
  std::string endpoint() const {
    return server_->base_url() + "/api/desktop-update/{{target}}-{{arch}}";
  }

  // A package holding a new program file (large enough to arrive in many chunks) and a helper
  // in a sub-folder.
  static std::string new_package();
  // Signs `package` with `key` (the fixture's when null) and gives the feed's signature text.
  std::string sign(const std::string& package, const MinisignKey* key = nullptr,
                   bool legacy = false);
  // Serves `package` at kPackagePath and a release record of `version` at kFeedPath.
  void publish(const std::string& version, const std::string& package,
               const std::string& signature);
  // The release record `publish` serves.
  nlohmann::json release(const std::string& version, const std::string& signature) const;

  const std::filesystem::path& install_dir() const { return install_; }
  // The installed program folder still holds only the old program.
  void expect_old_program() const;
  // The installed program folder holds exactly the files of new_package().
  void expect_new_program() const;

  ScratchDir dir_;
  std::filesystem::path install_;
  std::optional<FakeHttpsServer> server_;
  MinisignKey key_;
};

}  // namespace qv::test
