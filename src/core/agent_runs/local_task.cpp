/*
 * Carries out a picture task that the cloud has left to this machine: it reads the pending task
 * from the refreshed run, gathers the input pictures, runs the local engine and uploads the
 * result. The picture is cached on disk by call id before the upload and removed once the cloud
 * has accepted the completion, so a failed upload can be repeated without generating again. A
 * failure while making the picture is reported to the cloud, and the caller still gets the
 * original error. A lock per run and call id keeps two calls from generating the same picture when
 * a lock table is given. The provider is checked against the table when the task is read, and
 * later steps depend on that check.
 */
#include "core/agent_runs/local_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <system_error>

#include "core/agent_runs/artifact_download.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/assets/asset.h"
#include "core/file_workspace/restore_record.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::core::agent_runs {

namespace asio = boost::asio;
using asio::awaitable;
namespace fs = std::filesystem;

// Goes by the leading bytes alone, so a file's name or extension has no say. Each size test stands
// before the reads it guards.
std::optional<std::string> sniff_image_mime(std::string_view b) {
  // The cast matters where char is signed: byte 0xFF would otherwise compare as -1 and never
  // match.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  static constexpr unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 &&
      std::equal(std::begin(kPng), std::end(kPng), b.begin(),
                 [](unsigned char p, char c) { return p == static_cast<unsigned char>(c); })) {
    return "image/png";
  }
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file and is not compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

