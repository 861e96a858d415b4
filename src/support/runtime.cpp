#include "support/runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

namespace qv {
namespace {

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : workers_(workers ? workers : default_workers()),
      blocking_(blocking ? blocking : std::max(8u, default_workers())) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::log_task_exception(std::exception_ptr e) {
  {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("spawned task ended with an exception: {}", ex.what());
    } catch (...) {
      spdlog::error("spawned task ended with an unknown exception");
    }
  }
}

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

Runtime& global_runtime() {
  // Leaked on purpose: tasks may still run while static destructors do.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace qv
