/*
 * Repeats the export in an endless coroutine: each pass runs on the blocking pool, a failed result
 * or an exception becomes one warning text, and a timer sets the gap before the next pass.
 */
#include "core/file_workspace/creative_export_task.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "core/file_workspace/creative_records.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::core::file_workspace {

namespace {
constexpr std::chrono::seconds kPause{3};
}

boost::asio::awaitable<void> retry_creative_exports(Runtime& rt, std::shared_ptr<db::Database> db,
                                                    std::filesystem::path records_dir) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Declared outside the try because error results and both catch blocks feed the same log line
    // below; empty counts as success.
    std::string failure;
    try {
      // The lambda borrows db and records_dir from the coroutine frame, which stays alive while
      // the pass is awaited.
      auto pass = co_await run_blocking(
          rt, [&db, &records_dir] { return export_creative_records(*db, records_dir); });
      if (!pass) failure = format_app_error(pass.error());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      log::logger("file_workspace::creative_records")
          ->warn("creative metadata export retry: {}", failure);
    }
    boost::asio::steady_timer timer(executor, kPause);
    boost::system::error_code ec;
    // With redirect_error a cancelled wait sets ec instead of throwing, so the loop can end
    // quietly.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) co_return;  // the runtime is going away
  }
}

}  // namespace qv::core::file_workspace
