// Drives the command dispatcher as the window shell would: an application handle that records
// events and restarts and holds the command families' dependencies, and a call helper that
// waits for the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "support/runtime.h"

namespace qv::commands {
struct CommandDeps;
}

namespace qv::test {

class TestApp : public lib::AppHandle {
 public:
  // The dependencies start with what needs no library: no cloud account, no generation engines
  // or reference checks, and fresh tool state. A test sets what its commands take.
  TestApp();
  ~TestApp() override;

  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string window;
  };

  void emit_event(std::string_view event, const nlohmann::json& payload,
                  std::string_view window) override;
  void request_restart() override { ++restarts; }
  // Records the file; refuses when `refuse_file_access` holds a text.
  Result<void> allow_file_access(const std::filesystem::path& file) override;
  lib::WebViews* web_views() override { return views; }

  // Automatic naming on the deps' database, settings and cloud access as they are now.
  void attach_naming();
  // A generation service made from the deps as they are now; the constructor makes one over the
  // empty deps, so a test that changes what generation takes calls this again.
  void attach_generation();

  std::vector<Event> events() const;
  // The files allowed so far, in order.
  std::vector<std::filesystem::path> allowed_files() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> allowed_;

 public:
  std::atomic<int> restarts{0};
  // The windows' child web views; none unless a test sets them.
  lib::WebViews* views = nullptr;
  // When set, allow_file_access fails with this text.
  std::optional<std::string> refuse_file_access;
  // When set, emit_event throws a std::runtime_error with this text (a window shell that broke).
  std::optional<std::string> refuse_emit;
  // What the deps' own tasks (naming runs, ComfyUI progress) run on; outlives them.
  Runtime runtime{2, 2};
  // What register_all_commands is given.
  std::shared_ptr<commands::CommandDeps> deps;
};

struct CallResult {
  bool handled = false;  // false: the name is not a command
  bool ok = false;
  std::string text;  // the JSON text of the value or of the rejection
  nlohmann::json value() const { return nlohmann::json::parse(text); }
};

// Dispatches one call and waits (up to 30 s) for its answer.
CallResult call(lib::Dispatcher& d, std::string name, lib::CallArgs args,
                std::string window = "main");

}  // namespace qv::test
