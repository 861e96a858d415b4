/*
 * Turns the text and exit status of a finished Dreamina CLI run into values or Jimeng errors. Task
 * output goes through `read_json_tail`, which finds and parses one JSON value under a nesting
 * limit, and `read_dreamina_task_output` then weighs that value against the exit status.
 * Line-based output is read by key instead, and `read_device_login` gathers those fields into one
 * record. The task errors redact the CLI's text before it enters a message. Nothing is kept
 * between calls.
 */
#include "providers/dreamina/dreamina_output.h"

#include "providers/dreamina/redact.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace {

constexpr std::size_t kMaxDepth = 128;

// The DOM builder with a nesting limit (outside output must not exhaust the stack of the
// recursive readers after it) and the reader's message kept.
class LimitedDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  // The `false` turns exceptions off in the base parser, so bad input ends in a false result
  // instead of a throw.
  explicit LimitedDom(nlohmann::json& out) : Base(out, false) {}
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    // Closing a container gives its level back, so the limit applies to nesting and not to the
    // total: `[[],[],[]]` never gets past depth 2.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    error = ex.what();
    return Base::parse_error(pos, token, ex);
  }
  std::string error;

 private:
  bool deeper() {
    // The 127th open container makes `depth_` 127 and passes; the 128th makes it 128 and is
    // refused.
    if (++depth_ < kMaxDepth) return true;
    // Returning false stops the parse without a call to `parse_error`, so the message has to be
    // set here.
    error = "recursion limit exceeded";
    return false;
  }
  std::size_t depth_ = 0;
};

// Gives the value on one line, with invalid UTF-8 replaced. A dump that still throws yields an
// empty text, so that composing an error message does not raise another error.
std::string compact(const nlohmann::json& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

// Returns the first usable number: "poll_interval: 5s" gives 5. A matching line with an empty or
// non-numeric value is passed over and later lines are tried, whereas `read_cli_line_field`
// settles on the first match.
std::optional<std::uint64_t> read_interval(std::string_view output) {
  for (auto line : split_cli_lines(output)) {
    constexpr std::string_view kKey = "poll_interval:";
    if (!line.starts_with(kKey)) continue;
    auto value = text::trim_white_space(line.substr(kKey.size()));
    while (value.ends_with('s')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : value) {
      // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit 5 just
      // fits, as it gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and the
      // value is rejected.
      if (c < '0' || c > '9' || n > (UINT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) return n;
  }
  return std::nullopt;
}

}  // namespace

// A signal takes precedence over the code: signal 9 gives 137.
int exit_code_of(const platform::ExitStatus& status) {
  return status.signal != 0 ? 128 + status.signal : status.code;
}

JsonTail read_json_tail(std::string_view text, std::string_view openers) {
  JsonTail out;
  // The first opener found fixes the start; if parsing from there fails, no later one is tried.
  const auto start = text.find_first_of(openers);
  if (start == std::string_view::npos) return out;
  const auto rest = text.substr(start);
  if (text::is_blank(rest)) {
    out.kind = JsonTail::Kind::kEmpty;
    return out;
  }
  nlohmann::json value;
  LimitedDom dom(value);
  // The last argument turns strict mode off, so text after the value is accepted: `{"a":1} done`
  // yields the object.
  const bool ok = nlohmann::json::sax_parse(rest.begin(), rest.end(), &dom,
                                            nlohmann::json::input_format_t::json, false);
  if (!ok || dom.is_errored()) {
    out.kind = JsonTail::Kind::kMalformed;
    out.error = dom.error.empty() ? "invalid JSON" : dom.error;
    return out;
  }
  out.kind = JsonTail::Kind::kValue;
  out.value = std::move(value);
  return out;
}

std::optional<std::size_t> find_submit_id_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--submit_id") return i;
  }
  return std::nullopt;
}

AppError map_dreamina_fail_reason(const nlohmann::json& task) {
  // Stays in place when the task is not an object, or when its `fail_reason` is absent or not a
  // string.
  std::string reason = "未知原因";
  if (task.is_object()) {
    if (auto it = task.find("fail_reason"); it != task.end() && it->is_string()) {
      reason = it->get<std::string>();
    }
  }
  std::string suffix;
  // The codes are searched for as substrings, so one wrapped in a longer reason still gets its
  // hint; if both occur, the first branch wins.
  if (reason.find("AigcComplianceConfirmationRequired") != std::string::npos) {
    suffix = "；请先到即梦网页完成首次视频生成授权";
  } else if (reason.find("ExceedConcurrencyLimit") != std::string::npos) {
    suffix = "；账号已有远端任务，请完成后重试";
  }
  return AppError::jimeng("即梦视频生成失败：" + redact_text(reason) + suffix +
                          "（不会切换模型）\n上游诊断：" + compact(redact_json_value(task)));
}

