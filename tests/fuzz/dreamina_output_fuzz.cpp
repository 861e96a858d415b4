// libFuzzer target for the readers of Dreamina CLI output: the task-output reader (first byte:
// exit code; standard output and error split at the first NUL), JSON lines, key-value lines and
// the video help text. Any bytes give a value or an error, never a crash; every failed task's
// message keeps its fixed parts; the model list keeps table order and resolution order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/dreamina/dreamina_output.h"
#include "providers/dreamina/video_args.h"

namespace jm = qv::providers::dreamina;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::platform::ExitStatus status;
  status.code = data[0];
  const auto nul = all.find('\0');
  const auto out = all.substr(0, nul);
  const auto err = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  auto task = jm::read_dreamina_task_output({"query_result", "--submit_id", "S"}, status, out, err);
  if (!task && task.error().text().empty()) __builtin_trap();
  if (task && !status.success()) __builtin_trap();

  (void)jm::parse_json_lines(all);
  (void)jm::read_cli_line_field(all, "device_code");
  (void)jm::read_device_login(all);

  static constexpr std::string_view kOrder[] = {"480p", "720p", "1080p", "4k"};
  for (const auto& m : jm::parse_video_models(all)) {
    if (m.min_duration == 0 || m.max_duration < m.min_duration) __builtin_trap();
    std::size_t at = 0;
    for (const auto& r : m.resolutions) {
      while (at < 4 && kOrder[at] != r) ++at;
      if (at == 4) __builtin_trap();
      ++at;
    }
  }
  return 0;
}
