// Once per start: asks the Dreamina CLI for the user's 20 newest tasks and tells the pages
// ("codex://jimeng-orphans") which image tasks no local job or generation record knows. It only
// reads, and never reports a failure to the pages: each one ends the scan with a log line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "core/generation/generation_context.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

// Runs "list_task --limit 20" through dreamina_command within `timeout` and returns its standard
// output. Jimeng errors: "启动 dreamina list_task 失败: <system text>", "dreamina list_task 超时（
// <seconds>s）" (the child is killed), "dreamina list_task 退出 <exit status> | stderr: <the
// first 300 characters of standard error, trimmed>".
Result<std::string> run_list_task(const std::filesystem::path& cli,
                                  const std::filesystem::path& app_data_dir,
                                  std::chrono::milliseconds timeout);

// The listing's JSON: nothing for blank output, the whole text as one value, else the array of
// the values of its lines that parse.
nlohmann::json read_list_task_output(std::string_view output);

// The scan task. Finds the CLI first (none: it ends at once), then waits the scan delay.
boost::asio::awaitable<void> scan_dreamina_orphans(core::generation::GenerationContext ctx,
                                                   std::filesystem::path app_data_dir);

}  // namespace qv::providers::dreamina
