/*
 * Points the process's environment into a scratch folder so that the code under test runs the fake
 * CLI, then reads back the record file the fake leaves. A test may call scenario() again midway
 * for new answers. runs_of and no_fake_left read the record anew through records(), so they tell
 * about the runs recorded up to that moment.
 */
#include "fakes/dreamina/dreamina_sandbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "platform/app_paths.h"

namespace qv::test {

namespace fs = std::filesystem;

fs::path fake_dreamina_path() { return fs::path(QV_SOURCE_DIR) / "tests/fakes/dreamina/dreamina"; }

DreaminaSandbox::DreaminaSandbox() : app_data_(scratch_ / "app-data") {
  fs::create_directories(tmp());
  install_cli_launcher(app_data_);
  set_env(platform::kAppDataDirEnv, app_data_.c_str());
  set_env("QUORVELLE_DREAMINA_BINARY", fake_dreamina_path().c_str());
  set_env("FAKE_DREAMINA_RECORD", (scratch_ / "record.jsonl").c_str());
  set_env("FAKE_DREAMINA_SCENARIO", (scratch_ / "scenario.json").c_str());
  set_env("TMPDIR", tmp().c_str());
  scenario(nlohmann::json::object());
}

// Undoes the settings last to first. When a name was set twice, the later setting must go before
// the one it covers, and a vector's own destruction promises no such order.
DreaminaSandbox::~DreaminaSandbox() {
  while (!env_.empty()) env_.pop_back();
}

void DreaminaSandbox::set_env(const char* name, const char* value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void DreaminaSandbox::scenario(const nlohmann::json& answers) {
  write_file(scratch_ / "scenario.json", answers.dump());
  std::error_code ec;
  // Leftovers of the earlier scenario go too; the error code keeps a failed removal from throwing.
  fs::remove(scratch_ / "scenario.json.calls", ec);
}

std::vector<nlohmann::json> DreaminaSandbox::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(scratch_ / "record.jsonl");
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

std::vector<std::vector<std::string>> DreaminaSandbox::runs_of(const std::string& key) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : records()) {
    if (r["key"] == key) out.push_back(r["argv"].get<std::vector<std::string>>());
  }
  return out;
}

// An empty record also gives true, so make sure the runs in question were recorded before asking.
bool DreaminaSandbox::no_fake_left() const {
  for (const auto& r : records()) {
    if (process_alive(r["pid"].get<int>())) return false;
  }
  return true;
}

}  // namespace qv::test
