/*
 * Answers tool calls that arrive as request files in a folder, leaving a response file for each.
 * take_agent_z_requests gathers the calls still open, answer_agent_z_request runs the tool, and
 * write_agent_z_response stores the outcome and then removes the request. A request file stays in
 * place while its tool runs, so a repeated scan yields it again; AgentZCallsInFlight lets a caller
 * tell such repeats apart by id. The time inside the id, together with the tool's wait, decides
 * when a request has expired.
 */
#include "core/local_agents/agent_z/rpc.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "support/exception_what.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/log.h"

namespace qv::core::local_agents::agent_z {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequestSuffix = ".req.json";
constexpr std::string_view kResponseSuffix = ".resp.json";
// Far above any arguments the tools take; a larger file is not read whole.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

auto rpc_log() { return log::logger("local_agents::agent_z"); }

void remove_request(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) rpc_log()->warn("removing the rpc request {} failed: {}", file.string(), ec.message());
}

}  // namespace

// 11 minutes for dreamina_generate and 5.5 for understand_asset. Any other tool has no wait, which
// the scan below treats as zero.
std::optional<std::chrono::milliseconds> agent_z_tool_wait(std::string_view tool) {
  if (tool == "dreamina_generate") return std::chrono::milliseconds(660'000);
  if (tool == "understand_asset") return std::chrono::milliseconds(330'000);
  return std::nullopt;
}

// An id is decimal milliseconds since the epoch, a dash, and one to six lowercase hex digits.
// "1700000000000-a3f" yields the time 1700000000000 ms; "-a3f", "17-", "17-A3" and "17-1234567"
// yield nothing.
std::optional<std::chrono::system_clock::time_point> agent_z_call_time(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  const auto hex = id.substr(dash + 1);
  if (hex.empty() || hex.size() > 6 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + dash, ms);
  // The end check refuses a number with trailing characters, such as "12x-a", and the error code
  // one that does not fit 64 bits.
  if (ec != std::errc() || end != id.data() + dash) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::vector<AgentZRequest> take_agent_z_requests(const fs::path& rpc,
                                                 std::chrono::system_clock::time_point now) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(rpc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(kRequestSuffix) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<AgentZRequest> out;
  for (const auto& file : files) {
    const auto name = file.filename().string();
    const std::string id = name.substr(0, name.size() - kRequestSuffix.size());
    const auto made = agent_z_call_time(id);
    // Without a time in its name a request could never expire, so it is removed at once.
    if (!made) {
      remove_request(file);
      continue;
    }
    // Already answered, for example when removing the request failed after the response was
    // written; returning it again would run the tool twice.
    if (fs::exists(rpc / (id + std::string(kResponseSuffix)), ec)) continue;
    auto bytes = files::read_text_file_utf8(file, kMaxRequestBytes);
    std::optional<nlohmann::json> value;
    if (bytes) {
      if (auto parsed = json::parse_json(*bytes)) value = std::move(*parsed);
    }
    std::optional<AgentZRequest> request;
    if (value && value->is_object()) {
      auto tool = value->find("tool");
      auto args = value->find("args");
      auto own_id = value->find("id");
      // The id inside the file must equal the one in its name. Missing args are accepted and
      // become an empty object, but args of another type are not.
      if (tool != value->end() && tool->is_string() && own_id != value->end() && *own_id == id &&
          (args == value->end() || args->is_object())) {
        request = AgentZRequest{id, tool->get<std::string>(),
                                args == value->end() ? nlohmann::json::object() : *args};
      }
    }
    // The longest wait of any tool bounds a request whose tool cannot be read.
    const auto wait = request
                          ? agent_z_tool_wait(request->tool).value_or(std::chrono::milliseconds(0))
                          : std::chrono::milliseconds(660'000);
    // An understand_asset call made at 1,000,000 ms is still returned at 1,330,000 and removed at
    // 1,330,001.
    if (now > *made + wait) {
      remove_request(file);
      continue;
    }
    // A request that does not read yet stays on disk until its time is up, so a later scan can
    // take it once it is complete.
    if (request) out.push_back(std::move(*request));
  }
  return out;
}

Result<void> write_agent_z_response(files::FileEnv& env, const fs::path& rpc, const std::string& id,
                                    const Result<nlohmann::json>& outcome) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (outcome) {
    answer["ok"] = true;
    answer["result"] = *outcome;
  } else {
    answer["ok"] = false;
    answer["error"] = format_app_error(outcome.error());
  }
  // The replace handler matters for invalid UTF-8 in a tool's result: with the default one, dump
  // would throw and no answer would be written.
  const auto text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The request is removed only after this succeeds. On failure it stays, so a later scan can
  // return it until it expires.
  QV_TRY(files::atomic_write_file_via(env, rpc / (id + std::string(kResponseSuffix)),
                                      rpc / (id + ".resp.tmp"), text));
  remove_request(rpc / (id + std::string(kRequestSuffix)));
  return {};
}

// True only for the caller that adds the id; false means the call is already running. Each
// successful begin needs an end, or the id stays blocked.
bool AgentZCallsInFlight::begin(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}

void AgentZCallsInFlight::end(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

// `rpc` and `request` are taken by value so that they live in the coroutine frame across
// suspensions; `tools` and `env` are references and must outlive the call.
boost::asio::awaitable<void> answer_agent_z_request(AgentZTools& tools, files::FileEnv& env,
                                                    fs::path rpc, AgentZRequest request) {
  // Stands as the answer when neither tool name below matches.
  Result<nlohmann::json> outcome = fail(AppError::other("未知工具：" + request.tool));
  std::exception_ptr thrown;
  try {
    if (request.tool == "dreamina_generate") {
      outcome = co_await tools.dreamina_generate(std::move(request.args));
    } else if (request.tool == "understand_asset") {
      outcome = co_await tools.understand_asset(std::move(request.args));
    }
  } catch (...) {
    // An exception becomes an ordinary error answer, so the requester gets a response instead of
    // waiting out its time.
    thrown = std::current_exception();
  }
  if (thrown) {
    outcome = fail(AppError::other(exception_what(thrown).value_or("工具执行失败")));
  }
  if (auto written = write_agent_z_response(env, rpc, request.id, outcome); !written) {
    rpc_log()->error("answering the rpc request {} failed: {}", request.id,
                     format_app_error(written.error()));
  }
}

}  // namespace qv::core::local_agents::agent_z