// The order of the checks decides which error is seen. A task that reports "fail" comes first,
// whatever the exit status; then a non-zero exit; and only after a clean exit is a missing or
// malformed object reported through `parse_failure`.
Result<nlohmann::json> read_dreamina_task_output(const std::vector<std::string>& args,
                                                 const platform::ExitStatus& status,
                                                 std::string_view raw_out,
                                                 std::string_view raw_err) {
  const std::string out = text::to_valid_utf8_lossy(raw_out);
  const std::string err = text::to_valid_utf8_lossy(raw_err);
  const JsonTail parsed = read_json_tail(out, "{");
  std::string parse_failure;
  switch (parsed.kind) {
    case JsonTail::Kind::kNoStart:
      parse_failure = "dreamina 未返回任务 JSON";
      break;
    case JsonTail::Kind::kEmpty:
      parse_failure = "dreamina 返回空任务 JSON";
      break;
    case JsonTail::Kind::kMalformed:
      parse_failure = "dreamina 任务 JSON 无法解析：" + redact_text(parsed.error);
      break;
    case JsonTail::Kind::kValue:
      break;
  }
  const bool have_value = parsed.kind == JsonTail::Kind::kValue;
  if (have_value && parsed.value.is_object()) {
    const auto gen = parsed.value.find("gen_status");
    if (gen != parsed.value.end() && *gen == "fail") {
      // The run's details are added to a copy for the diagnostics, and `map_dreamina_fail_reason`
      // redacts the whole of it again.
      nlohmann::json enriched = parsed.value;
      enriched["cli_command"] = args.empty() ? nlohmann::json(nullptr) : nlohmann::json(args[0]);
      enriched["cli_exit_code"] = exit_code_of(status);
      enriched["cli_stderr"] = redact_text(err);
      if (!enriched.contains("submit_id")) {
        // The CLI's own `submit_id` is preferred; otherwise the argument after the flag is used.
        // The bound covers a flag that comes last: with three arguments and the flag at index 1,
        // index 2 is read, but at index 2 there is nothing to read.
        if (auto at = find_submit_id_argument(args); at && *at + 1 < args.size()) {
          enriched["submit_id"] = text::to_valid_utf8_lossy(args[*at + 1]);
        }
      }
      return fail(map_dreamina_fail_reason(enriched));
    }
  }
  if (!status.success()) {
    // A parsed response is redacted by structure, anything else as plain text.
    const std::string response =
        have_value ? compact(redact_json_value(parsed.value)) : redact_text(out);
    return fail(AppError::jimeng("dreamina 退出 " + platform::format_exit_status(status) + "：" +
                                 redact_text(err) + "\n命令响应：" + response));
  }
  if (!have_value) {
    return fail(AppError::jimeng(parse_failure + "\n标准输出：" + redact_text(out) +
                                 "\n标准错误：" + redact_text(err)));
  }
  return parsed.value;
}

std::vector<nlohmann::json> parse_json_lines(std::string_view text) {
  std::vector<nlohmann::json> out;
  for (auto line : split_cli_lines(text)) {
    if (auto v = json::parse_json(text::trim_white_space(line))) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::string> read_cli_line_field(std::string_view output, std::string_view key) {
  for (auto line : split_cli_lines(output)) {
    // The colon must follow the key directly, so "user_code" does not match a line starting
    // "user_code_x:". Only that colon is removed: "expires_at: 10:30" gives "10:30".
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      return std::string(text::trim_white_space(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

// A line with its key but no value counts as found and gives an empty text. The interval and the
// expiry may be absent without an error.
Result<DreaminaDeviceLogin> read_device_login(std::string_view output) {
  auto uri = read_cli_line_field(output, "verification_uri");
  if (!uri) return fail(AppError::jimeng("未从 dreamina 输出解析到 verification_uri"));
  auto user = read_cli_line_field(output, "user_code");
  if (!user) return fail(AppError::jimeng("未解析到 user_code"));
  auto device = read_cli_line_field(output, "device_code");
  if (!device) return fail(AppError::jimeng("未解析到 device_code"));
  return DreaminaDeviceLogin{std::move(*uri), std::move(*user), std::move(*device),
                             read_interval(output), read_cli_line_field(output, "expires_at")};
}

// Trimming comes before cutting, so leading blanks do not use up the limit: "  abcd" cut to 3
// gives "abc".
std::string trimmed_cut(std::string_view text, std::size_t n) {
  return std::string(text::truncate_scalars(text::trim_white_space(text), n));
}

}  // namespace qv::providers::dreamina
