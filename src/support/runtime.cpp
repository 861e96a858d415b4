/*
 * Builds the two thread pools, marks each with the runtime that owns it, and stops them again. The
 * mark is an Asio service holding a back pointer, which lets code that has just an executor find
 * its runtime.
 */
#include "support/runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "support/log.h"

namespace qv {
namespace {

// hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that.
unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

// Ties a pool to the runtime that owns it, so that a task finds its own runtime's blocking pool.
struct RuntimeLink : asio::execution_context::service {
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  void shutdown() override {}
  Runtime* runtime = nullptr;
};

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking, const Clock& clock)
    : clock_(&clock),
      workers_(workers ? workers : default_workers()),
      blocking_(blocking ? blocking : std::max(8u, default_workers())) {
  asio::use_service<RuntimeLink>(workers_).runtime = this;
  asio::use_service<RuntimeLink>(blocking_).runtime = this;
}

Runtime* Runtime::owning(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& context = ex.context();
  // use_service would create a missing service, so a foreign context is asked first and left
  // unchanged.
  if (!asio::has_service<RuntimeLink>(context)) return nullptr;
  return asio::use_service<RuntimeLink>(context).runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::log_task_exception(std::exception_ptr e, const TaskFailureLog& failure) {
  if (!e) return;
  auto logger = failure.module.empty() ? spdlog::default_logger() : log::logger(failure.module);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger->error("{}: {}", failure.failed, ex.what());
  } catch (...) {
    logger->error("{}", failure.failed_unknown);
  }
}

void Runtime::shutdown() {
  // Both pools are told to stop before either is joined, so neither keeps starting queued work
  // while the other's threads finish.
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace qv
