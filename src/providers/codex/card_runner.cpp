/*
 * Launches the Codex CLI for a card request and sees it through in the background.
 * `start_card_codex` validates the request, writes request.json, registers the run and spawns
 * `run_card_codex` on its own strand, then returns without waiting. The run first tests writing
 * with `run_probe`, then `run_main` feeds the CLI and checks the result file. Both race their work
 * against a time limit and the stop signal. Starter, run and waiting commands share the registry
 * under its mutex, plus a cancel state and a done signal per run.
 */
#include "providers/codex/card_runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/local_agents/virid_od/attachments.h"
#include "core/local_agents/virid_od/card_result.h"
#include "platform/async_process.h"
#include "providers/codex/card_pump.h"
#include "providers/codex/codex_events.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::providers::codex {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace vod = core::local_agents::virid_od;

// The stop signal: a flag and a timer that never fires by itself; a send cancels its wait.
// The timer lives on the run's strand, where the flag check and the wait happen in one step.
class CardCancelState {
 public:
  explicit CardCancelState(asio::any_io_executor strand)
      : strand_(strand), timer_(std::make_shared<asio::steady_timer>(strand)) {
    timer_->expires_at(asio::steady_timer::time_point::max());
  }
  void send() {
    {
      std::lock_guard lock(mu_);
      // A second send does nothing, which matters because a sender that was told to stop sends
      // again when it is destroyed.
      if (changed_) return;
      changed_ = true;
    }
    // The cancel is posted because senders call from other threads and a timer must not be used
    // from two threads at once. The handler holds its own reference, so the timer outlives this
    // object if need be. A send before the wait is seen through the flag, and a later one wakes
    // the wait.
    asio::post(strand_, [timer = timer_] { timer->cancel(); });
  }
  bool changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  // Completes once the signal has changed (at once when it has).
  asio::awaitable<void> wait_changed() {
    if (changed()) co_return;
    boost::system::error_code ec;
    auto timer = timer_;
    // Cancelling the timer ends the wait with an error code; it is captured here so that a stop is
    // a normal completion, not an exception.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::mutex mu_;
  bool changed_ = false;
};

CardCancelSender::~CardCancelSender() { state_->send(); }
void CardCancelSender::send() { state_->send(); }

void CardDoneSignal::set() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool CardDoneSignal::wait_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The predicate makes a wait that begins after `set` return at once and ignores spurious
  // wakeups. On timeout the result is the flag's value at that moment.
  return cv_.wait_for(lock, bound, [&] { return done_; });
}

// Gives the free functions below access to the registry's private parts. Whoever uses `runs` must
// hold `mu` for as long as it touches the map.
struct CardRunAccess {
  static std::mutex& mu(CardCodexRuns& r) { return r.mu_; }
  static std::map<std::string, CardCodexRun>& runs(CardCodexRuns& r) { return r.runs_; }
};

bool CardCodexRuns::running(const std::string& request_id) {
  std::lock_guard lock(mu_);
  return runs_.contains(request_id);
}

// Blocks the calling thread. An unknown id returns true at once, since nothing is left to wait
// for.
bool CardCodexRuns::cancel_and_wait(const std::string& request_id,
                                    std::chrono::milliseconds bound) {
  std::shared_ptr<CardDoneSignal> done;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(request_id);
    if (it == runs_.end()) return true;
    it->second.cancel->send();
    // The signal is copied out so that the wait happens without the lock: the ending run needs
    // that lock to remove its entry before it sets the signal. The copy also keeps the signal
    // alive after the entry is gone.
    done = it->second.done;
  }
  return done->wait_for(bound);
}

bool CardCodexRuns::wait(const std::string& request_id, std::chrono::milliseconds bound) {
  std::shared_ptr<CardDoneSignal> done;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(request_id);
    if (it == runs_.end()) return true;
    done = it->second.done;
  }
  return done->wait_for(bound);
}

