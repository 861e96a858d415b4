// Cloud Agent runs, the second half: a start with 8 references of 24 MP JPEG up to "queued"
// (the real preparation, one picture after another), a local task whose picture is already cached
// (refresh, signed upload, completion, refresh) and the ingest of 20 artifacts of 5 MiB, first and
// repeated (the repeat downloads nothing and makes no asset), against the loopback fake backend.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "bench/support/await.h"
#include "cloud/agent_run/agent_run_client.h"
#include "common/agent_run_rows.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/agent_runs/ingest.h"
#include "core/agent_runs/local_task.h"
#include "core/agent_runs/unified_start.h"
#include "core/canvas/agent_launch.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "generation/provider_table.h"
#include "providers/cloud/cloud_image.h"
#include "support/runtime.h"

namespace {

namespace ar = qv::core::agent_runs;
using nlohmann::json;

using qv::bench::await;

// Times whole starts, from the call until the backend's scripted "queued" reply has been handled.
// The library, the pictures and the arguments are made once; each iteration supplies only a new
// run id and a new set of scripted replies.
void BM_StartEight24MpReferences(benchmark::State& state) {
  qv::test::TestLibrary lib;
  qv::test::ScratchDir dir;
  qv::test::CloudAccount account(dir / "cloud");
  qv::Runtime rt(2, 2);
  auto cloud = qv::cloud::make_agent_run_function(account.auth());
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  // 6000 x 4000 is 24,000,000 pixels. The picture is encoded once and the same bytes are written
  // to eight files, so the eight assets differ in id and path but not in content.
  const std::string jpeg = qv::test::photo_bytes(6000, 4000, 7, qv::test::ImageFormat::Jpeg);
  ar::CloudAgentStartArgs args;
  args.intent_prompt = "poster";
  for (int i = 0; i < 8; ++i) {
    const std::string id = "ref" + std::to_string(i);
    const auto path = dir / (id + ".jpg");
    qv::test::write_file(path, jpeg);
    lib.add_asset_at(id, path);
    args.references.push_back(
        {.node_id = std::nullopt, .asset_id = id, .prompt_token = std::nullopt});
  }
  args.project_id = "p1";
  args.thread_id = "t1";
  args.html_options =
      ar::HtmlLayoutOptions{900, 700, 1, "full_page", std::nullopt, std::nullopt, "opaque"};
  auto& backend = account.backend();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new id for each pass, with the conversation id derived from it (run0 goes with crun0),
    // keeps a later start from meeting the run stored by an earlier one.
    const std::string run_id = "run" + std::to_string(n++);
    json slots = json::array();
    // Ordinals count from 1, so the slots run from in1 to in8, one for each of the eight
    // references.
    for (int i = 1; i <= 8; ++i) {
      slots.push_back(
          {{"ordinal", i}, {"uploadUrl", backend.upload_url("in" + std::to_string(i))}});
    }
    // The replies are used in the order of the calls: the first gives the run id and the upload
    // addresses, the second is an empty acknowledgement, and the third shows the run as queued. A
    // change to the calls made by a start has to be matched here.
    backend.script(qv::test::agent_run_path(),
                   {qv::test::agent_reply({{"runId", run_id},
                                           {"conversationId", "c" + run_id},
                                           {"agentRuntime", "vantrel"},
                                           {"uploadUrl", backend.upload_url("manifest")},
                                           {"inputUploads", slots}}),
                    qv::test::agent_reply({}), qv::test::AgentRunObject("queued").reply()});
    state.ResumeTiming();
    // The peers are moved into the call, so they are built again for each pass, while args is
    // passed without a move and can be reused.
    ar::AgentStartPeers peers{
        .cloud = *cloud,
        .prepare =
            [](std::filesystem::path p) {
              return qv::providers::cloud::prepare_agent_reference_images(std::move(p));
            },
        .emit = nullptr};
    auto r = await(rt, ar::start_cloud_agent_run(lib.db(), std::move(peers), args));
    if (!r) {
      state.SkipWithError(qv::format_app_error(r.error()).c_str());
      break;
    }
  }
  state.counters["jpeg_MiB_each"] = double(jpeg.size()) / (1 << 20);
}
// Wall time is the figure to read, because work done on the runtime's own threads would not show
// in the CPU time of the benchmark's thread.
BENCHMARK(BM_StartEight24MpReferences)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LocalTaskFromCache(benchmark::State& state) {
  qv::test::TestLibrary lib;
  qv::test::ScratchDir dir;
  qv::test::CloudAccount account(dir / "cloud");
  qv::Runtime rt(2, 2);
  auto cloud = qv::cloud::make_agent_run_function(account.auth());
  // The run belongs to no project, thread or launch, which leaves canvas work out of the figure.
  // Its id is the default of insert_run, named "r1" in the call below.
  qv::test::insert_run(lib, {.status = "awaiting_local_task",
                             .project_id = std::nullopt,
                             .thread_id = std::nullopt,
                             .launch_id = std::nullopt});
  const std::string png = qv::test::photo_bytes(1024, 1024, 3, qv::test::ImageFormat::Png);
  json run = qv::test::AgentRunObject("awaiting_local_task").json();
  // The call id links the task to its cached picture: "c1" here is why the file below is named
  // c1.png. Changing one without the other would leave the task without its cached result.
  run["pendingLocalTask"] = {{"callId", "c1"}, {"provider", "codex"}, {"prompt", "p"}};
  auto& backend = account.backend();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(lib.root() / "agent-local-results");
    // Written before every pass, so that each one finds the picture in place whatever the previous
    // pass did with it.
    qv::test::write_file(lib.root() / "agent-local-results" / "c1.png", png);
    // Four replies in call order: the run with its pending task, the address for the upload, an
    // empty answer to the completion, and the run as running. The stored row is not reset between
    // passes; the first reply of the next pass brings the pending task back.
    backend.script(qv::test::agent_run_path(),
                   {qv::test::agent_reply(run),
                    qv::test::agent_reply({{"uploadUrl", backend.upload_url("lt")}}),
                    qv::test::agent_reply({}), qv::test::AgentRunObject("running").reply()});
    state.ResumeTiming();
    // There is no engine and there are no locks, since the cached picture takes the place of a
    // generation. The provider table is built inside the timed part, so its cost is included in
    // the figure.
    ar::LocalTaskPeers peers{.cloud = *cloud,
                             .engine = nullptr,
                             .library_root = lib.root(),
                             .dreamina_lock = nullptr,
                             .task_locks = nullptr,
                             .providers = std::make_shared<const qv::core::ProviderTable>(
                                 qv::generation::provider_table())};
    auto r = await(rt, ar::execute_agent_local_task(lib.db(), std::move(peers), "r1"));
    if (!r) {
      state.SkipWithError(qv::format_app_error(r.error()).c_str());
      break;
    }
  }
  state.counters["picture_MiB"] = double(png.size()) / (1 << 20);
}
BENCHMARK(BM_LocalTaskFromCache)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Arg 0: the first ingest (download, verify, import, place); arg 1: the repeat.
void BM_Ingest20Artifacts(benchmark::State& state) {
  qv::test::TestLibrary lib;
  qv::test::ScratchDir dir;
  qv::test::CloudAccount account(dir / "cloud");
  qv::test::AgentArtifactHost host(account.ca_file(), account.key_file());
  qv::Runtime rt(2, 2);
  auto cloud = qv::cloud::make_agent_run_function(account.auth());
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  // The launch is drawn before the run is inserted, so that its prompt card is already on the
  // canvas when the ingest places pictures.
  qv::core::canvas::ProjectAgentLaunchInput in;
  in.project_id = "p1";
  in.thread_id = "t1";
  in.launch_id = "L1";
  in.prompt = "p";
  in.provider = "cloud";
  (void)qv::core::canvas::create_agent_launch_nodes(lib.db(), in);
  // Unlike the other benchmarks here, this one does not clear the project, thread and launch,
  // because placing the pictures needs a run that is tied to a canvas.
  qv::test::insert_run(lib, {.status = "running"});
  std::vector<std::string> bodies;
  // A different seed for each picture gives 20 distinct contents and hashes, so no artifact can
  // pass for another. At three bytes a pixel, 1560 * 1170 comes to about 5.2 MiB.
  for (int i = 0; i < 20; ++i) {
    // Incompressible pixels: about 5 MiB of PNG each.
    bodies.push_back(qv::test::photo_bytes(1560, 1170, 100 + i, qv::test::ImageFormat::Png));
  }
  // Describes the finished, accepted run with the hash and size of the real bodies, which the
  // downloads are checked against. Only the last artifact, a19, is the final result; the other 19
  // are stage results.
  auto object = [&](bool downloaded) {
    qv::test::AgentRunObject o("succeeded");
    o.feedback("accept");
    for (int i = 0; i < 20; ++i) {
      o.artifact({.id = "a" + std::to_string(i),
                  .role = i == 19 ? "final_result" : "stage_result",
                  .sha256 = qv::test::sha256_hex(bodies[i]),
                  .bytes = static_cast<std::int64_t>(bodies[i].size()),
                  .downloaded = downloaded});
    }
    return o;
  };
  // Queues the replies for one ingest: the run with nothing downloaded, then the replies for each
  // artifact in order, then the run with everything downloaded. A first ingest needs an address
  // and an acknowledgement per artifact, 1 + 20 * 2 + 1 = 42 replies; a repeat asks for no address
  // and needs 1 + 20 + 1 = 22.
  auto script = [&](bool cached) {
    std::vector<qv::test::ScriptedReply> replies{object(false).reply()};
    for (int i = 0; i < 20; ++i) {
      if (!cached) {
        replies.push_back(
            qv::test::agent_reply({{"url", host.serve("/obj/a" + std::to_string(i), bodies[i])}}));
      }
      replies.push_back(qv::test::agent_reply({}));
    }
    replies.push_back(object(true).reply());
    account.backend().script(qv::test::agent_run_path(), std::move(replies));
  };
  // Uses up one script, so script() has to be called before each ingest().
  auto ingest = [&] {
    ar::IngestPeers peers{.cloud = *cloud, .emit = nullptr, .paths = lib.paths()};
    return await(rt, ar::ingest_cloud_agent_artifacts(lib.db(), std::move(peers), "r1"));
  };
  const bool repeat = state.range(0) == 1;
  // For the repeat, a complete first ingest runs before the loop and outside the timing, filling
  // the cache that the measured pass relies on.
  if (repeat) {
    script(false);
    if (auto r = ingest(); !r) state.SkipWithError(qv::format_app_error(r.error()).c_str());
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Hashing the bodies and queuing the replies happen while the timer is paused. Arg 0 gets the
    // long script and arg 1 the short one.
    script(repeat);
    state.ResumeTiming();
    auto r = ingest();
    if (!r) {
      state.SkipWithError(qv::format_app_error(r.error()).c_str());
      break;
    }
  }
  std::int64_t total = 0;
  for (const auto& b : bodies) total += static_cast<std::int64_t>(b.size());
  state.counters["artifact_MiB_total"] = double(total) / (1 << 20);
  // Counted after the loop, so for arg 1 it covers both ingests: a figure above that of arg 0
  // would mean that the repeat had made assets again.
  state.counters["agent_assets"] =
      double(lib.count("SELECT COUNT(*) FROM assets WHERE source='quorvelle-agent'"));
}
// One iteration only, because a library can have just one first ingest; a second pass with arg 0
// would find the artifacts already stored.
BENCHMARK(BM_Ingest20Artifacts)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
