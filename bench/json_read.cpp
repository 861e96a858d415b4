// Cost of taking a command's arguments: parsing the call's JSON text and reading a list of
// canvas nodes from it, next to nlohmann's own parser for scale.
#include "support/json_read.h"

#include <benchmark/benchmark.h>

#include <string>

#include "support/json_parse.h"
#include "support/json_write.h"

namespace {

// Mirrors the objects that nodes_text writes. The record ties each member to its camelCase key, so
// `project_id` is read from "projectId", and the optional thread id accepts the null found there.
// A key changed in one place must be changed in the other.
struct Node {
  std::string id;
  std::string project_id;
  std::optional<std::string> thread_id;
  std::string payload_json;
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;
  static constexpr auto json_record = qv::json::record(
      {.name = "Node"}, qv::json::field("id", &Node::id),
      qv::json::field("projectId", &Node::project_id),
      qv::json::field("threadId", &Node::thread_id),
      qv::json::field("payloadJson", &Node::payload_json), qv::json::field("x", &Node::x),
      qv::json::field("y", &Node::y), qv::json::field("width", &Node::width),
      qv::json::field("height", &Node::height), qv::json::field("zIndex", &Node::z_index),
      qv::json::field("positionLocked", &Node::position_locked));
};

// Builds the arguments as text, with a comma before every node but the first. For a count of 2 the
// ids are node-0 and node-1, and x is 0.000000 and 240.500000, as to_string prints six decimals.
// The payload is itself JSON inside a string, so parsing has to handle escaped quotes and
// multi-byte characters.
std::string nodes_text(int count) {
  std::string text = "{\"projectId\":\"01J0000000000000000000000\",\"initialNodes\":[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"node-)" + std::to_string(i) +
            R"(","projectId":"01J0000000000000000000000","threadId":null,)"
            R"("payloadJson":"{\"schema_version\":1,\"text\":\"一只猫在窗台上\"}",)"
            R"("x":)" +
            std::to_string(i * 240.5) +
            R"(,"y":120,"width":220,"height":160,)"
            R"("zIndex":)" +
            std::to_string(i) + R"(,"positionLocked":false})";
  }
  return text + "]}";
}

// The text is built before the loop, so only parsing is timed. Bytes are counted as iterations
// times text length, which makes the result a throughput.
void BM_ParseArguments(benchmark::State& state) {
  const std::string text = nodes_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseArguments)->Arg(1)->Arg(1000);

// Uses the same text and byte count as BM_ParseArguments, so the two throughputs compare directly.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = nodes_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(1)->Arg(1000);

// Parsing happens once, up front; the loop times only the conversion from the parsed value to a
// vector of nodes.
void BM_ReadNodes(benchmark::State& state) {
  const auto args = qv::json::parse_json(nodes_text(static_cast<int>(state.range(0)))).value();
  // This refers into `args`, which therefore has to stay alive for the whole loop.
  const auto& list = args["initialNodes"];
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::read_json<std::vector<Node>>(list));
  // Items are nodes: an argument of 1000 adds 1000 per iteration, so the rates for both sizes are
  // per node.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadNodes)->Arg(1)->Arg(1000);

// The nodes go through the reader first, so the loop serialises real structs and times neither
// parsing nor reading.
void BM_WriteNodes(benchmark::State& state) {
  const auto args = qv::json::parse_json(nodes_text(static_cast<int>(state.range(0)))).value();
  const auto nodes = qv::json::read_json<std::vector<Node>>(args["initialNodes"]).value();
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::write_json_text(nodes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteNodes)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
