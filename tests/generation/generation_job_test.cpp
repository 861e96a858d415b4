/*
 * Runs run_generation_job from start to end against a scripted provider and checks what it leaves
 * behind: the task row, the canvas cards, the stored asset with its metadata, and the events the
 * page receives. A test builds an input, for which a diagnostic attempt is recorded first, and
 * dependencies that carry the job registry, the CLI permit and a factory for the fake provider.
 * run() waits for the result, while start() puts the job on another thread so that the test can
 * cancel, supersede or hold it meanwhile. The probe is shared with the provider, so what happened
 * inside the run can still be read afterwards.
 */
#include "core/generation/generation_job.h"

#include <gtest/gtest.h>

#include <future>

#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/generation/diagnostics.h"
#include "fakes/generation_provider/fake_provider.h"

namespace qv::core::generation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeProviderProbe;
using test::FakeProviderScript;
using E = core::generation::GenerationEvent;

class GenerationJob : public ::testing::Test {
 protected:
  GenerationJob() {
    lib.add_project("P");
    lib.add_thread("P", "T");
    picture = test::write_photo(lib.dir() / "out" / "cat.png", 48, 48, 3, test::ImageFormat::Png);
  }
  ~GenerationJob() override { rt.shutdown(); }

  GenerationJobInput input(const std::string& job_id, const std::string& turn_key = "K") {
    GenerationJobInput in;
    in.job.id = job_id;
    in.job.turn_key = turn_key;
    in.job.prompt = "画一只猫";
    // Differs from the job's prompt on purpose, so a test can tell the user's text from the one
    // sent to the provider.
    in.request.prompt = "provider: 画一只猫";
    in.request.request_key = job_id;
    in.job.project_id = "P";
    in.job.thread_id = "T";
    in.provider_session = "resume-me";
    // The job writes its phases to this attempt, so it has to be recorded before the run starts.
    // value() throws if that fails.
    in.diagnostic_id =
        core::generation::record_generation_diagnostic(lib.db(), json{{"jobId", job_id}}).value();
    return in;
  }
  std::shared_ptr<FakeProviderProbe> probe() { return std::make_shared<FakeProviderProbe>(); }
  GenerationJobDeps deps(FakeProviderScript script, std::shared_ptr<FakeProviderProbe> p) {
    // The empty last member is the provider factory, set just below.
    GenerationJobDeps d{ctx, &registry, lock, {}};
    d.make_provider =
        [script = std::move(script),
         p]() mutable -> Result<std::unique_ptr<core::generation::GenerationProvider>> {
      // The script is moved out here, so the factory can be used once; a further run needs its own
      // deps().
      return std::make_unique<test::FakeGenerationProvider>(std::move(script), p);
    };
    return d;
  }
  // Both arguments are moved into the task, because the caller goes on while the job runs. Keep
  // the returned future: one made by std::async waits for its task when it is destroyed.
  std::future<Result<std::string>> start(GenerationJobDeps d, GenerationJobInput in) {
    return std::async(std::launch::async, [this, d = std::move(d), in = std::move(in)]() mutable {
      return test::run_task(rt, run_generation_job(std::move(d), std::move(in)));
    });
  }
  Result<std::string> run(GenerationJobDeps d, GenerationJobInput in) {
    return test::run_task(rt, run_generation_job(std::move(d), std::move(in)));
  }
  void cancel(const std::string& job_id) {
    // The handle is taken out of the registry and then fired. The job must have registered by
    // then, so tests first wait until the provider runs or the job queues for the permit.
    auto h = registry.unregister_running_job(job_id);
    ASSERT_TRUE(h.has_value());
    core::generation::fire_cancel_handle(std::move(*h));
  }
  // Pass std::nullopt for an engine that returns no session.
  core::generation::GenerationOutput output(std::optional<std::string> session = "th-1") {
    core::generation::GenerationOutput o;
    o.text = "好了";
    o.files = {picture};
    o.session_id = std::move(session);
    o.elapsed_ms = 321;
    return o;
  }

