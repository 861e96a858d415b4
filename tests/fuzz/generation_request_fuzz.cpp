// libFuzzer target for the reader of a card's pending generation request, as the page polls it:
// any bytes the agent wrote must be judged, never crash, and an accepted request keeps the rules
// the generation job relies on (a UUID id, a prompt of 1 to 12,000 UTF-16 units, absolute
// reference paths).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/local_agents/virid_od/folders.h"
#include "core/local_agents/virid_od/generation_requests.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kId = "1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e";

const fs::path& card() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/qv-generation-request-fuzz-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    std::atexit([] { fs::remove_all(card()); });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vod = qv::core::local_agents::virid_od;
  auto file = vod::agent_ds_request_file(card(), kId, "generation-requests");
  if (!file) __builtin_trap();
  fs::create_directories(file->parent_path());
  {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto request = vod::validate_generation_request(card(), kId);
  if (!request) return 0;
  if (!*request) __builtin_trap();  // the file is there and no answer exists
  const auto& r = **request;
  if (!qv::ids::parse_uuid(r.id)) __builtin_trap();
  auto units = qv::text::utf16_length(r.prompt);
  if (units == 0 || units > 12000) __builtin_trap();
  for (const auto& image : r.images) {
    if (!fs::path(image).is_absolute()) __builtin_trap();
  }
  return 0;
}
