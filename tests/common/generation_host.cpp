/*
 * Gives generation tests a host they can observe and the context and stored jobs to run against.
 * Events, named assets and receipts are appended under one mutex; an emitted event also wakes the
 * waiting methods, which test a predicate over the whole event list. The free helpers build on
 * this, and eventually() covers states that no event announces.
 */
#include "common/generation_host.h"

#include <thread>

#include "common/generation_records.h"
#include "common/providers.h"
#include "core/canvas/generation_projection.h"
#include "core/generation/job_steps.h"
#include "core/generation/task_store.h"

namespace qv::test {

void RecordingHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload, payload.dump()});
  }
  cv_.notify_all();
}

void RecordingHost::emit_ordered_event(std::string_view name,
                                       const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    // Converting to plain json sorts the members by name, so `payload` is for lookups by key,
    // while `text`, dumped from the ordered original, keeps the order sent.
    events_.push_back({std::string(name), nlohmann::json(payload), payload.dump()});
  }
  cv_.notify_all();
}

// Nobody is notified here, because the waits look at events alone; a test that waits for a name or
// a receipt has to poll, for instance with eventually().
void RecordingHost::name_generated_asset(const std::string& asset_id) {
  std::lock_guard lock(mu_);
  named_.push_back(asset_id);
}

boost::asio::awaitable<void> RecordingHost::acknowledge_cloud_artifact(std::string cloud_job_id) {
  // Nothing is awaited after the lock is taken, so the mutex is not held across a suspension.
  std::lock_guard lock(mu_);
  acknowledged_.push_back(std::move(cloud_job_id));
  co_return;
}

std::vector<RecordingHost::Event> RecordingHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingHost::texts(const std::string& name) const {
  std::vector<std::string> out;
  // Filters the copy that events() returns, so the lock is already free during the loop.
  for (const auto& e : events()) {
    if (e.name == name) out.push_back(e.text);
  }
  return out;
}

std::vector<nlohmann::json> RecordingHost::payloads(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::vector<std::string> RecordingHost::named() const {
  std::lock_guard lock(mu_);
  return named_;
}

std::vector<std::string> RecordingHost::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

bool RecordingHost::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::seconds bound) const {
  std::unique_lock lock(mu_);
  // `done` runs with mu_ held, so it must use only the vector it is given; calling events() or
  // payloads() from it would lock the mutex twice. It is tested before the first wait, so events
  // that came earlier count too.
  return cv_.wait_for(lock, bound, [&] { return done(events_); });
}

bool RecordingHost::wait_for_event(const std::string& name,
                                   const std::function<bool(const nlohmann::json&)>& match,
                                   std::chrono::seconds bound) const {
  return wait_until(
      [&](const std::vector<Event>& events) {
        for (const auto& e : events) {
          if (e.name == name && (!match || match(e.payload))) return true;
        }
        return false;
      },
      bound);
}

core::generation::GenerationContext test_generation_context(TestLibrary& lib, Runtime& rt,
                                                            std::shared_ptr<RecordingHost> host) {
  core::generation::GenerationContext ctx;
  ctx.db = lib.shared();
  ctx.paths = std::make_shared<core::assets::LibraryPaths>(lib.paths());
  ctx.host = std::move(host);
  ctx.providers = test::shared_providers();
  // Only the address is kept, so `rt` must outlive every use of the context.
  ctx.runtime = &rt;
  ctx.timings.orphan_scan_delay = std::chrono::milliseconds(1);
  ctx.timings.list_task_timeout = std::chrono::seconds(20);
  ctx.timings.image_query_interval = std::chrono::milliseconds(1);
  return ctx;
}

void project_turn(db::Database& db, const core::generation::GenJob& job) {
  auto projected =
      core::canvas::project_generation_onto_canvas(db, core::generation::projection_of(job));
  // A failed ASSERT leaves only this function; the caller carries on with the failure recorded.
  ASSERT_TRUE(projected) << format_app_error(projected.error());
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // bound of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

core::generation::GenJob stored_running_job(db::Database& db, const std::string& id,
                                            const std::string& provider,
                                            const std::string& submit_id,
                                            const std::string& media) {
  auto j = make_job(id, 100);
  j.provider = provider;
  j.media = media;
  j.status = "running";
  // make_job returns a finished job, here with finish time 130, so that time has to be cleared
  // along with the status. All fields must be set before the two calls below, which both read `j`.
  j.finished_at = std::nullopt;
  j.project_id = "P";
  j.thread_id = "T";
  j.turn_key = "K";
  j.submit_id = submit_id;
  EXPECT_TRUE(core::generation::upsert_generation_job(db, j));
  project_turn(db, j);
  return j;
}

std::vector<std::string> chunk_kinds(const RecordingHost& host) {
  std::vector<std::string> out;
  // Relies on each chunk payload being an object with a string `kind`.
  for (const auto& c : host.payloads("codex://chunk")) out.push_back(c["kind"]);
  return out;
}

}  // namespace qv::test