  std::string row(const std::string& id) {
    return lib.text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='" + id +
                    "'");
  }
  // Looks the card up by turn and not by job, because two runs of one job can each have a card.
  std::string card(const std::string& turn_key) {
    return lib.text(
        "SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE "
        "kind='prompt' AND json_extract(payload_json,'$.turn_key')='" +
        turn_key + "'");
  }
  std::vector<std::string> chunk_kinds() {
    std::vector<std::string> out;
    for (const auto& c : host->payloads("codex://chunk")) out.push_back(c["kind"]);
    return out;
  }
  // Lists the changes of whatever jobs ran, so it suits tests with one job; with more, filter by
  // jobId.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& c : host->payloads("creative://changed")) out.push_back(c["status"]);
    return out;
  }
  // Waits for the chunk to be recorded. Call it before reading the whole list, so that the list is
  // complete up to that chunk.
  bool chunk_came(const std::string& kind) {
    return host->wait_for_event("codex://chunk", [&](const json& p) { return p["kind"] == kind; });
  }

  test::TestLibrary lib;
  Runtime rt{3, 4};
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  core::generation::GenerationContext ctx = test::test_generation_context(lib, rt, host);
  core::generation::RunningJobRegistry registry;
  // A single permit, so a test that holds it makes the next run that needs it wait.
  std::shared_ptr<AsyncSemaphore> lock = AsyncSemaphore::create(1);
  fs::path picture;
};

TEST_F(GenerationJob, ASuccessfulRunIsRecordedDrawnAndAnnouncedInOrder) {
  auto p = probe();
  FakeProviderScript script;
  script.events = {E{E::Delta{"一"}}, E{E::Delta{"二"}}, E{E::Delta{"三"}}};
  script.result = output();
  auto result = run(deps(script, p), input("J"));

  ASSERT_TRUE(result) << format_app_error(result.error());
  EXPECT_EQ(*result, "J");
  ASSERT_TRUE(chunk_came("done"));
  EXPECT_EQ(chunk_kinds(),
            (std::vector<std::string>{"started", "delta", "delta", "delta", "done"}));
  const auto chunks = host->payloads("codex://chunk");
  EXPECT_EQ(
      chunks[0].dump(),
      R"({"applied_prompt":"provider: 画一只猫","job_id":"J","kind":"started","media":"image",)"
      R"("ratio":null,"reference_node_ids":[],"references":[],"video_options":null,)"
      R"("visual_profile":null})");
  // The library holds one asset, so the query needs no filter. The done chunk must name this
  // stored copy and not the path the provider wrote to.
  const std::string store_path = lib.text("SELECT store_path FROM assets");
  EXPECT_EQ(chunks[4].dump(), json({{"elapsed_ms", 321},
                                    {"images", {store_path}},
                                    {"job_id", "J"},
                                    {"kind", "done"},
                                    {"provider", "codex-cli"},
                                    {"session_id", "th-1"},
                                    {"text", "好了"}})
                                  .dump());

  // The provider got the provider prompt and the session to continue.
  EXPECT_EQ(p->request->prompt, "provider: 画一只猫");
  EXPECT_EQ(p->session, "resume-me");

  EXPECT_EQ(row("J"), "done|-");
  EXPECT_EQ(lib.text("SELECT json_extract(payload,'$.applied_prompt')||'|'||"
                     "json_extract(payload,'$.provider') FROM task_queue"),
            "provider: 画一只猫|codex-cli");
  EXPECT_EQ(card("K"), "done");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "done"}));
  const json done_change = host->payloads("creative://changed").back();
  EXPECT_EQ(done_change["assetIds"], json::array({lib.text("SELECT id FROM assets")}));
  EXPECT_EQ(host->payloads("library://assets-changed").size(), 1u);
  // The session is stored under two keys. codex_thread is filled because the script's default
  // capabilities let a later turn continue the session.
  EXPECT_EQ(
      lib.text("SELECT json_extract(payload,'$.provider')||'|'||"
               "json_extract(payload,'$.codex_thread')||'|'||"
               "json_extract(payload,'$.session_id') FROM analyses WHERE kind='generation_meta'"),
      "codex-cli|th-1|th-1");
  // A finished run must leave the registry, or a later cancel would find a handle for a job that
  // has ended.
  EXPECT_FALSE(registry.contains("J"));
}

