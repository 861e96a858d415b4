// Drives the command dispatcher as the window shell would: an application handle that records
// events and restarts, and a call helper that waits for the reply.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/dispatcher.h"

namespace qv::test {

class TestApp : public lib::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string window;
  };

  void emit_event(std::string_view event, const nlohmann::json& payload,
                  std::string_view window) override;
  void request_restart() override { ++restarts; }
  lib::StateRegistry& state() override { return registry; }

  std::vector<Event> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;

 public:
  std::atomic<int> restarts{0};
  // Declared last, so gone first: what it holds may still emit events while it goes.
  lib::StateRegistry registry;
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
