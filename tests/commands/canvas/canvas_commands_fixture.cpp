/*
 * Wires the program's commands to a test library and a data folder of the test's own, then sends
 * calls through the dispatcher. JSON text goes in through `call`, and `ok` and `rejected` build on
 * it to check the outcome and hand back the reply.
 */
#include "canvas_commands_fixture.h"

#include <filesystem>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "support/json_parse.h"

namespace qv::commands::testing {

CanvasCommandsTest::CanvasCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
  EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  app_.deps->db = c.shared();
  core::file_workspace::FileWorkspaceConfig config;
  config.root = c.dir() / "data";
  // The data root is made up front, before the workspace state that is configured with it.
  std::filesystem::create_directories(*config.root);
  workspace_ = std::make_shared<core::file_workspace::FileWorkspaceState>(
      c.dir() / "file-workspace.json", c.dir() / "default-data", config);
  app_.deps->workspace = workspace_;
}

// Stops the threads while the dispatcher, the deps and the library they may be using still exist.
CanvasCommandsTest::~CanvasCommandsTest() { runtime_.shutdown(); }

test::CallResult CanvasCommandsTest::call(const std::string& name, const std::string& args_json) {
  auto args = json::parse_json(args_json);
  EXPECT_TRUE(args) << args_json;
  // Text that does not parse is already reported as a failure above; the call then goes on with
  // null arguments.
  return test::call(dispatcher_, name, args ? *args : nlohmann::json());
}

std::string CanvasCommandsTest::ok(const std::string& name, const std::string& args_json) {
  auto r = call(name, args_json);
  EXPECT_TRUE(r.handled) << name;
  EXPECT_TRUE(r.ok) << name << " " << args_json << " -> " << r.text;
  return r.text;
}

std::string CanvasCommandsTest::rejected(const std::string& name, const std::string& args_json) {
  auto r = call(name, args_json);
  EXPECT_TRUE(r.handled) << name;
  EXPECT_FALSE(r.ok) << name << " " << args_json << " -> " << r.text;
  // A rejection is expected to be a JSON string and is returned without its quotes. An empty reply
  // gives an empty string, so the caller's comparison fails instead of the parsing.
  return r.text.empty() ? std::string() : r.value().get<std::string>();
}

}  // namespace qv::commands::testing
