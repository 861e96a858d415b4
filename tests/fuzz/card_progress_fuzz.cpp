// libFuzzer target for the reader of a card's public-progress.json as the page polls it: any
// bytes the agent's folder holds must be judged, never crash, and an accepted list holds only
// complete events (string id, kind, text and status, and a non-negative time).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/local_agents/virid_od/card_replies.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kId = "1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e";

const fs::path& app_data() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/qv-card-progress-fuzz-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    auto card = d / ".agent-z" / "ds-inbox" / "codex" / kId;
    fs::create_directories(card);
    std::ofstream(card / "request.json") << "{}";
    std::atexit([] { fs::remove_all(app_data()); });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vod = qv::core::local_agents::virid_od;
  auto file = app_data() / ".agent-z" / "ds-inbox" / "codex" / kId / "public-progress.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto reply = vod::card_progress_reply(app_data(), kId);
  if (!reply) return 0;
  if (!reply->is_array()) __builtin_trap();
  for (const auto& e : *reply) {
    for (const char* key : {"id", "kind", "text", "status"}) {
      if (!e.contains(key) || !e[key].is_string()) __builtin_trap();
    }
    if (!e.contains("at") || !(e["at"].is_number_unsigned() ||
                               (e["at"].is_number_integer() && e["at"].get<std::int64_t>() >= 0))) {
      __builtin_trap();
    }
  }
  return 0;
}