// Each output remembers how it was made: what the job holds, the texts only the run carried and
// what the engine gave back, under the keys the history and the inspector read.
TEST_F(GenerationJob, EachOutputRecordsTheJobAndWhatTheRunAdded) {
  auto in = input("J");
  in.job.conversation_id = "C";
  in.job.ratio = "3:4";
  in.job.visual_profile = core::visual_profile::read_capsule_value(test::sample_capsule("VP", 3));
  // This text and the dimension sources are set on the input and not on its job; both must still
  // reach the metadata.
  in.prompt_raw = "画一只@猫";
  in.dimension_sources = std::vector<std::string>{"猫.png"};
  auto out = output();
  // An id the engine itself gives back, set without any submit event in the script, so it can only
  // come from the output.
  out.submit_id = "SUB-1";
  FakeProviderScript script;
  script.result = out;
  auto result = run(deps(script, probe()), std::move(in));
  ASSERT_TRUE(result) << format_app_error(result.error());

  const json meta =
      json::parse(lib.text("SELECT payload FROM analyses WHERE kind='generation_meta'"));
  // The 19 keys below and visual_profile_capsule, which is checked apart. A key added to the
  // metadata has to be counted here.
  EXPECT_EQ(meta.size(), 20u);
  const std::pair<const char*, json> expected[] = {
      {"applied_prompt", "provider: 画一只猫"},
      {"codex_thread", "th-1"},
      {"conversation_id", "C"},
      {"dimension_sources", json::array({"猫.png"})},
      {"job_id", "J"},
      {"media", "image"},
      {"media_type", "image"},
      {"prompt", "画一只猫"},
      {"prompt_raw", "画一只@猫"},
      {"provider", "codex-cli"},
      {"ratio", "3:4"},
      {"reference_node_ids", json::array()},
      {"references", json::array()},
      {"session_id", "th-1"},
      {"submit_id", "SUB-1"},
      {"thread_id", "T"},
      {"turn_key", "K"},
      {"video_options", nullptr},
      {"visual_profile",
       json{{"hash", std::string(64, 'a')}, {"profile_id", "VP"}, {"version", 3}}},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(meta.at(key), value) << key;
  EXPECT_EQ(meta.at("visual_profile_capsule").at("profileId"), "VP");
  // The run also ties the engine's session to the conversation it was made in.
  EXPECT_EQ(lib.text("SELECT conversation_id FROM generation_conversations WHERE "
                     "session_id='th-1'"),
            "C");
}

// An engine's own failure fails the job, even one that reads like a cancel: only a cancel of the
// job settles it as cancelled.
TEST_F(GenerationJob, AProviderErrorFailsTheRowAndTheCard) {
  for (const std::string text : {"模型罢工", "已取消"}) {
    SCOPED_TRACE(text);
    // Each round gets its own job and turn, so the second does not read the first one's row or
    // card.
    const std::string job = "J-" + text;
    const std::string turn = "K-" + text;
    auto p = probe();
    FakeProviderScript script;
    script.events = {E{E::Delta{"一"}}};
    script.result = fail(AppError::codex(text));
    auto result = run(deps(script, p), input(job, turn));

    ASSERT_FALSE(result);
    EXPECT_EQ(format_app_error(result.error()), "codex: " + text);
    EXPECT_EQ(row(job), "failed|codex: " + text);
    EXPECT_EQ(card(turn), "failed");
    std::vector<std::string> changes;
    // The host collects events from both rounds, so they are filtered by job.
    for (const auto& c : host->payloads("creative://changed")) {
      if (c["jobId"] == job) changes.push_back(c["status"]);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"running", "failed"}));
    EXPECT_TRUE(host->payloads("library://assets-changed").empty());
    EXPECT_FALSE(registry.contains(job));
  }
}

