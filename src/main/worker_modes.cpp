/*
 * Runs the jobs the program does when a worker flag is its first argument. run_worker_mode matches
 * the flag, checks the argument count and calls that mode's main function, whose result becomes
 * the exit code. The generation wait polls a request folder: each round re-reads the request and
 * then the response through read_bridge_file and compares them as JSON, until a matching response,
 * a failure or the timeout ends it. The probe answers with one JSON line, and the login reset
 * writes its marker before it prepares the CLI profiles.
 */
#include "main/worker_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "media/probe.h"
#include "native/video/video_reader.h"
#include "platform/app_paths.h"
#include "shell/cli_profiles.h"
#include "support/app_error.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_value.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kMaxBridgeBytes = 128000;

// The flush makes a full disk or closed pipe show in the result, so a mode whose answer was not
// delivered can exit with 1.
bool print_line(FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
         std::fflush(stream) == 0;
}

// The last real component of the folder ("a/b/", "a/b/." give "b"); nullopt for none or "..".
std::optional<std::string> last_component(const fs::path& folder) {
  // relative_path() drops the root, so "/" has no component left and gives nullopt.
  std::optional<std::string> last;
  for (const auto& part : folder.relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  if (!text::is_valid_utf8(*last)) return std::nullopt;
  return last;
}

// Returns a reference into `obj` or to a shared null, so `obj` must outlive the result. Because a
// non-object also gives null, lookups can be chained without checking each level.
const json& member_or_null(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool has_string_id(const json& obj, const std::string& id) {
  if (!obj.is_object()) return false;
  auto it = obj.find("id");
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

std::optional<uint32_t> parse_max_side(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit: v stays within 32 bits before the next multiplication, so a long
    // run of digits cannot wrap around into the valid range. "+0512" gives 512; "1025" passes here
    // and is refused below.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v < 1 || v > 1024) return std::nullopt;
  return static_cast<uint32_t>(v);
}

BridgeRead read_bridge_file(const fs::path& path) {
  BridgeRead out;
  // The file may grow after its size is taken; never hold more than the limit allows.
  auto data = files::read_file_bytes(path, kMaxBridgeBytes);
  if (!data) {
    const IoError* io = data.error().io_error();
    // Kept apart from Failure because agent_wait goes on polling while the response is missing,
    // but stops when the request is.
    if (io != nullptr && io->code == ENOENT) return out;  // Missing
    out.kind = BridgeRead::Kind::Failure;
    if (io != nullptr && io->code == EFBIG) {
      out.failure = "生图桥文件过大";
    } else {
      out.failure = io != nullptr ? io->display() : format_app_error(data.error());
    }
    return out;
  }
  auto parsed = qv::json::parse_json(*data);
  if (!parsed) {
    out.kind = BridgeRead::Kind::Failure;
    out.failure = "生图桥文件无效：" + parsed.error();
    return out;
  }
  out.kind = BridgeRead::Kind::Value;
  out.value = std::move(*parsed);
  return out;
}

// An absent member counts as null on both sides, so a request without "ratio" matches a response
// whose "ratio" is null.
bool response_generation_differs(const json& request, const json& response) {
  const json& generation = member_or_null(response, "generation");
  for (const char* key : {"id", "prompt", "images", "ratio"}) {
    if (!qv::json::strict_equal(member_or_null(generation, key), member_or_null(request, key)))
      return true;
  }
  return false;
}

// Blocks the calling thread until the wait is decided. The folder's last component names both JSON
// files: for "work/r1" they are "work/generation-requests/r1.json" and
// "work/generation-responses/r1.json".
AgentWaitOutcome agent_wait(const fs::path& folder, const std::string& generation_id,
                            const AgentWaitOptions& options) {
  auto failure = [](std::string msg) { return AgentWaitOutcome{false, std::move(msg)}; };
  if (!ids::parse_uuid(generation_id)) return failure("生图调用 UUID 无效");
  auto name = last_component(folder);
  if (!name) return failure("请求目录无效");
  const fs::path request_file = folder / "generation-requests" / (*name + ".json");
  const fs::path response_file = folder / "generation-responses" / (*name + ".json");
  const fs::path marker = folder / "completion.json";
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    struct stat st {};
    // The marker's existence is enough; its content is not read. Tested first in each round, it
    // ends the wait even when a matching response is already there.
    if (::stat(marker.c_str(), &st) == 0) return failure("Agent 请求已结束或停止");

    BridgeRead request = read_bridge_file(request_file);
    if (request.kind == BridgeRead::Kind::Missing)
      return failure("生图请求不存在；请先提交请求文件");
    if (request.kind == BridgeRead::Kind::Failure) return failure(request.failure);
    // The request is read again each round because its file can be replaced during the wait;
    // another id means this call is no longer the current one.
    if (!has_string_id(request.value, generation_id))
      return failure("生图调用身份已改变，停止等待");

    BridgeRead response = read_bridge_file(response_file);
    // Only a missing response, or one carrying another generation id, keeps the loop going. One
    // that cannot be read or parsed ends the wait at once.
    if (response.kind == BridgeRead::Kind::Failure) return failure(response.failure);
    if (response.kind == BridgeRead::Kind::Value &&
        has_string_id(member_or_null(response.value, "generation"), generation_id)) {
      // The id matches, so this response claims to answer our call; a differing prompt, image list
      // or ratio is therefore an error, not a reason to wait longer.
      if (response_generation_differs(request.value, response.value) ||
          !member_or_null(response.value, "response").is_object())
        return failure("生图响应与请求不一致");
      auto text = qv::json::write_compact(response.value);
      if (!text) return failure(text.error());
      return AgentWaitOutcome{true, std::move(*text)};
    }

    // Tested after the files are read, so even a zero timeout gives them one look. The steady
    // clock keeps changes of the system time from shortening or stretching the wait.
    if (std::chrono::steady_clock::now() - start >= options.timeout)
      return failure("等待生图响应超时；保留原调用 id，不要重复生图");
    std::this_thread::sleep_for(options.interval);
  }
}

int agent_wait_main(const std::string& request_folder, const std::string& generation_id) {
  AgentWaitOutcome r = agent_wait(fs::path(request_folder),
                                  text::to_valid_utf8_lossy(generation_id), AgentWaitOptions{});
  if (r.ok) return print_line(stdout, r.line) ? 0 : 1;
  print_line(stderr, r.line);
  return 1;
}

int probe_worker_main(const std::string& video_path) {
  uint32_t width = 0, height = 0;
  double duration = 0;
  if (native::mf_probe_video(video_path.c_str(), &width, &height, &duration) < 0) return 1;
  auto meta = media::make_probe_meta("", 0, width, height, duration);
  if (!meta) return 1;
  return print_line(stdout, media::probe_meta_to_json(*meta)) ? 0 : 1;
}

Result<void> reset_install_auth(const platform::StopWaits& waits) {
  const auto dir = platform::app_data_dir();
  if (!dir) return fail(AppError::other("应用数据目录不可用"));
  std::error_code ec;
  // The marker needs its folder; one that already exists is not an error.
  fs::create_directories(*dir, ec);
  if (ec) return fail(AppError::io(ec));
  // The marker first: a reset that fails part-way is finished by the next start.
  QV_TRY(files::atomic_write_file(files::real_file_env(), *dir / shell::kCliLoginResetMarker, "1"));
  return shell::prepare_cli_profiles(*dir, waits);
}

int reset_install_auth_main() {
  if (auto r = reset_install_auth(); !r) {
    print_line(stderr, "Quorvelle login reset: " + format_app_error(r.error()));
    return 1;
  }
  return 0;
}

// The counts include the program name and the flag, so 3 means one operand. An unknown flag gives
// nullopt, and main then starts the application.
std::optional<int> run_worker_mode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  const std::string& flag = argv[1];
  if (flag == "--video-probe-worker") {
    if (argv.size() != 3) return 2;
    return probe_worker_main(argv[2]);
  }
  if (flag == "--agent-wait-generation") {
    if (argv.size() != 4) {
      print_line(stderr, "用法：--agent-wait-generation 请求目录 生图调用UUID");
      return 1;
    }
    return agent_wait_main(argv[2], argv[3]);
  }
  if (flag == "--video-thumbnail-worker") {
    if (argv.size() != 5) return 2;
    return thumbnail_worker_main(argv[2], argv[3], argv[4]);
  }
  if (flag == "--reset-install-auth") return reset_install_auth_main();
  return std::nullopt;
}

}  // namespace qv::app
