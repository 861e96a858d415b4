#include "common/test_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/command_deps.h"
#include "common/providers.h"
#include "providers/codex/card_runner.h"
#include "support/runtime.h"

namespace qv::test {

TestApp::TestApp() : deps(std::make_shared<commands::CommandDeps>()) {
  deps->active_project = std::make_shared<core::projects::ActiveProjectState>();
  deps->extension_status = std::make_shared<collect::ExtensionStatus>();
  deps->cloud = net::unavailable_cloud_access();
  deps->engines = generation::unavailable_generation_engines();
  deps->reference_checks = core::generation::unavailable_reference_checks();
  deps->providers = test::shared_providers();
  deps->running_jobs = std::make_shared<core::generation::RunningJobRegistry>();
  deps->card_codex_runs = std::make_shared<providers::codex::CardCodexRuns>();
  // One permit, so one holder at a time.
  deps->dreamina_cli_lock = AsyncSemaphore::create(1);
  deps->agent_ingest_locks = std::make_shared<KeyedAsyncLocks>();
  deps->agent_task_locks = std::make_shared<KeyedAsyncLocks>();
  deps->codex_setup = std::make_shared<providers::codex::CodexSetup>();
  deps->dreamina_health = std::make_shared<providers::dreamina::DreaminaHealthCache>();
  deps->dreamina_setup = std::make_shared<providers::dreamina::DreaminaSetup>();
  deps->describe_jobs = std::make_shared<understanding::DescribeJobs>();
  deps->comfy_setup = std::make_shared<core::comfy::ComfySetupJob>();
  // The runtime is declared before deps, so it already exists here and is destroyed after them.
  deps->comfy_progress = std::make_shared<comfy::ComfyProgressRegistry>(runtime.executor());
  deps->comfy_video_lock = AsyncSemaphore::create(1);
  deps->classifier =
      core::local_classification::new_local_classifier("local-classification/qwen35-08b-b10809-v1");
  // Comes last because the service is made from the deps filled in above.
  attach_generation();
}

// What the deps hold may still emit events while it goes: naming lets go of this first.
TestApp::~TestApp() {
  // Null unless attach_naming was called.
  if (deps->naming) deps->naming->detach();
}

void TestApp::attach_naming() {
  deps->naming = std::make_shared<lib::AutoNaming>(*this, runtime, deps->db, deps->settings,
                                                   deps->cloud, deps->providers);
}

void TestApp::attach_generation() {
  deps->generation_service = commands::make_generation_service(*deps);
}

void TestApp::emit_event(std::string_view event, const nlohmann::json& payload,
                         std::string_view window) {
  // Thrown before anything is recorded, so a refused event does not show up in events().
  if (refuse_emit) throw std::runtime_error(*refuse_emit);
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), payload, std::string(window)});
}

Result<void> TestApp::allow_file_access(const std::filesystem::path& file) {
  if (refuse_file_access) return fail(AppError::other(*refuse_file_access));
  std::lock_guard lock(mu_);
  allowed_.push_back(file);
  return {};
}

std::vector<std::filesystem::path> TestApp::allowed_files() const {
  // The list is copied under the lock, so the caller's copy stays as it is while more files are
  // recorded.
  std::lock_guard lock(mu_);
  return allowed_;
}

std::vector<TestApp::Event> TestApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

CallResult call(lib::Dispatcher& d, std::string name, lib::CallArgs args, std::string window) {
  // Shared with the reply, so that an answer arriving after the wait below has given up still
  // finds a live promise.
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = done->get_future();
  lib::Reply reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
  CallResult r;
  r.handled = d.dispatch_command({std::move(name), std::move(args), std::move(window), reply});
  // Nobody will answer an unknown name, so there is no waiting: ok stays false and text empty.
  if (!r.handled) return r;
  // Only a guard against a call that never answers: a loaded machine may take long.
  if (fut.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 5 minutes";
    return r;
  }
  auto [ok, text] = fut.get();
  r.ok = ok;
  r.text = std::move(text);
  return r;
}

}  // namespace qv::test