TEST_F(GenerationJob, ACancelDropsTheRunAndSettlesTheJobAsCancelled) {
  auto p = probe();
  FakeProviderScript script;
  // The provider gives no answer by itself, so the run can end only by being dropped.
  script.block_until_dropped = true;
  auto pending = start(deps(script, p), input("J"));
  // Wait until the provider is running, so that the cancel meets a job in progress and not one
  // still starting.
  ASSERT_TRUE(test::eventually([&] { return p->runs == 1; }));
  cancel("J");
  auto result = pending.get();

  ASSERT_FALSE(result);
  // The flag is what tells a cancel from an engine error with the same text.
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(format_app_error(result.error()), "codex: 已取消");
  EXPECT_TRUE(p->dropped);
  // A cancel leaves no error on the row, unlike a failure.
  EXPECT_EQ(row("J"), "cancelled|-");
  EXPECT_EQ(card("K"), "cancelled");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "cancelled"}));
}

// Registering a later run under the same job id pushes the earlier one aside: it answers
// the cancel's "已取消" but leaves the row and canvas to the later run, which a cancel then
// reaches.
TEST_F(GenerationJob, ALaterRunOfTheSameJobSupersedesTheEarlierWithoutItsSettling) {
  auto first_probe = probe(), second_probe = probe();
  FakeProviderScript script;
  script.block_until_dropped = true;
  // Both runs use job id J but different turns, so each card shows which run settled it.
  auto first = start(deps(script, first_probe), input("J", "K1"));
  ASSERT_TRUE(test::eventually([&] { return first_probe->runs == 1; }));
  auto second = start(deps(script, second_probe), input("J", "K2"));

  // Nothing has been cancelled here: the first run returns because the second registered under its
  // id.
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_TRUE(first_result.error().is_cancelled());
  EXPECT_EQ(format_app_error(first_result.error()), "codex: 已取消");
  EXPECT_TRUE(first_probe->dropped);
  // The second run has to be in progress before its row is read and before the cancel further
  // down.
  ASSERT_TRUE(test::eventually([&] { return second_probe->runs == 1; }));
  EXPECT_EQ(row("J"), "running|-");
  EXPECT_EQ(card("K1"), "running");

  cancel("J");
  auto second_result = second.get();
  ASSERT_FALSE(second_result);
  EXPECT_TRUE(second_result.error().is_cancelled());
  EXPECT_EQ(format_app_error(second_result.error()), "codex: 已取消");
  EXPECT_EQ(row("J"), "cancelled|-");
  EXPECT_EQ(card("K2"), "cancelled");
  // The cancel settles K2, the turn of the run it reached; K1 stays as the superseded run left it.
  EXPECT_EQ(card("K1"), "running");
}

TEST_F(GenerationJob, ADreaminaJobWaitingForTheCliCanBeCancelledBeforeItStarts) {
  // Takes the only permit, so the job has to queue for it.
  auto held = lock->try_acquire();
  ASSERT_TRUE(held);
  auto p = probe();
  FakeProviderScript script;
  script.id = "jimeng";
  script.capabilities = test::kCliEngineCapabilities;
  script.result = output();
  auto pending = start(deps(script, p), input("J"));
  // One waiter shows that the job has reached the queue. The cancel that follows also needs it to
  // have registered before queueing, or there would be no handle to take.
  ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }));
  cancel("J");

  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(format_app_error(result.error()), "codex: 已取消");
  // The scripted result was ready, so zero runs means that the cancel came before the provider was
  // called.
  EXPECT_EQ(p->runs, 0);
  // The cancelled job has left the queue; a waiter left behind could still be handed the permit
  // when it is released.
  EXPECT_EQ(lock->waiting(), 0u);
  EXPECT_EQ(row("J"), "cancelled|-");
}

