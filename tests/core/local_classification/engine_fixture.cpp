/*
 * Plays classification runs from a script, records the events they emit and wires both to a
 * temporary library and a runtime for the tests. A run gets its job from the scripted pipeline;
 * the job walks the run's ids, changes the status the classifier shares with the test, publishes
 * it and collects one result per asset. The recorder stores events under its own lock, since they
 * come from other threads than the test's. The classifier's permit is the end signal: tests wait
 * for it to be free before they look at what a run left behind, and so does the teardown.
 */
#include "engine_fixture.h"

#include <thread>

#include "common/pictures.h"
#include "support/json_write.h"

namespace qv::core::local_classification::testing {

namespace {
using namespace std::chrono_literals;

class ScriptedJob final : public PipelineJob {
 public:
  explicit ScriptedJob(ScriptedPipeline& pipeline) : p_(pipeline) {}

  boost::asio::awaitable<PipelineOutcome> classify(PipelineRun& run) override {
    LocalClassifier& c = *run.env.classifier;
    ClassifierEvents& ev = *run.env.events;
    db::Database& db = *run.env.db;
    const Script& script = p_.script_;
    p_.seen_ids = run.asset_ids;
    p_.seen_revision = run.revision;
    publish(c, ev, [](ClassifierStatus& s) { s.phase = "classifying"; });
    // The future blocks its thread, so it is waited for on the blocking pool and the runtime's own
    // threads stay free.
    if (auto* hold = script.hold.get()) co_await run_blocking([&hold] { hold->wait.wait(); });
    PipelineOutcome out;
    out.error = script.run_error;
    out.folder_record_failed = script.folder_record_failed;
    std::size_t i = 0;
    for (const auto& id : run.asset_ids) {
      // Both exits skip `took_up_all`. With `yield_after` 2 and three ids, two assets are
      // collected and the third pass returns here; 0 returns before the first asset.
      if (c.stop_requested.load() || i == script.yield_after) co_return out;
      auto note = script.note ? script.note(id) : std::nullopt;
      const StatusAsset asset{.id = id, .name = id, .thumb_path = std::nullopt, .position = i + 1};
      // A failed asset counts in `done` as well as in `failed`.
      publish(c, ev, [&](ClassifierStatus& s) {
        s.current_asset = asset;
        ++s.done;
        if (note) {
          ++s.failed;
          s.last_error = *note;
        }
      });
      co_await run_blocking([&] { collect_pipeline_results(c, db, id, note); });
      publish(c, ev, [](ClassifierStatus&) {});
      // `i` is raised before the comparison, so 0 never matches. With `stop_after` 2 of three ids
      // the third pass returns at the top of the loop; if the match is on the last id, the loop
      // simply ends and `took_up_all` is still set.
      if (++i == script.stop_after) {
        c.stop_requested.store(true);
        if (script.judging_when_stopped) {
          publish(c, ev, [&](ClassifierStatus& s) {
            s.current_asset = *script.judging_when_stopped;
            s.qiv_progress = QivProgress{.asset = *script.judging_when_stopped,
                                         .report = std::nullopt,
                                         .message = "正在判断"};
          });
        }
      }
    }
    out.took_up_all = true;
    co_return out;
  }

 private:
  ScriptedPipeline& p_;
};

}  // namespace

void RecordingEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    // The progress record comes as its written text; keep its values to look at as well.
    std::string text = json::write_compact(payload).value_or("?");
    auto values = payload.is_binary() ? nlohmann::ordered_json::parse(text) : payload;
    events_.push_back({std::string(event), std::move(text), std::move(values)});
  }
  cv_.notify_all();
  // Thrown last and outside the lock, so the event is already stored and the waiters woken.
  if (fail_emits) throw std::runtime_error("no window");
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t RecordingEvents::count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::ranges::count_if(events_, [&](const Event& e) { return e.name == name; });
}

bool RecordingEvents::wait_for(std::string_view name, std::size_t n) const {
  std::unique_lock lock(mu_);
  // The predicate counts the whole history, so events recorded before the call satisfy it at once.
  return cv_.wait_for(lock, 30s, [&] {
    return static_cast<std::size_t>(
               std::ranges::count_if(events_, [&](const Event& e) { return e.name == name; })) >= n;
  });
}

boost::asio::awaitable<std::expected<std::unique_ptr<PipelineJob>, std::string>>
ScriptedPipeline::begin(const RunEnv&) {
  // Counted before the refusal, so refused attempts show up in `begun` too.
  ++begun;
  if (script_.begin_error) co_return std::unexpected(*script_.begin_error);
  co_return std::make_unique<ScriptedJob>(*this);
}

EngineTest::EngineTest()
    : classifier(new_local_classifier(lib.dir() / "model")),
      qiv(std::make_shared<ScriptedPipeline>(Script{})),
      local(std::make_shared<ScriptedPipeline>(Script{})) {}

// The run must be over before the runtime stops, and both must happen while the members a run uses
// still exist.
EngineTest::~EngineTest() {
  EXPECT_TRUE(wait_idle());
  runtime.shutdown();
}

void EngineTest::add_picture(const std::string& id, std::int64_t created_at) {
  const auto thumb = lib.thumb_path(id);
  test::write_photo(thumb, 32, 24, 7, test::ImageFormat::Jpeg);
  lib.add_asset_row({.id = id, .thumb_path = thumb.string(), .created_at = created_at});
}

ClassificationEngine EngineTest::engine() {
  return {.env = {.classifier = classifier,
                  .events = events,
                  .db = lib.shared(),
                  .paths = std::make_shared<assets::LibraryPaths>(lib.paths())},
          .peers = {.pack = pack, .pipelines = {.qiv = qiv, .local = local}, .global = nullptr},
          .runtime = &runtime};
}

std::optional<std::string> EngineTest::start(StartRequest request) {
  return start_local_classification(engine(), std::move(request));
}

void EngineTest::start_and_finish(StartRequest request) {
  auto refused = start(std::move(request));
  // A fatal failure returns from this helper only; the calling test goes on.
  ASSERT_FALSE(refused) << *refused;
  ASSERT_TRUE(wait_idle());
}

bool EngineTest::wait_idle() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // No permit available means a task holds it. With nothing started this returns true at once.
  while (classifier->run_permit().available() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Rebuilds statuses from the recorded JSON. The current asset gets only its id back and the Qiv
// progress only its message, so compare no other fields of those two.
std::vector<ClassifierStatus> EngineTest::progress() const {
  std::vector<ClassifierStatus> out;
  for (const auto& e : events->events()) {
    if (e.name != core::events::kClassificationProgress.name) continue;
    const auto& p = e.payload;
    ClassifierStatus s;
    s.run_id = p["run_id"];
    s.busy = p["busy"];
    s.phase = p["phase"];
    s.done = p["done"];
    s.total = p["total"];
    s.failed = p["failed"];
    s.message = p["message"];
    s.last_error = p["last_error"];
    s.model = p["model"];
    s.global_scope = p["global_scope"];
    if (!p["project_id"].is_null()) s.project_id = p["project_id"];
    if (!p["current_asset"].is_null())
      s.current_asset = StatusAsset{.id = p["current_asset"]["id"]};
    if (!p["qiv_progress"].is_null()) {
      s.qiv_progress = QivProgress{.message = p["qiv_progress"]["message"]};
    }
    s.supported = p["supported"];
    s.installed = p["installed"];
    s.enabled = p["enabled"];
    s.vector_supported = p["vector_supported"];
    s.vector_installed = p["vector_installed"];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::core::local_classification::testing
