// libFuzzer target for the reader of the Codex CLI's JSON-line output: any bytes give a thread
// id, messages and a failure text or none, never a crash, and the failure text always keeps to
// its 500 characters and never carries surrounding white space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/codex/codex_events.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::providers::codex::CodexEventReader reader;
  reader.read_all(text);
  const auto& tracker = reader.tracker();
  if (tracker.last_error) {
    const std::string& e = *tracker.last_error;
    if (e.empty() || qv::text::scalar_count(e) > qv::providers::codex::kCodexErrorMaxChars ||
        qv::text::trim_white_space(e).size() != e.size() || !qv::text::is_valid_utf8(e)) {
      __builtin_trap();
    }
  }
  for (bool exit_ok : {false, true}) {
    for (bool has_text : {false, true}) {
      (void)qv::providers::codex::codex_failure_detail(tracker, exit_ok, has_text, text);
    }
  }
  (void)qv::providers::codex::parse_codex_plain_output(text);
  return 0;
}
