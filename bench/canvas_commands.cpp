// The canvas commands as the page calls them, reply included: opening a canvas at 1k/5k/20k
// nodes, the spread (p50, p95) of card and edge commands on a 20k-node canvas, an edge whose
// cycle check walks a 5,000-edge chain, replacing a group of 1,000 members, and saving and
// reading large workflow documents.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "core/canvas_workflow/document.h"
#include "support/canvas_fill.h"
#include "support/dispatch_library.h"

namespace {

using namespace qv;
using nlohmann::json;

// Aborts the benchmark when the command is refused.
std::string call_ok(bench::DispatchLibrary& lib, const std::string& name, json args) {
  auto [ok, text] = bench::call(*lib.dispatcher, name, std::move(args));
  if (!ok) {
    fmt::print(stderr, "{} refused: {}\n", name, text);
    std::abort();
  }
  return text;
}

bench::DispatchLibrary& canvas_library(int nodes) {
  static std::map<int, bench::DispatchLibrary> built;
  auto it = built.find(nodes);
  if (it == built.end()) {
    spdlog::set_level(spdlog::level::warn);
    auto lib =
        bench::open_dispatch_library(bench::make_scratch_dir("qv-bench-canvas-"), nullptr,
                                     [&](db::Database& db) { bench::fill_canvas(db, nodes); });
    it = built.emplace(nodes, std::move(lib)).first;
  }
  return it->second;
}

// Times each call on its own and reports the median and the 95th percentile in microseconds.
class Spread {
 public:
  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      return samples_[static_cast<std::size_t>(q * (samples_.size() - 1))];
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p95_us"] = at(0.95);
  }

 private:
  std::vector<double> samples_;
};

json note_node(const std::string& id, double x) {
  return {{"id", id},       {"projectId", "p"},
          {"kind", "note"}, {"payloadJson", R"({"schema_version":1,"text":"note"})"},
          {"x", x},         {"y", -500},
          {"width", 200},   {"height", 100},
          {"zIndex", 0},    {"positionLocked", false}};
}

// A card of the given kind (a reference asset or a prompt) for the edge benchmarks.
json card(const std::string& id, const std::string& kind, const std::string& thread) {
  const bool prompt = kind == "prompt";
  json n = {{"id", id},
            {"projectId", "p"},
            {"kind", kind},
            {"payloadJson", prompt ? R"({"schema_version":1,"text":"x"})"
                                   : R"({"schema_version":1,"snapshot":{"name":"r"}})"},
            {"x", 0},
            {"y", 0},
            {"width", 10},
            {"height", 10},
            {"zIndex", 0},
            {"positionLocked", false}};
  if (prompt) {
    n["threadId"] = thread;
  } else {
    n["role"] = "reference";
  }
  return n;
}

// Each iteration adds `card(i)` outside the timing, then times the edge `edge(i)`.
template <class Card, class Edge>
void time_edges(benchmark::State& state, bench::DispatchLibrary& lib, Card card_of, Edge edge_of) {
  static int i = 0;  // one count per benchmark: each passes lambdas of its own types
  Spread spread;
  for (auto _ : state) {
    state.PauseTiming();
    call_ok(lib, "project_canvas_node_create", {{"value", card_of(i)}});
    json args = {{"value", edge_of(i)}};
    ++i;
    state.ResumeTiming();
    spread.time([&] { call_ok(lib, "project_canvas_edge_create", std::move(args)); });
  }
  spread.report(state);
}

json edge(const std::string& id, const std::string& thread, const std::string& from,
          const std::string& to, const std::string& kind, int ordinal) {
  return {{"id", id},       {"projectId", "p"}, {"threadId", thread}, {"fromNodeId", from},
          {"toNodeId", to}, {"kind", kind},     {"ordinal", ordinal}};
}

