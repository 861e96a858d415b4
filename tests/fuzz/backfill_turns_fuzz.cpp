// libFuzzer target over the stored payloads the back-fill reads: each input line is a
// generation record payload (or, after a leading "#", a job payload) of one conversation. Any
// bytes must give turns and node keys without a crash, and the keys must keep every byte of the
// ids they are made of (U+0000 included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/marlinfold/sources.h"
#include "core/marlinfold/stable_ids.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::core::marlinfold::GenerationSource source;
  source.id = "conv";
  int n = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const bool job = line.starts_with('#');
    if (job) line.remove_prefix(1);
    auto parsed = qv::json::parse_json(line);
    if (!parsed) continue;
    if (job) {
      if (parsed->is_object()) source.jobs.push_back(std::move(*parsed));
    } else {
      source.records.push_back(
          {"an-" + std::to_string(n), "asset-" + std::to_string(n % 3), std::move(*parsed), n});
    }
    ++n;
  }
  const auto turns = qv::core::marlinfold::build_prompt_node_payload(source);
  const auto keys = qv::core::marlinfold::generation_node_keys(source);
  std::size_t expected = 0;
  std::size_t at = 0;
  for (const auto& turn : turns) {
    expected += 2 + turn.references.size() + turn.outputs.size();
    const std::string prompt_key = "gen-prompt:" + turn.job_id + ":" + turn.turn_key + ":0";
    if (at >= keys.size() || keys[at] != prompt_key) __builtin_trap();
    at += 2 + turn.references.size() + turn.outputs.size();
  }
  if (keys.size() != expected) __builtin_trap();
  return 0;
}
