// A real library, a runtime, an event recorder and a scripted pipeline: enough to start, run and
// end classifications without any judge.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_library.h"
#include "core/local_classification/classification_start.h"
#include "support/runtime.h"

namespace qv::core::local_classification::testing {

// Every event with its payload as compact text, in emission order.
class RecordingEvents final : public ClassifierEvents {
 public:
  struct Event {
    std::string name;
    std::string text;  // the payload's compact JSON
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::vector<Event> events() const;
  // Waits (up to 30 s) until an event named `name` has been recorded `n` times in all.
  bool wait_for(std::string_view name, std::size_t n = 1) const;
  std::size_t count(std::string_view name) const;
  bool fail_emits = false;  // every emit throws (and is still recorded)

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A one-way gate a scripted pipeline can wait at (on the blocking pool).
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
};

// What the scripted pipeline does. Per asset: the note it fails with (none: success, with the
// asset tagged `tag_written` when set).
struct Script {
  std::optional<std::string> begin_error;
  std::function<std::optional<std::string>(const std::string&)> note;
  std::optional<std::string> run_error;
  bool folder_record_failed = false;
  std::size_t stop_after = SIZE_MAX;                // sets `stop_requested` after this many assets
  std::size_t yield_after = SIZE_MAX;               // gives way (as to an explorer analysis)
  std::shared_ptr<Gate> hold;                       // waits here before the first asset
  std::optional<StatusAsset> judging_when_stopped;  // leaves a pending Qiv judgement behind
};

class ScriptedPipeline final : public ClassificationPipeline {
 public:
  explicit ScriptedPipeline(Script script) : script_(std::move(script)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<PipelineJob>, std::string>> begin(
      const RunEnv& env) override;
  std::atomic<int> begun{0};
  std::vector<std::string> seen_ids;  // the ids of the last run
  std::int64_t seen_revision = -1;
  Script script_;
};

// A model pack with a plan (or none) and fixed installation facts.
class FakePack final : public ModelPack {
 public:
  std::optional<RuntimePlan> plan = RuntimePlan{"llama-b10809-bin-linux-cpu-x64.zip", 18'407'457};
  bool installed = false;
  bool vector = false;
  std::optional<std::string> install_error;
  std::optional<RuntimePlan> runtime_cpu_plan() const override { return plan; }
  bool local_pack_installed(const std::filesystem::path&) const override { return installed; }
  bool vector_model_installed(const std::filesystem::path&) const override { return vector; }
  boost::asio::awaitable<std::optional<std::string>> install(const RunEnv&) override {
    co_return install_error;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // A picture the selection takes: png, a thumbnail file, created at `created_at`.
  void add_picture(const std::string& id, std::int64_t created_at = 100);
  ClassificationEngine engine();
  std::optional<std::string> start(StartRequest request);
  // Starts and waits until the task has given the permit back.
  void start_and_finish(StartRequest request);
  // Waits (up to 30 s) until the permit is free again.
  bool wait_idle();
  ClassifierStatus status() { return classifier->status().copy(); }
  std::vector<ClassifierStatus> progress() const;

  test::TestLibrary lib;
  std::shared_ptr<LocalClassifier> classifier;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakePack> pack = std::make_shared<FakePack>();
  std::shared_ptr<ScriptedPipeline> qiv;
  std::shared_ptr<ScriptedPipeline> local;
  Runtime runtime{2, 2};
};

}  // namespace qv::core::local_classification::testing
