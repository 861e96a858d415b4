// A private application data folder for tests of the Dreamina CLI code: the launcher in its place
// under cli-runtime, the fake Dreamina CLI (tests/fakes/dreamina) selected through
// QUORVELLE_DREAMINA_BINARY and driven by a scenario file, and the temporary folder pointed into
// the scratch folder, all for the scope of the object.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::test {

class DreaminaSandbox {
 public:
  DreaminaSandbox();
  ~DreaminaSandbox();

  const std::filesystem::path& app_data() const { return app_data_; }
  std::filesystem::path profile() const { return app_data_ / "cli-profiles" / "dreamina"; }
  // TMPDIR of this sandbox: where the download folders are made.
  std::filesystem::path tmp() const { return scratch_ / "tmp"; }
  const ScratchDir& scratch() const { return scratch_; }

  void set_env(const char* name, const char* value);
  // The fake's answers: {key: [answer, ...]} (see tests/fakes/dreamina/dreamina).
  void scenario(const nlohmann::json& answers);
  // What each run of the fake saw, in start order: {"argv", "env", "pid", "key"}.
  std::vector<nlohmann::json> records() const;
  // The argument vectors of the runs whose key is `key`.
  std::vector<std::vector<std::string>> runs_of(const std::string& key) const;
  // True when no recorded run of the fake is still alive.
  bool no_fake_left() const;

 private:
  ScratchDir scratch_;
  std::filesystem::path app_data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::filesystem::path fake_dreamina_path();

}  // namespace qv::test
