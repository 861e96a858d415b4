// A generation engine for tests of the job code: it sends a scripted list of progress events,
// then yields a scripted result, or waits until its run is dropped. What it saw goes to a probe
// the test keeps, since the job owns the engine.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/generation_provider.h"
#include "generation/generation_engines.h"
#include "support/async_semaphore.h"

namespace qv::test {

struct FakeProviderProbe {
  std::atomic<int> runs{0};
  std::atomic<int> video_runs{0};
  // Events the run got through the channel.
  std::atomic<int> sent{0};
  std::atomic<bool> dropped{false};
  std::atomic<bool> finished{false};

  mutable std::mutex mu;
  std::optional<core::generation::ProviderRequest> request;
  std::optional<std::string> session;
};

// What a one-task-at-a-time CLI engine such as Dreamina declares: pictures only, under the CLI
// permit.
inline constexpr core::generation::ProviderCapabilities kCliEngineCapabilities{
    .continues_sessions = false,
    .answers_text = false,
    .generates_images = true,
    .needs_cli_lock = true};

struct FakeProviderScript {
  std::string id = "codex-cli";
  // As Codex declares them, by default.
  core::generation::ProviderCapabilities capabilities{
      .continues_sessions = true, .answers_text = true, .generates_images = true};
  std::vector<core::generation::GenerationEvent> events;
  Result<core::generation::GenerationOutput> result = core::generation::GenerationOutput{};
  // After the events, wait until the run is cancelled or destroyed.
  bool block_until_dropped = false;
  // After the events, wait for a permit of this before yielding the result.
  std::shared_ptr<AsyncSemaphore> gate;
};

class FakeGenerationProvider final : public core::generation::GenerationProvider {
 public:
  FakeGenerationProvider(FakeProviderScript script, std::shared_ptr<FakeProviderProbe> probe)
      : script_(std::move(script)), probe_(std::move(probe)) {}

  std::string_view id() const override { return script_.id; }
  core::generation::ProviderCapabilities capabilities() const override {
    return script_.capabilities;
  }
  boost::asio::awaitable<Result<core::generation::UnderstandOutput>> text_request(
      core::generation::UnderstandRequest request) override;
  boost::asio::awaitable<Result<core::generation::GenerationOutput>> generate(
      core::generation::ProviderRequest request, core::generation::ProgressSender progress,
      std::optional<std::string> session) override;
  boost::asio::awaitable<Result<core::generation::GenerationOutput>> generate_video(
      core::generation::ProviderRequest request, core::generation::VideoOptions options,
      core::generation::ProgressSender progress, std::optional<std::string> session) override;

 private:
  FakeProviderScript script_;
  std::shared_ptr<FakeProviderProbe> probe_;
};

// Dreamina engines that run a scripted fake; remembers the model version it was made with. Cloud
// engines are refused.
class ScriptedEngines : public generation::GenerationEngines {
 public:
  explicit ScriptedEngines(FakeProviderScript script) : script_(std::move(script)) {}
  Result<std::unique_ptr<core::generation::GenerationProvider>> dreamina_engine(
      std::filesystem::path, std::string model_version) override {
    model = model_version;
    return std::make_unique<FakeGenerationProvider>(script_, probe);
  }
  Result<std::unique_ptr<core::generation::GenerationProvider>> cloud_engine(
      std::string, std::string, std::shared_ptr<net::CloudAccess>) override {
    return fail(AppError::cloud("not in this test"));
  }
  std::shared_ptr<FakeProviderProbe> probe = std::make_shared<FakeProviderProbe>();
  std::string model;

 private:
  FakeProviderScript script_;
};

}  // namespace qv::test