namespace {

// The order in which cache files are looked for. Each entry must also be known to extension_of,
// because read_cache dereferences the path without a test.
constexpr std::array<std::string_view, 3> kCacheTypes = {"image/png", "image/jpeg", "image/webp"};

std::optional<std::string_view> extension_of(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// The engine that runs the local tasks `provider` names: by its own id alone, no alias.
const ProviderTraits* local_engine(const ProviderTable& providers, std::string_view provider) {
  // An entry without a local task name is passed over, so a provider that is in the table but runs
  // no local tasks is treated like an unknown one.
  for (const auto& p : providers.all()) {
    if (!p.local_task_name.empty() && !p.id.empty() && p.id == provider) return &p;
  }
  return nullptr;
}

}  // namespace

// The type is part of the name, so one call id can have up to three cache files. Code that looks
// for or removes a result has to go through all the types.
std::optional<fs::path> local_result_cache_path(const fs::path& root, std::string_view call_id,
                                                std::string_view mime) {
  auto ext = extension_of(mime);
  if (!ext) return std::nullopt;
  return root / "agent-local-results" / (cache_folder_name(call_id) + "." + std::string(*ext));
}

// Tries each type because the caller does not say which was stored. Errors are ignored, and a
// missing file is not one.
void remove_local_result_cache(const fs::path& root, std::string_view call_id) {
  for (auto mime : kCacheTypes) {
    std::error_code ec;
    if (auto path = local_result_cache_path(root, call_id, mime)) fs::remove(*path, ec);
  }
}

std::string local_edit_prompt(const ProviderTable& providers, std::string_view provider,
                              std::string_view prompt, const std::optional<std::string>& ratio) {
  const ProviderTraits* engine = local_engine(providers, provider);
  // Without a preamble the prompt goes out unchanged and the ratio is not written into it; the
  // engine still receives the ratio as its own argument.
  if (!engine || !engine->edit_preamble) return std::string(prompt);
  std::string out =
      "$imagegen\n"
      "请使用图像生成能力严格执行下面的已批准图像编辑步骤。只生成并返回一张图片。\n"
      "参考图片按本次命令的附图顺序对应步骤输入；不要带入指令未要求的参考图内容。\n";
  if (ratio) out += "输出画幅比例必须为 " + *ratio + "。\n";
  out += "\n已批准的步骤指令：\n";
  out += prompt;
  return out;
}

// Builds a code from the engine's task name: a name n gives n_local_timeout or n_local_failed. An
// id other than the Codex one is taken as Dreamina.
std::string local_engine_failure_text(const ProviderTable& providers, std::string_view provider,
                                      const AppError& error) {
  // A timeout is recognised by its wording, so the message made in run_engine_limited must keep
  // the word 超时 or the code turns into the failed one.
  const bool timeout = error.kind() == AppError::Kind::Other &&
                       format_app_error(error).find("超时") != std::string::npos;
  const auto& codex = providers.of(EngineKind::kCodex);
  const auto& engine = provider == codex.id ? codex : providers.of(EngineKind::kDreamina);
  return std::string(engine.local_task_name) + "_local_" + (timeout ? "timeout" : "failed");
}

namespace {

struct PendingTask {
  std::string call_id;
  std::string provider;
  std::string prompt;
  std::optional<std::string> ratio;
  // Empty when the task gives no expiry or one that cannot be parsed; such a task does not expire
  // here.
  std::optional<std::chrono::sys_seconds> expires_at;
  nlohmann::json inputs = nlohmann::json::array();
};

// Digits of exactly `n` characters at `s[at]`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // The range is tested before any character is read, so a short string gives nothing. Signs and
  // spaces are refused too: "+8" is not a two-digit number.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// An RFC 3339 date-time with its offset ("Z" or ±hh:mm), fractions of seconds dropped.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2),
       hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The digit tests must come first. Seconds were read from positions 17 and 18, so once they
  // succeed the string has at least 19 characters and the separator positions exist.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                           std::chrono::day(*day)};
  // Second 60 is let through for leap seconds and counted as 59 in the result.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot needs at least one digit after it.
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    // The two digit reads prove that the colon's position exists before it is looked at.
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset_minutes = (*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
    // Steps over the sign, two digits, the colon and two digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole value invalid.
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 08:30:00+08:00 has an offset of 480 minutes and gives
  // 00:30:00, while 08:30:00-01:00 has -60 and gives 09:30:00.
  return sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(std::min(*second, 59)) -
         minutes(offset_minutes);
}

const nlohmann::json* text_member(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? m : nullptr;
}

// Copies what it needs out of the snapshot, so the task stays usable after the run record is moved
// or refreshed. A missing call id, a provider without local tasks or a blank prompt is an error;
// the other members are optional.
Result<PendingTask> read_pending_task(const ProviderTable& providers, const nlohmann::json& task) {
  PendingTask t;
  const auto* call_id = text_member(task, "callId");
  if (!call_id) return fail(AppError::cloud("本地任务缺少 callId"));
  t.call_id = call_id->get<std::string>();
  const auto* provider = text_member(task, "provider");
  if (!provider || !local_engine(providers, provider->get_ref<const std::string&>())) {
    return fail(AppError::cloud("本地任务 provider 无效"));
  }
  t.provider = provider->get<std::string>();
  if (const auto* prompt = text_member(task, "prompt")) t.prompt = prompt->get<std::string>();
  // An empty ratio counts as none, so it does not reach the prompt or the engine.
  if (const auto* ratio = text_member(task, "ratio");
      ratio && !ratio->get_ref<const std::string&>().empty()) {
    t.ratio = ratio->get<std::string>();
  }
  // A missing or non-text prompt is still empty at this point and fails here together with one
  // made of blanks.
  if (text::trim_white_space(t.prompt).empty()) {
    return fail(AppError::cloud("本地任务缺少生图指令"));
  }
  if (const auto* expires = text_member(task, "expiresAt")) {
    t.expires_at = parse_rfc3339(expires->get_ref<const std::string&>());
  }
  // Anything but an array leaves the list empty, and the engine then runs without reference
  // pictures.
  if (const auto* inputs = member(task, "inputs"); inputs && inputs->is_array()) t.inputs = *inputs;
  return t;
}

// "ref-" + n (an optional "+", no "-") with 1 ≤ n ≤ count.
std::optional<std::size_t> reference_index(const nlohmann::json* step_id, std::size_t count) {
  // The service counts from 1 and the result from 0: with a count of 3, "ref-2" gives 1, while
  // "ref-0", "ref-4" and "ref-2x" give nothing.
  if (!step_id || !step_id->is_string()) return std::nullopt;
  std::string_view s = step_id->get_ref<const std::string&>();
  if (!s.starts_with("ref-")) return std::nullopt;
  s.remove_prefix(4);
  // std::from_chars does not take a leading plus, so one is removed by hand. The digit test after
  // it refuses a second sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end pointer must reach the end of the text, which rejects trailing characters; a number
  // too large for size_t is caught by the error code.
  if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > count) return std::nullopt;
  return n - 1;
}

// Paths come back in the order of the entries. That order must be kept, because the prompt
// preamble tells the engine to match attached pictures to the step's inputs by position.
awaitable<Result<std::vector<std::string>>> gather_inputs(db::Database& db,
                                                          const LocalTaskPeers& peers,
                                                          const CloudAgentRunRecord& run,
                                                          const nlohmann::json& inputs) {
  std::vector<std::string> paths;
  for (const auto& entry : inputs) {
    const auto* role = entry.is_object() ? text_member(entry, "role") : nullptr;
    // An entry without a role counts as an input. One that is not an object lands here as well and
    // then fails for want of an index.
    if (!role || *role == "input") {
      auto index = entry.is_object()
                       ? reference_index(member(entry, "stepId"), run.reference_asset_ids.size())
                       : std::nullopt;
      if (!index) co_return fail(AppError::cloud("本地任务参考图序号无效"));
      auto asset = assets::get_asset(db, run.reference_asset_ids[*index]);
      if (!asset) co_return std::unexpected(std::move(asset).error());
      if (!*asset) co_return fail(AppError::other("参考图不在素材库中"));
      std::error_code ec;
      // The asset row can outlive its file, so the file is checked too. The error code keeps
      // exists from throwing.
      if (!(*asset)->store_path || !fs::exists(*(*asset)->store_path, ec)) {
        co_return fail(AppError::other("参考图 " + (*asset)->name + " 的本地文件不存在"));
      }
      paths.push_back(*(*asset)->store_path);
      continue;
    }
    // Any other role names an artifact of the same run, which is fetched through the download
    // cache.
    const auto* artifact_id = text_member(entry, "artifactId");
    if (!artifact_id) co_return fail(AppError::cloud("本地任务输入缺少产物 id"));
    auto file = co_await download_agent_artifact(peers.library_root, peers.cloud, run,
                                                 artifact_id->get<std::string>(), db.file_env());
    if (!file) co_return std::unexpected(std::move(file).error());
    paths.push_back(file->path);
  }
  co_return paths;
}

struct LocalResult {
  std::string bytes;
  std::string mime;
};

// A valid cached picture of the call id, if any; invalid files are deleted on the way.
Result<std::optional<LocalResult>> read_cache(const fs::path& root, const std::string& call_id) {
  for (auto mime : kCacheTypes) {
    const auto path = *local_result_cache_path(root, call_id, mime);
    // The read is given one byte more than the limit; the size check below applies the exact one.
    auto bytes = files::read_file_bytes(path, kMaxLocalResultBytes + 1);
    if (!bytes) {
      const auto* io = bytes.error().io_error();
      // A missing file is the normal case and just means that the next type is tried.
      if (io && io->code == ENOENT) continue;
      if (io && io->code == EFBIG) {
        // Beyond the limit: as invalid as any other bad cache file.
        std::error_code ec;
        fs::remove(path, ec);
        continue;
      }
      // Any other read error ends the search. Treating it as an empty cache would generate the
      // picture again although a usable one may be there.
      return fail(
          AppError::other("读取本机 Agent 结果缓存失败: " + format_app_error(bytes.error())));
    }
    // The content must match the type in the file name, so PNG bytes in a .jpg file are deleted
    // and not returned.
    if (bytes->size() <= kMaxLocalResultBytes && sniff_image_mime(*bytes) == mime) {
      return std::optional(LocalResult{std::move(*bytes), std::string(mime)});
    }
    std::error_code ec;
    fs::remove(path, ec);
  }
  return std::optional<LocalResult>();
}

// Best effort: without a folder there is nothing to do, and a failed removal does not change the
// result.
void remove_folder(const std::optional<fs::path>& dir) {
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

// The engine's one picture, read and checked, then cached through a synced sibling renamed
// into place, so a crash never leaves a torn cache file that would still pass the checks.
Result<LocalResult> keep_engine_picture(db::Database& db, const fs::path& root,
                                        const PendingTask& task, const LocalEngineOutput& out) {
  const std::string& id = task.provider;
  if (out.files.size() != 1) {
    remove_folder(out.temp_dir);
    return fail(AppError::other(id + " 必须返回且只能返回一张图片，实际为 " +
                                std::to_string(out.files.size()) + " 张"));
  }
  auto bytes = files::read_file_bytes(out.files.front());
  if (!bytes) {
    return fail(AppError::other("读取 " + id + " 结果失败: " + format_app_error(bytes.error())));
  }
  // The type is taken from the bytes, not from what the engine called its file.
  auto mime = sniff_image_mime(*bytes);
  if (!mime) return fail(AppError::other(id + " 结果不是有效的图片文件"));
  if (bytes->size() > kMaxLocalResultBytes) {
    return fail(AppError::other(id + " 结果超出产物大小上限"));
  }
  auto path = local_result_cache_path(root, task.call_id, *mime);
  if (!path) return fail(AppError::other("本机 Agent 结果格式无效"));
  if (!path->has_parent_path()) return fail(AppError::other("本机 Agent 结果缓存路径无效"));
  if (auto made = files::create_folders(db.file_env(), path->parent_path()); !made) {
    return fail(AppError::other("创建本机 Agent 结果缓存失败: " + format_app_error(made.error())));
  }
  if (auto written = files::atomic_write_file_unique_tmp(db.file_env(), *path, *bytes); !written) {
    return fail(
        AppError::other("写入本机 Agent 结果缓存失败: " + format_app_error(written.error())));
  }
  // The engine's folder goes last, because until the cache write has succeeded it holds the one
  // copy on disk.
  remove_folder(out.temp_dir);
  return LocalResult{std::move(*bytes), std::move(*mime)};
}

awaitable<Result<LocalEngineOutput>> run_engine_limited(const LocalTaskPeers& peers,
                                                        const PendingTask& task,
                                                        std::vector<std::string> references) {
  using namespace asio::experimental::awaitable_operators;
  // The lookup is dereferenced without a test, which holds because read_pending_task has already
  // refused providers that local_engine does not find.
  const bool codex = local_engine(*peers.providers, task.provider)->kind == EngineKind::kCodex;
  const auto limit = codex ? peers.codex_limit : peers.dreamina_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto generation = peers.engine(
      task.provider, local_edit_prompt(*peers.providers, task.provider, task.prompt, task.ratio),
      std::move(references), task.ratio);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The first to finish wins and the other is cancelled. Index 0 is the generation and index 1 the
  // timer. An engine error is a returned value and so also counts as finished, which ends the race
  // without waiting for the limit.
  auto raced = co_await (std::move(generation) || std::move(expiry));
  if (raced.index() == 1) co_return fail(AppError::other(task.provider + " 生成超时"));
  co_return std::move(std::get<0>(raced));
}

// Steps that make the picture; every failure here is reported to the service.
awaitable<Result<LocalResult>> make_picture(db::Database& db, const LocalTaskPeers& peers,
                                            const PendingTask& task,
                                            std::vector<std::string> references) {
  const fs::path& root = peers.library_root;
  // Looked up before the permit and the engine, so a repeat after a failed upload neither waits in
  // the Dreamina queue nor generates again.
  auto cached = co_await run_blocking([&] { return read_cache(root, task.call_id); });
  if (!cached) co_return std::unexpected(std::move(cached).error());
  if (*cached) co_return std::move(**cached);

  // The limit starts once the Dreamina permit is held; the permit goes with this frame.
  AsyncSemaphore::Permit permit;
  const bool dreamina =
      local_engine(*peers.providers, task.provider)->kind == EngineKind::kDreamina;
  // Dreamina runs queue up on one lock if it is given; Codex runs do not wait for it.
  if (dreamina && peers.dreamina_lock) {
    permit = co_await peers.dreamina_lock->acquire();
  }
  auto out = co_await run_engine_limited(peers, task, std::move(references));
  if (!out) co_return std::unexpected(std::move(out).error());
  const LocalEngineOutput& made = *out;
  // `made` refers to a local of this frame, which stays alive while the blocking work runs.
  co_return co_await run_blocking([&] { return keep_engine_picture(db, root, task, made); });
}

}  // namespace

awaitable<Result<CloudAgentRunRecord>> execute_agent_local_task(db::Database& db,
                                                                LocalTaskPeers peers,
                                                                std::string run_id) {
  auto refreshed = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // The returned pointer leads into the record's snapshot and is good until that record is moved
  // or replaced.
  auto pending = [](const CloudAgentRunRecord& run) -> const nlohmann::json* {
    if (run.status != "awaiting_local_task" || !run.snapshot.is_object()) return nullptr;
    return member(run.snapshot, "pendingLocalTask");
  };
  const nlohmann::json* raw = pending(*refreshed);
  // Having nothing to do is a success: the caller gets the refreshed run.
  if (!raw) co_return std::move(*refreshed);
  auto task = read_pending_task(*peers.providers, *raw);
  if (!task) co_return std::unexpected(std::move(task).error());

  // Two calls for one task would both generate (and the user pay twice): the second waits for
  // the first, then looks again and finds the task done or the picture cached.
  AsyncSemaphore::Permit held;
  if (peers.task_locks) {
    // The newline keeps the two parts apart, so run "a" with call "bc" does not share a key with
    // run "ab" and call "c".
    const std::string key = run_id + '\n' + task->call_id;
    // Getting the lock at once means nobody was working on the task, so the state just read is
    // used. After a wait it is out of date and has to be read again.
    held = peers.task_locks->try_acquire(key);
    if (!held) {
      held = co_await peers.task_locks->acquire(key);
      refreshed = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
      if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
      raw = pending(*refreshed);
      if (!raw) co_return std::move(*refreshed);
      task = read_pending_task(*peers.providers, *raw);
      if (!task) co_return std::unexpected(std::move(task).error());
    }
  }
  // The move ends the use of `raw`, which pointed into the old record; `task` has its own copies.
  const CloudAgentRunRecord run = std::move(*refreshed);

  // Time is cut to whole seconds and must be past the expiry: with an expiry at second 100, 100.9
  // still runs and 101 is refused. A cached picture is dropped along with the expired task.
  if (task->expires_at &&
      std::chrono::floor<std::chrono::seconds>(db.clock().now()) > *task->expires_at) {
    remove_local_result_cache(peers.library_root, task->call_id);
    co_return fail(AppError::cloud("本地生图任务已超时"));
  }
  // A failure here returns without a local_task_fail report; those are sent for failures of
  // make_picture.
  auto references = co_await gather_inputs(db, peers, run, task->inputs);
  if (!references) co_return std::unexpected(std::move(references).error());

  auto picture = co_await make_picture(db, peers, *task, std::move(*references));
  if (!picture) {
    // Cut to 500 characters, counted as Unicode scalars, so a multi-byte character is not split.
    const std::string message(text::truncate_scalars(format_app_error(picture.error()), 500));
    nlohmann::json report = {
        {"action", "local_task_fail"},
        {"callId", task->call_id},
        {"errorCode", local_engine_failure_text(*peers.providers, task->provider, picture.error())},
        {"runId", run_id},
        {"safeMessage", message}};
    (void)co_await peers.cloud.call(std::move(report), "回报本地任务失败");
    (void)co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
    // The results of the report and the refresh are ignored, so the caller sees why the picture
    // failed and not a later network error.
    co_return std::unexpected(std::move(picture).error());
  }

  // Hash and size have to be taken before the upload, which moves the bytes away.
  const std::string digest = file_workspace::sha256_hex(picture->bytes);
  nlohmann::json prepare = {{"action", "local_task_prepare"},
                            {"callId", task->call_id},
                            {"mime", picture->mime},
                            {"runId", run_id}};
  auto signed_url = co_await peers.cloud.call(std::move(prepare), "签发本地任务上传地址失败");
  // From here until the completion is accepted, an error leaves the cache file in place. The next
  // call finds it and repeats the upload steps alone.
  if (!signed_url) co_return std::unexpected(std::move(signed_url).error());
  const auto* url = text_member(*signed_url, "uploadUrl");
  if (!url) co_return fail(AppError::cloud("本地任务上传地址缺失"));
  const std::uint64_t size = picture->bytes.size();
  auto put = co_await peers.cloud.upload(url->get<std::string>(), std::move(picture->bytes),
                                         picture->mime, "本机 CLI 生图结果");
  if (!put) co_return std::unexpected(std::move(put).error());
  nlohmann::json complete = {
      {"action", "local_task_complete"}, {"bytes", size},   {"callId", task->call_id},
      {"mime", picture->mime},           {"runId", run_id}, {"sha256", digest}};
  auto done = co_await peers.cloud.call(std::move(complete), "回报本地任务结果失败");
  if (!done) co_return std::unexpected(std::move(done).error());
  // Removed once the cloud has confirmed the completion; earlier removal would force a new
  // generation after a failed call.
  remove_local_result_cache(peers.library_root, task->call_id);
  co_return co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
}

}  // namespace qv::core::agent_runs
