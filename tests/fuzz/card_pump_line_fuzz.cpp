// libFuzzer target for the Codex card pump's line handler: every input is a run's standard output
// split into lines, handled in order against one card folder. No line may crash it, a failure
// must be the session-identity refusal, and the progress list stays within its rules.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "providers/codex/card_pump.h"
#include "support/file_env.h"

namespace {

namespace fs = std::filesystem;

const fs::path& card() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/qv-card-pump-fuzz-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    std::atexit([] { fs::remove_all(card()); });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace codex = qv::providers::codex;
  codex::CardPumpState state;
  state.card_folder = card();
  state.session_file = card() / "session.json";
  state.env = &qv::files::real_file_env();
  std::uint64_t now = 1734300000000;
  state.now_ms = [&now] { return now++; };
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto handled = codex::handle_card_event_line(state, line);
    if (!handled &&
        format_app_error(handled.error()).find("Codex CLI 返回会话身份无效") == std::string::npos) {
      __builtin_trap();
    }
  }
  for (const auto& e : state.progress) {
    if (e.kind != "tool" && e.kind != "message") __builtin_trap();
    if (e.status != "running" && e.status != "done" && e.status != "failed") __builtin_trap();
  }
  return 0;
}