// What an engine declares decides its run, not its id: only an engine that needs the CLI permit
// waits for it, and only one that continues its sessions has its session kept as the thread a
// later turn resumes.
TEST_F(GenerationJob, AnEngineRunsAsItDeclares) {
  struct Case {
    std::string id;
    core::generation::ProviderCapabilities capabilities;
    const char* codex_thread;  // as stored with the picture; "-" for none
  };
  // The output returns session th-1 in each case, so the stored thread depends on the capabilities
  // alone: the first case keeps it and the other two store none.
  const std::vector<Case> cases = {
      {"codex-cli", FakeProviderScript{}.capabilities, "th-1"},
      {"jimeng", {.generates_images = true}, "-"},
      {"quorvelle-cloud-fast", {.answers_text = true, .generates_images = true}, "-"},
  };
  auto held = lock->try_acquire();
  ASSERT_TRUE(held);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string job = "J-" + c.id;
    auto p = probe();
    FakeProviderScript script;
    script.id = c.id;
    script.capabilities = c.capabilities;
    auto out = output();
    // A picture of its own each, so that no run finds its picture already in the library.
    out.files = {test::write_photo(lib.dir() / "out" / (c.id + ".png"), 48, 48, 7 + n++,
                                   test::ImageFormat::Png)};
    script.result = out;
    // The permit is held throughout: a run that waited for it would never end.
    auto result = run(deps(script, p), input(job, "K-" + c.id));
    ASSERT_TRUE(result) << format_app_error(result.error());
    EXPECT_EQ(lock->waiting(), 0u);
    EXPECT_EQ(lib.text("SELECT COALESCE(json_extract(payload,'$.codex_thread'),'-') FROM analyses "
                       "WHERE kind='generation_meta' AND json_extract(payload,'$.job_id')='" +
                       job + "'"),
              c.codex_thread);
  }
}

TEST_F(GenerationJob, AVideoRequestRunsTheVideoGenerationUnderTheCliPermit) {
  auto p = probe();
  FakeProviderScript script;
  script.id = "jimeng";
  script.capabilities = test::kCliEngineCapabilities;
  // No session this time, so the done chunk must leave out the session_id key and not send null.
  script.result = output(std::nullopt);
  auto in = input("J");
  // The medium is set on the job and the options on the input; the run needs both.
  in.job.media = "video";
  in.video_options = core::generation::VideoOptions{"text2video", "seedance", 5, "720p"};
  auto result = run(deps(script, p), std::move(in));

  ASSERT_TRUE(result) << format_app_error(result.error());
  EXPECT_EQ(p->video_runs, 1);
  // The permit is back once the run ends, so the next CLI job can start.
  EXPECT_EQ(lock->available(), 1u);
  ASSERT_TRUE(chunk_came("done"));
  const auto chunks = host->payloads("codex://chunk");
  EXPECT_EQ(
      chunks[0]["video_options"].dump(),
      R"({"duration":5,"kind":"text2video","model_version":"seedance","video_resolution":"720p"})");
  EXPECT_FALSE(chunks.back().contains("session_id"));
}

TEST_F(GenerationJob, AnAgentJobIsRecordedWithoutCanvasOrChunks) {
  auto p = probe();
  FakeProviderScript script;
  script.events = {E{E::Delta{"一"}}};
  script.result = output();
  auto in = input("J");
  in.job.internal_agent = true;
  auto result = run(deps(script, p), std::move(in));

  ASSERT_TRUE(result) << format_app_error(result.error());
  EXPECT_EQ(row("J"), "done|-");
  // No prompt card and no output card, yet the picture is still stored as an asset and the
  // library's change is still announced.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  ASSERT_TRUE(host->wait_for_event("library://assets-changed"));
  EXPECT_TRUE(host->payloads("codex://chunk").empty());
  EXPECT_TRUE(host->payloads("creative://changed").empty());
}

TEST_F(GenerationJob, AnIngestionPhaseThatCannotBeWrittenDoesNotStopTheRecording) {
  auto p = probe();
  FakeProviderScript script;
  script.result = output();
  // With the gate's only permit taken, the provider stops in the middle of its run until the test
  // releases it.
  script.gate = AsyncSemaphore::create(1);
  auto held = script.gate->try_acquire();
  auto in = input("J");
  // Copied first, because the input is moved into the job below.
  const std::string attempt = in.diagnostic_id;
  auto pending = start(deps(script, p), std::move(in));
  // The attempt may be closed only once the provider is running, so that the write which fails is
  // a phase after the provider's answer.
  ASSERT_TRUE(test::eventually([&] { return p->runs == 1; }));
  // Closed under the running job: its next phase write finds no open attempt.
  ASSERT_TRUE(core::generation::finish_generation_diagnostic_row(lib.db(), attempt, "J", "x"));
  held.release();

  ASSERT_TRUE(pending.get());
  EXPECT_EQ(row("J"), "done|-");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
}