namespace {

// Trims the text and keeps at most 180 characters, adding "…" only when something was cut: 200
// ASCII letters become the first 180 and the mark. Blank text gives a fixed phrase, so a message
// does not end in nothing.
std::string summary(std::string_view t) {
  auto trimmed = text::trim_white_space(t);
  if (trimmed.empty()) return "未知错误";
  auto head = text::truncate_scalars(trimmed, 180);
  return head.size() < trimmed.size() ? std::string(head) + "…" : std::string(trimmed);
}

std::string exit_text(const platform::ExitStatus& s) {
  if (s.signal != 0) return platform::format_exit_status(s);
  return codex_exit_status_text(static_cast<std::uint32_t>(s.code));
}

// Prefers the plain system error over the formatted application error, because callers put their
// own explanation in front.
std::string system_text(const AppError& e) {
  const IoError* io = e.io_error();
  return io ? io->display() : format_app_error(e);
}

// Everything the background run needs, owned here because `start_card_codex` returns before the
// run ends. The pointers inside `deps` are the exception: the registry, file environment and clock
// must outlive the run.
struct RunPlan {
  platform::ProcessOptions probe;
  platform::ProcessOptions main;
  fs::path card;
  vod::AgentDsDelivery record;
  fs::path session_file;
  std::string request_id;
  // The plan holds the state and not a sender. A sender kept here would stay alive with the run,
  // and dropping the registry entry would no longer stop it.
  std::shared_ptr<CardCancelState> cancel;
  std::shared_ptr<CardDoneSignal> done;
  CardRunnerDeps deps;
};

// A probe script in sh: writes the probe file, reads "QUORVELLE_WRITE_OK" back, always removes it.
std::string probe_script(const std::string& name) {
  // `name` is placed inside double quotes unescaped, so it must contain no shell metacharacters;
  // the caller passes a fixed prefix and a UUID.
  return "set -e; probe=\"$PWD/" + name +
         "\"; trap 'rm -f \"$probe\"' EXIT; printf %s QUORVELLE_WRITE_OK > \"$probe\"; "
         "if [ \"$(cat \"$probe\")\" != QUORVELLE_WRITE_OK ]; then "
         "echo 'write verification failed' >&2; exit 1; fi; echo QUORVELLE_WRITE_OK";
}

bool probe_confirmed(std::string_view out) {
  std::size_t start = 0;
  // Looks for the marker as a whole line, so other output around it is tolerated. For
  // "note\nQUORVELLE_WRITE_OK\r\n" the first pass sees "note", and the second drops the "\r" and
  // matches. Empty output gives one empty line and then false.
  while (start <= out.size()) {
    auto end = out.find('\n', start);
    std::string_view line =
        out.substr(start, end == std::string_view::npos ? out.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_white_space(line) == "QUORVELLE_WRITE_OK") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) { co_await platform::async_sleep(d); }

// Runs the script through the CLI's own sandbox with the global options of the main run, so a
// folder the sandbox cannot write to is found before a model is called.
asio::awaitable<Result<void>> run_probe(RunPlan& plan) {
  auto probe = plan.probe;
  probe.args.insert(
      probe.args.end(),
      {"sandbox", "--", "sh", "-c", probe_script(".quorvelle-write-probe-" + ids::new_uuid_v4())});
  probe.stdin_mode = platform::Stdio::Null;
  probe.stdout_mode = platform::Stdio::Pipe;
  probe.stderr_mode = platform::Stdio::Pipe;
  probe.cwd = plan.card;
  auto child = platform::ChildProcess::spawn(probe);
  if (!child) {
    co_return fail(
        AppError::other("Codex CLI 写入检查无法启动，尚未调用模型：" + system_text(child.error())));
  }
  // Both pipes are drained while waiting, because a child blocked on a full pipe would not exit.
  // The index tells who won: 0 the probe ended, 1 the limit, 2 the stop signal.
  auto raced = co_await ((read_pipe_tail(child->stdout_fd()) &&
                          read_pipe_tail(child->stderr_fd()) && platform::async_wait(*child)) ||
                         sleep_for(plan.deps.timings.probe_limit) || plan.cancel->wait_changed());
  // Kills the process group and then waits, so that the child is reaped before the coroutine
  // leaves.
  auto end_probe = [&]() -> asio::awaitable<void> {
    child->kill_group();
    (void)co_await platform::async_wait(*child);
  };
  if (raced.index() == 1) {
    co_await end_probe();
    co_return fail(AppError::other("Codex CLI 工作目录写入检查超时，尚未调用模型"));
  }
  if (raced.index() == 2) {
    co_await end_probe();
    co_return fail(AppError::other("Codex CLI 已停止"));
  }
  auto& [out, err, status] = std::get<0>(raced);
  for (const AppError* e : {out ? nullptr : &out.error(), err ? nullptr : &err.error(),
                            status ? nullptr : &status.error()}) {
    if (e) {
      co_await end_probe();
      co_return fail(AppError::other("Codex CLI 写入检查异常，尚未调用模型：" + system_text(*e)));
    }
  }
  // Exit code 0 alone does not count; the marker must have come back too. Without it, the detail
  // is the error output, or the exit status if that is blank.
  if (status->success() && probe_confirmed(*out)) co_return Result<void>{};
  std::string detail =
      text::is_blank(*err) ? "未返回写入成功确认（" + exit_text(*status) + "）" : summary(*err);
  co_return fail(AppError::other(
      "Codex CLI 工作目录写入检查失败，尚未调用模型；请检查任务目录权限及设置中的 CLI 安装：" +
      detail));
}

asio::awaitable<Result<void>> run_main(RunPlan& plan) {
  // Catches a stop that arrived after the probe had finished, before the CLI is started for
  // nothing.
  if (plan.cancel->changed()) co_return fail(AppError::other("Codex CLI 已停止"));
  auto child = platform::ChildProcess::spawn(plan.main);
  if (!child) {
    co_return fail(AppError::other("启动 Codex CLI 失败：" + system_text(child.error()) +
                                   "；请检查设置中的安装与登录"));
  }
  CardPumpState state;
  state.card_folder = plan.card;
  state.session_file = plan.session_file;
  state.env = plan.deps.env;
  const Clock* clock = plan.deps.clock;
  state.now_ms = [clock]() -> std::uint64_t {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  (clock ? clock->now() : std::chrono::system_clock::now()).time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number: -5 would become 18446744073709551611.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  };
  // The pump finishes with index 0 when input, both outputs and the exit are done. If the limit
  // (1) or the stop (2) wins, the pump is cancelled while the CLI may still be running.
  auto raced =
      co_await (pump_card_codex_events(*child, card_codex_prompt(plan.record), std::move(state)) ||
                sleep_for(plan.deps.timings.run_limit) || plan.cancel->wait_changed());
  std::optional<AppError> failure;
  if (raced.index() == 1) {
    failure = AppError::other("Codex CLI 执行超时（30 分钟）");
  } else if (raced.index() == 2) {
    failure = AppError::other("Codex CLI 已停止");
  } else if (auto& pumped = std::get<0>(raced); !pumped) {
    failure = pumped.error();
  } else {
    bool exit_ok = pumped->status.success();
    // The failure detail drawn from the tracked events has first say. If there is none, success
    // still needs both a zero exit and a completed turn.
    if (auto detail = codex_failure_detail(pumped->tracker, exit_ok, pumped->turn_completed,
                                           pumped->stderr_tail)) {
      failure = AppError::other("Codex CLI 执行失败：" + *detail);
    } else if (!(exit_ok && pumped->turn_completed)) {
      failure = AppError::other("Codex CLI 未完成（" + exit_text(pumped->status) + "）：" +
                                summary(pumped->stderr_tail));
    }
    if (!failure) {
      // A clean exit is not yet success: the agent must have left a result file for this request
      // with the integer `schemaVersion` 1. A string "1" or a 1.0 is refused. These returns skip
      // the kill below because the child has already exited.
      auto result = vod::read_card_result(plan.card, plan.request_id);
      if (!result) co_return fail(result.error());
      if (!*result) {
        co_return fail(AppError::other("Codex CLI 未写回结果文件" +
                                       (pumped->last_agent_message
                                            ? "；Agent 说明：" + *pumped->last_agent_message
                                            : std::string("；Agent 未提供失败说明"))));
      }
      const auto& v = **result;
      auto version = v.find("schemaVersion");
      if (!(version != v.end() && version->is_number_integer() &&
            version->get<std::int64_t>() == 1)) {
        co_return fail(AppError::other("Codex CLI 返回协议版本无效"));
      }
      co_return Result<void>{};
    }
  }
  // Timeout and stop come here with the CLI possibly alive, so it is ended and reaped before the
  // failure is reported.
  child->kill_group();
  (void)co_await platform::async_wait(*child);
  co_return fail(*failure);
}

// The closing order matters: completion.json first, then the registry entry, then the done signal.
// Someone woken by the signal thus finds the run gone from the registry.
asio::awaitable<void> run_card_codex(std::shared_ptr<RunPlan> plan) {
  auto outcome = co_await run_probe(*plan);
  if (outcome) outcome = co_await run_main(*plan);
  nlohmann::ordered_json completion = nlohmann::ordered_json::object();
  if (outcome) {
    completion["done"] = true;
  } else {
    completion["error"] =
        std::string(text::truncate_scalars(format_app_error(outcome.error()), 1800));
  }
  // A failed write is only logged. The entry must still go, or the card's session would stay
  // marked as busy.
  if (auto w =
          vod::write_card_delivery(*plan->deps.env, plan->card / "completion.json", completion);
      !w) {
    log::logger("local_agents::card_runner")
        ->warn("保存 Codex CLI 完成状态失败: {}", format_app_error(w.error()));
  }
  {
    std::lock_guard lock(CardRunAccess::mu(*plan->deps.runs));
    auto& runs = CardRunAccess::runs(*plan->deps.runs);
    // Only this run's own entry: a replaced one belongs to a newer start.
    if (auto it = runs.find(plan->request_id); it != runs.end() && it->second.done == plan->done) {
      runs.erase(it);
    }
  }
  plan->done->set();
}

// Reads the JSON string that the event pump stored for a thread. No file means a new session; a
// record that is unreadable, not a string or not a UUID is an error, so what is passed to "resume"
// is a well-formed id.
Result<std::optional<std::string>> read_session_record(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::optional<std::string>{};
  auto bytes = files::read_text_file_utf8(file);
  if (!bytes) return fail(bytes.error());
  auto value = json::parse_json(*bytes);
  if (!value) return fail(app_error_from_json(value.error()));
  if (!value->is_string()) {
    return fail(app_error_from_json("invalid type: expected a string"));
  }
  auto id = value->get<std::string>();
  if (!ids::parse_uuid(id)) return fail(AppError::other("Codex 卡片会话记录无效"));
  return std::optional<std::string>{id};
}

}  // namespace

bool card_request_exists(const fs::path& card_folder) {
  struct stat st {};
  // Any failure of `stat` counts as absent, not just a missing file; the exclusive write in
  // `start_card_codex` then has the last word.
  return ::stat((card_folder / "request.json").c_str(), &st) == 0;
}

platform::ProcessOptions card_codex_global_args(const CardRunnerDeps& deps, const fs::path& exe,
                                                const fs::path& folder) {
  auto command = deps.cli_command(exe.string());
  command.cwd = folder;
  // These come after the launcher's own arguments and before any subcommand, which the callers
  // append. Approvals are set to "never" because nobody is there to answer a question in a
  // background run.
  command.args.insert(command.args.end(), {"-a", "never", "-c", "sandbox_mode=\"workspace-write\"",
                                           "-C", folder.string()});
  return command;
}

// Numbers images from 1 in the order of the `--image` arguments. With images a.png and b.png, the
// text is followed by "图片 1：a.png", "图片 2：b.png" and the closing rule, one per line; without
// images a blank line stands before the rule.
std::string card_codex_prompt(const vod::AgentDsDelivery& record) {
  std::string out = record.text + "\n";
  for (std::size_t i = 0; i < record.images.size(); ++i) {
    if (i > 0) out += "\n";
    out += "图片 " + std::to_string(i + 1) + "：" + record.images[i].path;
  }
  out += "\n本次仅处理本卡要求；不要读取或修改素材库、源代码或其他任务目录。";
  return out;
}

Result<vod::AgentDsDeliveryResult> start_card_codex(const CardRunnerDeps& deps,
                                                    const fs::path& card_folder,
                                                    const std::string& request_id,
                                                    vod::AgentDsDelivery record, bool isolated) {
  vod::AgentDsDeliveryResult reply{(card_folder / "request.json").string(), std::nullopt,
                                   "Codex CLI", true, std::nullopt};
  auto exe = deps.find_codex();
  if (!exe) return fail(AppError::other("未找到 Codex CLI，请在设置中安装并登录"));
  if (!record.target_session_id) return fail(AppError::other("Codex CLI 缺少卡片身份"));
  if (auto checked = vod::image_attachment_parts(record.images); !checked) {
    return fail(checked.error());
  }
  std::lock_guard lock(CardRunAccess::mu(*deps.runs));
  auto& runs = CardRunAccess::runs(*deps.runs);
  // Repeating a start gives the same reply and no second run, even after the first has ended. This
  // comes before the session check, so a repeat during the run is not refused as busy.
  if (card_request_exists(card_folder)) return reply;
  // The registry is keyed by request id, so finding another request that uses the same session
  // takes a scan.
  for (const auto& [id, run] : runs) {
    if (run.session_id == *record.target_session_id) {
      return fail(AppError::other("此卡片的 Codex CLI 尚未结束，请等待或停止原任务"));
    }
  }
  std::error_code ec;
  fs::create_directories(card_folder, ec);
  if (ec) return fail(AppError::io(ec));
  // `canonical` needs an existing path, hence the folder is created first.
  fs::path card = fs::canonical(card_folder, ec);
  if (ec) return fail(AppError::io(ec));
  // An isolated card keeps its session to itself. Otherwise cards in the same parent share it by
  // id: /w/c1 with id S uses /w/sessions/S.json, so a later card with S resumes that conversation.
  fs::path session_file =
      isolated ? card / "session.json"
               : card.parent_path() / "sessions" / (*record.target_session_id + ".json");
  auto resume = read_session_record(session_file);
  if (!resume) return fail(resume.error());

  auto main = card_codex_global_args(deps, *exe, card);
  main.args.insert(main.args.end(), {"exec", "--skip-git-repo-check", "--json"});
  if (*resume) main.args.insert(main.args.end(), {"resume", **resume});
  for (const auto& image : record.images)
    main.args.insert(main.args.end(), {"--image", image.path});
  // "--" ends the options, and "-" as the prompt makes the CLI read it from standard input, where
  // the pump writes it.
  main.args.insert(main.args.end(), {"--", "-"});
  main.stdin_mode = platform::Stdio::Pipe;
  main.stdout_mode = platform::Stdio::Pipe;
  main.stderr_mode = platform::Stdio::Pipe;

  // Written straight into a new file: its presence marks the request as started.
  auto text = json::write_compact(vod::agent_ds_delivery_json(record));
  if (!text) return fail(app_error_from_json(text.error()));
  // Steps that can refuse the start come before this or are this write itself; a failure after it
  // would leave a request marked as started without a run.
  auto created = files::write_file_exclusive(*deps.env, card / "request.json", *text);
  if (!created) return fail(created.error());

  auto strand = asio::make_strand(deps.executor);
  auto plan = std::make_shared<RunPlan>();
  plan->probe = card_codex_global_args(deps, *exe, card);
  plan->main = std::move(main);
  plan->card = card;
  plan->session_file = session_file;
  plan->request_id = request_id;
  plan->cancel = std::make_shared<CardCancelState>(strand);
  plan->done = std::make_shared<CardDoneSignal>();
  plan->deps = deps;
  // Moved last, since the arguments and the JSON text above still read `record`; from here on use
  // `plan->record`.
  plan->record = std::move(record);
  // Replacing an entry drops its sender, which stops that run.
  runs[request_id] = CardCodexRun{*plan->record.target_session_id,
                                  std::make_shared<CardCancelSender>(plan->cancel), plan->done};
  // The entry is already in the map and the lock still held, so even a run that ends quickly
  // cannot try to remove its entry before it exists.
  asio::co_spawn(strand, run_card_codex(plan), asio::detached);
  return reply;
}

}  // namespace qv::providers::codex
