// Every command on a dispatcher over a migrated library in the test's own folder, with a data
// folder for materialised projects. Calls take their arguments as JSON text, parsed as the shell
// parses what the page sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/test_app.h"
#include "common/test_library.h"
#include "core/file_workspace/state.h"
#include "lib/dispatcher.h"
#include "support/runtime.h"

namespace qv::commands::testing {

class CanvasCommandsTest : public ::testing::Test {
 protected:
  CanvasCommandsTest();
  ~CanvasCommandsTest() override;

  test::CallResult call(const std::string& name, const std::string& args_json);
  // Expects success; the reply's JSON text.
  std::string ok(const std::string& name, const std::string& args_json);
  // Expects a rejection; the rejection's text.
  std::string rejected(const std::string& name, const std::string& args_json);

  test::TestLibrary c;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace_;
};

}  // namespace qv::commands::testing
