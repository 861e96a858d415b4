// The generation code's view of the program, for tests: a host that records the events it sends,
// the pictures handed to naming and the cloud receipts, with bounded waits for what a test
// expects; and a context over a real test library and its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_library.h"
#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"

namespace qv::test {

class RecordingHost : public core::generation::GenerationHost {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;  // the payload as sent, members in their order
  };

  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  void emit_ordered_event(std::string_view name, const nlohmann::ordered_json& payload) override;
  void name_generated_asset(const std::string& asset_id) override;
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string cloud_job_id) override;

  std::vector<Event> events() const;
  // The payloads of the events called `name`, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const;
  // Their texts as sent.
  std::vector<std::string> texts(const std::string& name) const;
  std::vector<std::string> named() const;
  std::vector<std::string> acknowledged() const;

  // Waits (bounded) until `done` holds over the events; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::seconds bound = std::chrono::seconds(60)) const;
  // Waits until an event called `name` whose payload satisfies `match` (any when empty) came.
  bool wait_for_event(const std::string& name,
                      const std::function<bool(const nlohmann::json&)>& match = {},
                      std::chrono::seconds bound = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> named_;
  std::vector<std::string> acknowledged_;
};

// A generation context over `lib`: its database and paths, `rt`, a recording host, and waits
// shrunk to milliseconds (scan delay 1 ms, list timeout 20 s, image query interval 1 ms).
core::generation::GenerationContext test_generation_context(TestLibrary& lib, Runtime& rt,
                                                            std::shared_ptr<RecordingHost> host);

// Draws the job's turn (its prompt card) on its project canvas as the generation command does;
// fails the test on error.
void project_turn(db::Database& db, const core::generation::GenJob& job);

// A running job of `provider` with submit id `submit_id`, in project "P", thread "T", turn "K",
// stored and drawn on its canvas: the state a resumption or re-attachment starts from.
core::generation::GenJob stored_running_job(db::Database& db, const std::string& id,
                                            const std::string& provider,
                                            const std::string& submit_id,
                                            const std::string& media = "image");

// The kinds of the "codex://chunk" events `host` sent, in order.
std::vector<std::string> chunk_kinds(const RecordingHost& host);

// Polls `condition` until it holds or `bound` passes (false then): for states that have no event
// to wait on, such as a task queued behind a permit.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds bound = std::chrono::seconds(60));

// Runs `task` on `rt` and waits (bounded, failing the test on time-out) for it to end. The bound
// only guards against a task that never ends: a task of many CLI runs takes long when loaded.
template <class T>
T run_task(Runtime& rt, boost::asio::awaitable<T> task,
           std::chrono::seconds bound = std::chrono::seconds(300)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt.spawn([promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  });
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end in time";
    std::abort();  // the task still refers to the test's objects
  }
  return future.get();
}

}  // namespace qv::test
