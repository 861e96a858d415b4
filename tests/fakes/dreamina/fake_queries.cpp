/*
 * Answers result queries from a script and keeps what it was asked. Both query methods pack their
 * arguments into a Call for answer(), which records it and picks the scripted answer under mu_,
 * then waits without the lock if that answer blocks. A test uses wait_for_calls to learn that
 * queries have arrived and release to let them go on.
 */
#include "fakes/dreamina/fake_queries.h"

#include <boost/system/system_error.hpp>

#include "support/ids.h"

namespace qv::test {

namespace fs = std::filesystem;
using providers::dreamina::DreaminaDownload;

void FakeDreaminaQueries::push(Answer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

void FakeDreaminaQueries::release() {
  std::vector<core::generation::CancelHandle> gates;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    gates.swap(gates_);
  }
  // Fired after the lock is let go, so a query that resumes at once finds mu_ free.
  for (auto& g : gates) g.fire();
}

std::vector<FakeDreaminaQueries::Call> FakeDreaminaQueries::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeDreaminaQueries::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool FakeDreaminaQueries::wait_for_calls(std::size_t n, bool blocked,
                                         std::chrono::seconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    // blocked_ never goes down, so both counts are totals since construction, and calls already
    // released still count.
    return calls_.size() >= n && (!blocked || blocked_ >= static_cast<int>(n));
  });
}

boost::asio::awaitable<Result<DreaminaDownload>> FakeDreaminaQueries::query_dreamina_result(
    fs::path program, std::string submit_id, std::chrono::milliseconds interval,
    unsigned attempts) {
  // A named argument: GCC 12 mishandles a braced temporary inside a co_await expression.
  Call call{"result", std::move(program), std::move(submit_id), interval, attempts};
  co_return co_await answer(std::move(call));
}

boost::asio::awaitable<Result<DreaminaDownload>> FakeDreaminaQueries::query_dreamina_video(
    fs::path program, std::string submit_id) {
  Call call{"video", std::move(program), std::move(submit_id), {}, 0};
  co_return co_await answer(std::move(call));
}

boost::asio::awaitable<Result<DreaminaDownload>> FakeDreaminaQueries::answer(Call call) {
  Answer a;
  std::optional<core::generation::CancelSignal> gate;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (!answers_.empty()) {
      // With the queue empty, last_ stays as it is and so repeats. Before the first push it is a
      // default Answer, which yields an empty download folder.
      last_ = std::move(answers_.front());
      answers_.pop_front();
    }
    a = last_;
    // released_ and gates_ share one lock: a call either stores its gate before release() swaps
    // them out, or sees released_ and does not wait. No gate is left unfired.
    if (a.block && !released_) {
      auto [handle, signal] = core::generation::new_cancel_pair();
      gates_.push_back(std::move(handle));
      gate.emplace(std::move(signal));
      ++blocked_;
    }
  }
  cv_.notify_all();
  if (gate) {
    try {
      co_await gate->wait();
    } catch (const boost::system::system_error&) {
      {
        std::lock_guard lock(mu_);
        ++cancelled_;
      }
      cv_.notify_all();
      // Rethrown so that the awaiting code sees the cancellation instead of a download.
      throw;
    }
  }
  if (a.error) co_return fail(AppError::jimeng(*a.error));
  DreaminaDownload d;
  // A new id for each call lets a repeated answer copy the same files again; copy_file would fail
  // on a file that already exists.
  d.dir = root_ / ("download-" + ids::new_ulid());
  fs::create_directories(d.dir);
  for (const auto& f : a.files) {
    d.files.push_back(d.dir / f.filename());
    fs::copy_file(f, d.files.back());
  }
  co_return d;
}

}  // namespace qv::test