void BM_CanvasGetCommand(benchmark::State& state) {
  auto& lib = canvas_library(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = call_ok(lib, "project_canvas_get", {{"projectId", "p"}}).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanvasGetCommand)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_NodeCreateCommand20k(benchmark::State& state) {
  auto& lib = canvas_library(20000);
  static int next = 0;
  Spread spread;
  for (auto _ : state) {
    json args = {{"value", note_node(fmt::format("create-{}", next), next)}};
    ++next;
    spread.time([&] { call_ok(lib, "project_canvas_node_create", std::move(args)); });
  }
  spread.report(state);
}
// A bounded number of cards, so that the canvas stays near 20k for the benchmarks after it.
BENCHMARK(BM_NodeCreateCommand20k)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NodeUpdateCommand20k(benchmark::State& state) {
  auto& lib = canvas_library(20000);
  int i = 0;
  Spread spread;
  for (auto _ : state) {
    json args = {{"nodeId", fmt::format("n{}", (i * 7919) % 20000)},
                 {"value",
                  {{"x", i},
                   {"y", 3.5},
                   {"width", 300},
                   {"height", 220},
                   {"zIndex", i},
                   {"positionLocked", false}}}};
    ++i;
    spread.time([&] { call_ok(lib, "project_canvas_node_update", std::move(args)); });
  }
  spread.report(state);
}
BENCHMARK(BM_NodeUpdateCommand20k)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// An input edge from a new reference card into one of the canvas's prompts.
void BM_EdgeCreateCommand20k(benchmark::State& state) {
  time_edges(
      state, canvas_library(20000),
      [](int i) { return card(fmt::format("edge-ref-{}", i), "asset", ""); },
      [](int i) {
        const int prompt = (i % 1000) * 20;
        return edge(fmt::format("edge-{}", i), fmt::format("t{}", prompt / 20),
                    fmt::format("edge-ref-{}", i), fmt::format("n{}", prompt), "input", 0);
      });
}
BENCHMARK(BM_EdgeCreateCommand20k)->Iterations(500)->Unit(benchmark::kMicrosecond);

// One thread holding p0 -> o0 -> p1 -> o1 -> ... with 5,000 edges.
bench::DispatchLibrary& chain_library() {
  static auto lib = bench::open_dispatch_library(
      bench::make_scratch_dir("qv-bench-chain-"), nullptr, [](db::Database& db) {
        using namespace core::canvas;
        auto conn = db.lock();
        auto tx = conn.transaction();
        bench::must(conn.execute_batch(
            "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,"
            "title_source,updated_at,last_opened_at) VALUES ('p','p','/w','k','user',1,'manual',"
            "1,1);"
            "INSERT INTO project_canvases VALUES ('p','{\"schema_version\":1}',1,1);"
            "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) "
            "VALUES ('t','p','chain','direct',1,1);"));
        auto node = [&](const std::string& id, bool prompt) {
          NewCanvasNode n;
          n.id = id;
          n.project_id = "p";
          n.thread_id = "t";
          n.kind = prompt ? CanvasNodeKind::kPrompt : CanvasNodeKind::kAsset;
          if (!prompt) n.role = CanvasNodeRole::kOutput;
          n.payload_json = prompt ? R"({"schema_version":1,"text":"x"})"
                                  : R"({"schema_version":1,"snapshot":{"name":"o"}})";
          n.width = n.height = 10;
          bench::must(insert_canvas_node(conn, n, 1));
        };
        node("c0", true);
        for (int i = 1; i <= 5000; ++i) {
          node(fmt::format("c{}", i), i % 2 == 0);
          const NewCanvasEdge e{fmt::format("ce{}", i),
                                "p",
                                "t",
                                fmt::format("c{}", i - 1),
                                fmt::format("c{}", i),
                                i % 2 == 1 ? CanvasEdgeKind::kProduced : CanvasEdgeKind::kContinued,
                                0};
          bench::must(upsert_projection_edge(conn, e, 1));
        }
        bench::must(tx->commit());
      });
  return lib;
}

// An edge into the chain's first prompt: the cycle trigger walks every edge after it.
void BM_EdgeCreateIntoA5000EdgeChain(benchmark::State& state) {
  time_edges(
      state, chain_library(),
      [](int i) { return card(fmt::format("chain-ref-{}", i), "asset", ""); },
      [](int i) {
        return edge(fmt::format("chain-edge-{}", i), "t", fmt::format("chain-ref-{}", i), "c0",
                    "input", 0);
      });
}
BENCHMARK(BM_EdgeCreateIntoA5000EdgeChain)->Iterations(20)->Unit(benchmark::kMillisecond);

// A prompt continued from the chain's last output: nothing to walk after it.
void BM_EdgeCreateAtTheEndOfA5000EdgeChain(benchmark::State& state) {
  time_edges(
      state, chain_library(),
      [](int i) { return card(fmt::format("chain-next-{}", i), "prompt", "t"); },
      [](int i) {
        return edge(fmt::format("chain-tail-{}", i), "t", "c4999", fmt::format("chain-next-{}", i),
                    "branch", i);
      });
}
BENCHMARK(BM_EdgeCreateAtTheEndOfA5000EdgeChain)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Replacing the member list of a group of 1,000 cards (alternately in reverse order).
void BM_GroupSetItems1000(benchmark::State& state) {
  auto& lib = canvas_library(5000);
  static bool made = false;
  json members = json::array();
  // Cards that no other group holds: the filler puts the first five of every 50 in one.
  for (int i = 0; members.size() < 1000; ++i) {
    if (i % 50 >= 5) members.push_back(fmt::format("n{}", i));
  }
  if (!made) {
    call_ok(lib, "project_canvas_group_create",
            {{"value",
              {{"id", "big"},
               {"projectId", "p"},
               {"name", "big"},
               {"x", 0},
               {"y", 0},
               {"width", 10},
               {"height", 10},
               {"zIndex", 0}}},
             {"nodeIds", json::array()}});
    made = true;
  }
  bool reverse = false;
  for (auto _ : state) {
    json list = members;
    if (reverse) std::reverse(list.begin(), list.end());
    reverse = !reverse;
    call_ok(lib, "project_canvas_group_set_items", {{"groupId", "big"}, {"nodeIds", list}});
  }
}
BENCHMARK(BM_GroupSetItems1000)->Unit(benchmark::kMillisecond);

json workflow_node(const std::string& id, const std::string& kind, json extra) {
  json n = {{"id", id},
            {"kind", kind},
            {"action", "describe"},
            {"x", 12.5},
            {"y", -40},
            {"prompt", ""},
            {"provider", "codex"},
            {"trigger", false},
            {"outputPorts", json::array()},
            {"inputs", json::object()},
            {"outputs", json::object()}};
  n.update(extra);
  return n;
}

// 500 generation cards whose free content brings the canonical text near 2,000,000 bytes.
json large_document() {
  json nodes = json::array();
  for (int i = 0; i < 500; ++i) {
    json inputs = json::object();
    if (i > 0) inputs["image"] = {{{"nodeId", fmt::format("w{}", i - 1)}, {"portId", "image"}}};
    inputs["image"].push_back({{"assetId", fmt::format("asset-{}", i)}});
    nodes.push_back(workflow_node(
        fmt::format("w{}", i), "generation",
        {{"inputs", inputs},
         {"prompt", std::string(3550, 'p')},
         {"sessionNodeIds", {fmt::format("prompt-{}", i)}},
         {"outputs", {{"out", {{"type", "image"}, {"assetIds", {fmt::format("out-{}", i)}}}}}}}));
  }
  return {{"schema_version", 1}, {"nodes", nodes}, {"run", nullptr}};
}

// 250 text writers on note A reading every text of note B through wildcards, and 250 writers on
// note B reading every text of note C: the rules that look across all nodes at their busiest.
json wildcard_document() {
  json nodes = json::array();
  for (int i = 0; i < 500; ++i) {
    const bool on_a = i < 250;
    json entries = json::array();
    for (int k = 0; k < 20; ++k) {
      entries.push_back({{"canvasNodeId", on_a ? "B" : "C"}, {"cellId", "*text"}});
    }
    nodes.push_back(workflow_node(
        fmt::format("t{}", i), "text",
        {{"textTarget", {{"nodeId", on_a ? "A" : "B"}, {"cellId", fmt::format("c{}", i)}}},
         {"inputs", {{"text", entries}}}}));
  }
  return {{"schema_version", 1}, {"nodes", nodes}, {"run", nullptr}};
}

void save_and_get(benchmark::State& state, const json& document, const std::string& project) {
  auto& lib = canvas_library(1000);
  static std::map<std::string, std::int64_t> revisions;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json args = {{"projectId", project}, {"revision", revisions[project]}, {"document", document}};
    state.ResumeTiming();
    revisions[project] = std::stoll(call_ok(lib, "canvas_workflow_save", std::move(args)));
    if (state.range(0) == 1) {
      bytes = call_ok(lib, "canvas_workflow_get", {{"projectId", project}}).size();
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["document_bytes"] =
      static_cast<double>(core::canvas_workflow::workflow_document_text(document).value().size());
}

void BM_WorkflowSaveLarge(benchmark::State& state) {
  static const json document = large_document();
  save_and_get(state, document, "p");
}
BENCHMARK(BM_WorkflowSaveLarge)->Arg(0)->Arg(1)->ArgName("with_get")->Unit(benchmark::kMillisecond);

void BM_WorkflowSaveWildcards(benchmark::State& state) {
  static const json document = wildcard_document();
  save_and_get(state, document, "p");
}
BENCHMARK(BM_WorkflowSaveWildcards)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("with_get")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
