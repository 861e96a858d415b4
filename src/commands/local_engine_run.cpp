/*
 * Builds a callable that runs one generation and hands back its files. A call resolves the engine
 * for the provider id, moves the prompt, references and ratio into a request, and awaits the
 * result while a detached coroutine empties the progress channel. The engines and settings are
 * shared by all calls of the callable; the channel and request are made anew for each. A failure
 * to resolve or to generate comes back as the error of the Result.
 */
#include "commands/local_engine_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "generation/local_engine.h"
#include "lib/settings.h"

namespace qv::commands {

namespace {

// Drops every progress event of the engine until it lets go of the channel.
boost::asio::awaitable<void> drain(std::shared_ptr<core::generation::ProgressReceiver> receiver) {
  // The receiver is a shared pointer held in this coroutine's own frame, so the detached loop does
  // not depend on the call that spawned it.
  for (;;) {
    auto event = co_await receiver->receive();
    if (!event) break;
  }
  co_return;
}

}  // namespace

core::agent_runs::LocalEngineRun local_engine_run(
    std::shared_ptr<generation::GenerationEngines> engines,
    std::shared_ptr<lib::SettingsState> settings) {
  // The captures live in the callable, not in the coroutine frame, and an awaitable does not run
  // until it is awaited. The callable must therefore still exist when that happens.
  return [engines = std::move(engines), settings = std::move(settings)](
             std::string provider, std::string prompt, std::vector<std::string> references,
             std::optional<std::string> ratio)
             -> boost::asio::awaitable<Result<core::agent_runs::LocalEngineOutput>> {
    std::optional<std::string> model;
    if (provider == "jimeng") model = lib::settings_snapshot(*settings).dreamina_model_version;
    // The view points into `model`, which stays in the frame until the generation is over.
    auto engine = generation::resolve_agent_local_engine(
        provider, nullptr, model ? std::optional<std::string_view>(*model) : std::nullopt,
        generation::LocalEngineSources{engines, {}});
    if (!engine) co_return std::unexpected(std::move(engine).error());
    core::generation::ProviderRequest request;
    request.prompt = std::move(prompt);
    request.references = std::move(references);
    request.ratio = std::move(ratio);
    auto channel = core::generation::make_progress_channel(64);
    // Named steps: GCC 12 mishandles a co_await among the arguments of another call.
    auto executor = co_await boost::asio::this_coro::executor;
    auto drainer =
        drain(std::make_shared<core::generation::ProgressReceiver>(std::move(channel.second)));
    // Spawned before generate is called, so a reader is already in place when events begin to
    // arrive.
    boost::asio::co_spawn(executor, std::move(drainer), boost::asio::detached);
    auto generation =
        (*engine)->generate(std::move(request), std::move(channel.first), std::nullopt);
    auto out = co_await std::move(generation);
    if (!out) co_return std::unexpected(std::move(out).error());
    // The files are moved out and the directory is passed along. Nothing here deletes it, so its
    // cleanup is left to the caller.
    co_return core::agent_runs::LocalEngineOutput{.files = std::move(out->files),
                                                  .temp_dir = out->temp_dir};
  };
}

}  // namespace qv::commands
