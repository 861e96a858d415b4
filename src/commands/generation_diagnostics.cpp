// Generation diagnostics: the page opens an attempt before it asks for a generation, closes it
// when that call fails, and copies all receipts of a job for support. Each takes the database
// lock, so they run on the blocking pool, never on the thread every call passes through.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/generation/diagnostics.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using library_detail::LibraryCommands;
using library_detail::LibraryRows;

namespace {

struct BeginArgs {
  // Taken as free JSON and passed on unparsed, so its contents are for the diagnostics store to
  // judge.
  nlohmann::json request;
  static constexpr auto json_record =
      json::record({.name = "BeginArgs"}, json::field("request", &BeginArgs::request));
};

struct FinishArgs {
  std::string attempt_id;
  std::string job_id;
  // Absent when the page has no error text to report; the store receives the empty optional as it
  // is.
  std::optional<std::string> error;
  static constexpr auto json_record = json::record(
      {.name = "FinishArgs"}, json::field("attemptId", &FinishArgs::attempt_id),
      json::field("jobId", &FinishArgs::job_id), json::field("error", &FinishArgs::error));
};

struct JobArgs {
  std::string job_id;
  static constexpr auto json_record =
      json::record({.name = "JobArgs"}, json::field("jobId", &JobArgs::job_id));
};

// Writes the receipt for a new attempt and replies with the string the store gives back for it.
// finish_generation_diagnostic later names the attempt to close by its attemptId.
lib::Task<std::string> begin_generation_diagnostic(LibraryCommands library, CallContext ctx,
                                                   BeginArgs a) {
  auto db = library.db;
  // The lambda captures by reference. That works because db and the arguments belong to the
  // coroutine's frame, which is suspended, not destroyed, while the pool runs the call.
  auto attempt = co_await ctx.blocking(
      [&] { return core::generation::record_generation_diagnostic(*db, a.request); });
  co_return QV_CO_TRY(std::move(attempt));
}

// Closes an attempt and ties it to a job id, the same kind of id that generation_diagnostics later
// collects receipts by.
lib::Task<std::nullptr_t> finish_generation_diagnostic(LibraryCommands library, CallContext ctx,
                                                       FinishArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] {
    return core::generation::finish_generation_diagnostic_row(*db, a.attempt_id, a.job_id, a.error);
  });
  // Nothing is kept from a success, but the check must stay: without it a failed write would be
  // answered as if the attempt had been closed.
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Reads the receipts of one job under the database lock, hence the hop to the pool. Errors from
// the store go back to the page unchanged.
lib::Task<core::generation::GenerationDiagnostics> generation_diagnostics(LibraryCommands library,
                                                                          CallContext ctx,
                                                                          JobArgs a) {
  auto db = library.db;
  auto diagnostics = co_await ctx.blocking(
      [&] { return core::generation::generation_diagnostics(*db, a.job_id); });
  co_return QV_CO_TRY(std::move(diagnostics));
}

}  // namespace

// Command names are the page's contract and are given as strings, so renaming a handler does not
// rename its command. A failed add stops the registration with its error.
Result<void> register_generation_diagnostic_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("begin_generation_diagnostic", begin_generation_diagnostic));
  QV_TRY(d.add("finish_generation_diagnostic", finish_generation_diagnostic));
  QV_TRY(d.add("generation_diagnostics", generation_diagnostics));
  return {};
}

}  // namespace qv::commands