// The outputs' cards and the row's "done" are one write: when "done" cannot be written the job
// fails instead of reporting success over a row that still says running.
TEST_F(GenerationJob, ADoneThatCannotBeWrittenFailsTheJobWithoutOutputCards) {
  // Refuses only an update that sets the status to 'done'; the writes of "running" and "failed" go
  // through. The text raised here comes back as "db: refused".
  lib.exec(
      "CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON task_queue "
      "WHEN NEW.status='done' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto p = probe();
  FakeProviderScript script;
  script.result = output();
  auto result = run(deps(script, p), input("J"));

  ASSERT_FALSE(result);
  EXPECT_EQ(format_app_error(result.error()), "db: refused");
  // The failure is written after the refused update, so the row still ends settled and carries the
  // reason.
  EXPECT_EQ(row("J"), "failed|db: refused");
  EXPECT_EQ(card("K"), "failed");
  // The edges from the prompt to its outputs are undone together with the refused status.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 0);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "failed"}));
  EXPECT_TRUE(host->payloads("library://assets-changed").empty());
}

TEST_F(GenerationJob, ProjectionAndProviderCreationFailuresLeaveNothingRunning) {
  auto p = probe();
  FakeProviderScript script;
  script.result = output();
  auto bad_parent = input("J1");
  // The row exists before the card is drawn, so a parent that does not exist leaves a row to
  // settle as failed.
  bad_parent.job.parent_node_id = "no-such-node";
  auto projected = run(deps(script, p), std::move(bad_parent));
  ASSERT_FALSE(projected);
  EXPECT_EQ(row("J1"), "failed|" + format_app_error(projected.error()));

  auto unknown = deps(script, p);
  unknown.make_provider = []() -> Result<std::unique_ptr<core::generation::GenerationProvider>> {
    return fail(AppError::codex("未知 provider: codex-cli"));
  };
  auto created = run(std::move(unknown), input("J2"));
  ASSERT_FALSE(created);
  EXPECT_EQ(format_app_error(created.error()), "codex: 未知 provider: codex-cli");
  // The provider is created before the row is written, so this failure leaves no row at all.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM task_queue WHERE id='J2'"), 0);

  EXPECT_EQ(p->runs, 0);
  EXPECT_FALSE(registry.contains("J1"));
  // Not even "started" goes out: both jobs fail before the page is told about them.
  EXPECT_TRUE(host->payloads("codex://chunk").empty());
}

// A provider far faster than the page: the channel holds it back, every delta arrives in
// order, and the submit in the middle is on the row by the end.
TEST_F(GenerationJob, ABurstOfDeltasWithASubmitArrivesWholeAndInOrder) {
  constexpr int kDeltas = 1000;
  auto p = probe();
  FakeProviderScript script;
  for (int i = 0; i < kDeltas; ++i) {
    script.events.push_back(E{E::Delta{std::to_string(i)}});
    // Comes right after delta 500, so there are events on both sides of the submit and 1001 in
    // total.
    if (i == kDeltas / 2) script.events.push_back(E{E::Submit{"S-mid"}});
  }
  script.result = output();
  ASSERT_TRUE(run(deps(script, p), input("J")));
  ASSERT_TRUE(chunk_came("done"));

  int next = 0;
  for (const auto& c : host->payloads("codex://chunk")) {
    if (c["kind"] == "delta") {
      // ASSERT stops at the first delta that is lost or out of place; going on would report each
      // one after it too.
      ASSERT_EQ(c["text"], std::to_string(next++));
    }
  }
  // Catches deltas missing at the end, which the loop would not notice.
  EXPECT_EQ(next, kDeltas);
  EXPECT_EQ(p->sent, kDeltas + 1);
  EXPECT_EQ(lib.text("SELECT json_extract(payload,'$.submit_id') FROM task_queue"), "S-mid");
}

}  // namespace
}  // namespace qv::core::generation
