/*
 * Plays a script through the generation interface: events go out first, then the run may block or
 * wait at a gate, and then the scripted result is returned. Each stage leaves its trace in the
 * shared probe, which a test can read during the run and after the provider is gone.
 */
#include "fakes/generation_provider/fake_provider.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::test {

namespace asio = boost::asio;
using core::generation::GenerationOutput;

namespace {

// Marks the run as dropped when its frame unwinds without having finished.
struct DropMark {
  FakeProviderProbe& probe;
  // Also runs on a normal return, so finished must be set before co_return for a completed run not
  // to count as dropped.
  ~DropMark() {
    if (!probe.finished) probe.dropped = true;
  }
};

}  // namespace

asio::awaitable<Result<core::generation::UnderstandOutput>> FakeGenerationProvider::text_request(
    core::generation::UnderstandRequest) {
  co_return fail(AppError::other("fake engine answers no text"));
}

asio::awaitable<Result<GenerationOutput>> FakeGenerationProvider::generate(
    core::generation::ProviderRequest request, core::generation::ProgressSender progress,
    std::optional<std::string> session) {
  ++probe_->runs;
  {
    std::lock_guard lock(probe_->mu);
    probe_->request = std::move(request);
    probe_->session = std::move(session);
  }
  DropMark mark{*probe_};
  for (const auto& e : script_.events) {
    const bool queued = co_await progress.send(e);
    // A refused event ends the sending but not the run: the block, the gate and the result still
    // follow.
    if (!queued) break;
    ++probe_->sent;
  }
  if (script_.block_until_dropped) {
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::duration::max());
    // In practice this ends only by cancellation, which throws, or by destruction of the frame.
    // Both leave finished false, so DropMark records the drop.
    co_await forever.async_wait(asio::use_awaitable);
  }
  if (script_.gate) {
    auto permit = co_await script_.gate->acquire();
  }
  probe_->finished = true;
  co_return script_.result;
}

asio::awaitable<Result<GenerationOutput>> FakeGenerationProvider::generate_video(
    core::generation::ProviderRequest request, core::generation::VideoOptions,
    core::generation::ProgressSender progress, std::optional<std::string> session) {
  // generate counts the run as well, so one video run raises both runs and video_runs.
  ++probe_->video_runs;
  co_return co_await generate(std::move(request), std::move(progress), std::move(session));
}

}  // namespace qv::test
