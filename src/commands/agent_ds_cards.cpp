// Virid OD card runs: the start (Codex CLI in a card folder, or the local agent-session service)
// and what the page polls or asks of a run (result, progress, stop).
#include "commands/agent_ds_cards.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/register.h"
#include "core/local_agents/virid_od/card_images.h"
#include "core/local_agents/virid_od/card_replies.h"
#include "core/local_agents/virid_od/card_start.h"
#include "core/local_agents/virid_od/chat.h"
#include "core/local_agents/virid_od/folders.h"
#include "core/local_agents/virid_od/generation_requests.h"
#include "core/local_agents/virid_od/planning_feedback.h"
#include "core/visual_profile/capsule.h"
#include "lib/command_rows.h"
#include "lib/development_build.h"
#include "platform/app_paths.h"
#include "providers/agent_session/agent_session_client.h"
#include "providers/codex/card_runner.h"
#include "providers/codex/codex_runner.h"
#include "providers/codex/profile.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/time.h"

namespace qv::commands {

using lib::CallContext;
namespace vod = core::local_agents::virid_od;
namespace fs = std::filesystem;

namespace {

// Shared by the calls that need nothing but the run's id: result, progress, cancel, image ingest
// and generation request.
struct RequestIdArgs {
  std::string request_id;
  static constexpr auto json_record = json::record(
      {.name = "AgentDsRequestIdArgs"}, json::field("requestId", &RequestIdArgs::request_id));
};

// The session scope and visual profile stay raw JSON here, so that read_start_records can parse
// them itself and name the offending argument in its error. The other fields are typed and are
// passed on unchanged by card_start_args.
struct WorkflowStartArgs {
  std::string request_id;
  std::string instruction;
  std::string source;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> images;
  std::optional<nlohmann::json> session_scope;
  std::optional<std::string> image_provider;
  std::optional<std::string> transport;
  std::optional<bool> isolated_session;
  std::optional<bool> session_generation;
  std::optional<nlohmann::json> visual_profile;
  static constexpr auto json_record =
      json::record({.name = "AgentDsWorkflowStartArgs"},
                   json::field("requestId", &WorkflowStartArgs::request_id),
                   json::field("instruction", &WorkflowStartArgs::instruction),
                   json::field("source", &WorkflowStartArgs::source),
                   json::field("purpose", &WorkflowStartArgs::purpose),
                   json::field("images", &WorkflowStartArgs::images),
                   json::field("sessionScope", &WorkflowStartArgs::session_scope),
                   json::field("imageProvider", &WorkflowStartArgs::image_provider),
                   json::field("transport", &WorkflowStartArgs::transport),
                   json::field("isolatedSession", &WorkflowStartArgs::isolated_session),
                   json::field("sessionGeneration", &WorkflowStartArgs::session_generation),
                   json::field("visualProfile", &WorkflowStartArgs::visual_profile));
};

// Turns a missing folder into an ordinary command error, so callers can leave through QV_TRY or
// QV_CO_TRY before they look up a card.
Result<fs::path> app_data() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(AppError::other("Quorvelle app data directory unavailable"));
  return *dir;
}

// The result borrows: runs is a raw pointer taken from c, so the AgentDsCommands passed in must
// outlive every use of the returned deps. deliver_card meets this by holding c by value in its
// coroutine frame.
providers::codex::CardRunnerDeps runner_deps(const AgentDsCommands& c, CallContext& ctx) {
  providers::codex::CardRunnerDeps d;
  d.runs = c.runs.get();
  d.executor = ctx.runtime().executor();
  d.find_codex = [] { return providers::codex::find_codex_binary(); };
  d.cli_command = [](std::string_view exe) { return providers::codex::cli_command(exe); };
  d.env = &files::real_file_env();
  d.clock = &real_clock();
  return d;
}

// The start's two records, checked as the card start reads them.
Result<void> read_start_records(const CallContext& ctx, const WorkflowStartArgs& a,
                                vod::CardStartArgs& args) {
  // A JSON null counts the same as a missing argument and leaves args.session_scope unset. Any
  // other value must parse, or the whole start fails as an invalid argument.
  if (a.session_scope && !a.session_scope->is_null()) {
    auto scope = vod::read_session_scope(*a.session_scope);
    if (!scope) {
      return fail(
          ctx.invalid_args("sessionScope", "invalid value: expected struct WorkflowSessionScope"));
    }
    args.session_scope = std::move(*scope);
  }
  // Same rule as the scope: null or missing leaves the field unset, and an unreadable value is an
  // error rather than a start without a profile.
  if (a.visual_profile && !a.visual_profile->is_null()) {
    auto profile = vod::read_visual_profile_arg(*a.visual_profile);
    if (!profile) {
      return fail(ctx.invalid_args("visualProfile",
                                   "invalid value: expected struct WorkflowVisualProfile"));
    }
    args.visual_profile = std::move(*profile);
  }
  return {};
}

// Takes the page's arguments by value so their strings and image list can be moved instead of
// copied. The two records are read first, so a bad one ends the start before any field has been
// moved.
Result<vod::CardStartArgs> card_start_args(const CallContext& ctx, WorkflowStartArgs a) {
  vod::CardStartArgs args;
  QV_TRY(read_start_records(ctx, a, args));
  args.request_id = std::move(a.request_id);
  args.instruction = std::move(a.instruction);
  args.source = std::move(a.source);
  args.purpose = std::move(a.purpose);
  args.images = std::move(a.images);
  args.image_provider = std::move(a.image_provider);
  args.transport = std::move(a.transport);
  args.isolated_session = a.isolated_session;
  args.session_generation = a.session_generation;
  return args;
}

// Gathers what prepare_card_start needs from outside as plain values and callbacks. The folder is
// taken by value, so the caller's own path stays usable for the delivery that follows.
vod::CardStartDeps card_start_deps(const AgentDsCommands& c, fs::path app_data_dir) {
  vod::CardStartDeps deps;
  deps.app_data = std::move(app_data_dir);
  deps.env = &files::real_file_env();
  // The callback captures its own copy of this handle instead of a reference to c, so it does not
  // depend on how long c lives.
  auto db = c.db;
  deps.load_capsule = [db](const std::string& id) {
    return core::visual_profile::load_confirmed_visual_profile_capsule(*db, id);
  };
  deps.dev_gate = [] { return lib::agent_ds_dev_gate(); };
  deps.own_executable = [] { return vod::read_own_executable(); };
  deps.now_text = [] { return timeutil::format_rfc3339_local(std::chrono::system_clock::now()); };
  deps.providers = c.providers;
  return deps;
}

// A prepared card goes to its Codex run or to the local agent session.
lib::Task<nlohmann::ordered_json> deliver_card(AgentDsCommands c, CallContext ctx,
                                               vod::PreparedCardStart p, std::string request_id,
                                               fs::path app_data_dir) {
  // The Codex start blocks, so it runs through ctx.blocking. Its lambda may capture by reference
  // because the coroutine frame, with rd and p in it, stays alive while the co_await is suspended.
  // The record is moved out of p here, which is fine only because this branch returns without
  // reading it again.
  if (p.transport == vod::CardTransport::kCodex) {
    auto rd = runner_deps(c, ctx);
    auto started = co_await ctx.blocking([&] {
      return providers::codex::start_card_codex(rd, p.card_folder, request_id, std::move(p.record),
                                                p.isolated);
    });
    co_return vod::agent_ds_delivery_result_json(QV_CO_TRY(std::move(started)));
  }
  auto settings =
      providers::agent_session::agent_session_settings_from_env(vod::agent_data_dir(app_data_dir));
  // The outcome is not unwrapped with QV_CO_TRY: a failed delivery is no command error here. The
  // delivered flag and the notice go on to finish_local_card_start, which builds the reply in both
  // cases.
  auto outcome = co_await providers::agent_session::deliver_to_agent_session(
      settings, p.workspace_text, p.record, p.attach_images);
  auto reply = co_await ctx.blocking([&] {
    return vod::finish_local_card_start(files::real_file_env(), p, outcome.delivered,
                                        outcome.session_id, outcome.session_title, outcome.notice);
  });
  co_return vod::agent_ds_delivery_result_json(reply);
}

// Runs in three stages: check the arguments, prepare the card through ctx.blocking, then deliver
// it. The context is taken by value, as in the other coroutines here, because a reference could
// outlive its target once the coroutine suspends; the handlers that return a plain Result can take
// a reference.
lib::Task<nlohmann::ordered_json> agent_ds_workflow_start(AgentDsCommands c, CallContext ctx,
                                                          WorkflowStartArgs a) {
  auto args = QV_CO_TRY(card_start_args(ctx, std::move(a)));
  auto dir = QV_CO_TRY(app_data());
  auto deps = card_start_deps(c, dir);
  auto prepared = co_await ctx.blocking([&] { return vod::prepare_card_start(deps, args); });
  auto step = QV_CO_TRY(std::move(prepared));
  // Preparation can settle the call by itself with a finished reply, and then nothing is
  // delivered. Past this check the step must hold a PreparedCardStart, which the std::get below
  // relies on.
  if (auto* reply = std::get_if<vod::AgentDsDeliveryResult>(&step)) {
    co_return vod::agent_ds_delivery_result_json(*reply);
  }
  // c, ctx, dir and the prepared card are moved into the new coroutine's own parameters, so
  // nothing after this may use them. The request id is copied from args.
  auto delivery =
      deliver_card(std::move(c), std::move(ctx), std::move(std::get<vod::PreparedCardStart>(step)),
                   args.request_id, std::move(dir));
  co_return co_await std::move(delivery);
}

// The run table is handed over as a callback holding its own copy of the handle, so
// card_result_reply can ask whether this id is still running at the moment it needs to know.
Result<nlohmann::ordered_json> agent_ds_workflow_result(AgentDsCommands c, CallContext&,
                                                        RequestIdArgs a) {
  auto dir = QV_TRY(app_data());
  auto runs = c.runs;
  return vod::card_result_reply(dir, a.request_id,
                                [runs](const std::string& id) { return runs->running(id); });
}

// Unlike the result call, this passes on only the app data folder and the request id, without the
// run table.
Result<nlohmann::ordered_json> agent_ds_workflow_progress(AgentDsCommands, CallContext&,
                                                          RequestIdArgs a) {
  auto dir = QV_TRY(app_data());
  return vod::card_progress_reply(dir, a.request_id);
}

lib::Task<std::nullptr_t> agent_ds_workflow_cancel(AgentDsCommands c, CallContext ctx,
                                                   RequestIdArgs a) {
  auto dir = QV_CO_TRY(app_data());
  // The folder is not used. The call is made for its error, which ends the cancel before any
  // waiting starts.
  QV_CO_TRY(vod::codex_card_dir(dir, a.request_id));
  auto runs = c.runs;
  // The stop returns once the run has written completion.json; it has no time limit of its own,
  // as the run's own limits bound it.
  co_await ctx.blocking([&] {
    // The wait takes a duration, so a very long one stands in for no limit: 24 * 365 = 8760 hours,
    // one year. Going through ctx.blocking leaves the coroutine suspended for that time.
    runs->cancel_and_wait(a.request_id, std::chrono::hours(24 * 365));
    return true;
  });
  co_return nullptr;
}

lib::Task<std::vector<core::assets::Asset>> agent_ds_workflow_ingest_images(AgentDsCommands c,
                                                                            CallContext ctx,
                                                                            RequestIdArgs a) {
  // The ingest gets references and a raw workspace pointer out of c. They stay valid across the
  // suspension because c is a by-value parameter kept in this coroutine's frame.
  auto dir = QV_CO_TRY(app_data());
  auto assets = co_await ctx.blocking([&] {
    return vod::ingest_card_images(dir, a.request_id, *c.paths, c.workspace.get(), *c.db);
  });
  co_return QV_CO_TRY(std::move(assets));
}

// Both payloads arrive as raw JSON. The handler parses the generation itself, while the response
// goes unparsed to answer_generation_request.
struct GenerationResponseArgs {
  std::string request_id;
  nlohmann::json generation;
  nlohmann::json response;
  static constexpr auto json_record =
      json::record({.name = "AgentDsGenerationResponseArgs"},
                   json::field("requestId", &GenerationResponseArgs::request_id),
                   json::field("generation", &GenerationResponseArgs::generation),
                   json::field("response", &GenerationResponseArgs::response));
};

struct GenerationJobArgs {
  std::string job_id;
  std::string turn_key;
  static constexpr auto json_record = json::record(
      {.name = "AgentDsGenerationJobArgs"}, json::field("jobId", &GenerationJobArgs::job_id),
      json::field("turnKey", &GenerationJobArgs::turn_key));
};

// Answers null when there is nothing to ask, so the page can poll it; errors are kept for a
// missing folder or a request that fails validation.
Result<nlohmann::ordered_json> agent_ds_workflow_generation_request(AgentDsCommands c, CallContext&,
                                                                    RequestIdArgs a) {
  auto dir = QV_TRY(app_data());
  auto card = QV_TRY(vod::find_card_folder(dir, a.request_id));
  // A Codex run that is over asks for nothing any more.
  if (providers::codex::card_request_exists(card) && !c.runs->running(a.request_id)) {
    return nlohmann::ordered_json(nullptr);
  }
  // Two separate outcomes: a failed validation returns its error through QV_TRY, while an empty
  // optional means no request is pending and becomes null.
  auto pending = QV_TRY(vod::validate_generation_request(card, a.request_id));
  if (!pending) return nlohmann::ordered_json(nullptr);
  return vod::generation_request_json(*pending);
}

Result<std::nullptr_t> agent_ds_workflow_generation_response(AgentDsCommands, CallContext& ctx,
                                                             GenerationResponseArgs a) {
  // Parsed before any folder is looked up. The parser's own error text is put into the
  // invalid-argument error, so the caller sees why the value was refused.
  auto generation = vod::read_generation_request(a.generation);
  if (!generation) {
    return fail(ctx.invalid_args("generation", format_app_error(generation.error())));
  }
  auto dir = QV_TRY(app_data());
  auto card = QV_TRY(vod::find_card_folder(dir, a.request_id));
  QV_TRY(vod::answer_generation_request(files::real_file_env(), card, a.request_id, *generation,
                                        a.response));
  return nullptr;
}

// Answered from the database alone, with no card folder involved. The lookup takes both the job id
// and the turn key, and null means it gave no report.
Result<nlohmann::ordered_json> agent_ds_workflow_generation_job(AgentDsCommands c, CallContext&,
                                                                GenerationJobArgs a) {
  auto report = QV_TRY(vod::generation_job_report(*c.db, a.job_id, a.turn_key));
  if (!report) return nlohmann::ordered_json(nullptr);
  return std::move(*report);
}

struct ChatArgs {
  std::string text;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> image_names;
  std::optional<std::string> visual_profile_id;
  static constexpr auto json_record = json::record(
      {.name = "AgentDsChatArgs"}, json::field("text", &ChatArgs::text),
      json::field("images", &ChatArgs::images), json::field("imageNames", &ChatArgs::image_names),
      json::field("visualProfileId", &ChatArgs::visual_profile_id));
};

// Like card_start_deps, but with a queue name source and without the executable and provider
// entries. The folder is taken by const reference because agent_ds_chat still needs it for the
// session settings and workspace.
vod::ChatDeps chat_deps(const AgentDsCommands& c, const fs::path& app_data_dir) {
  vod::ChatDeps deps;
  deps.app_data = app_data_dir;
  deps.env = &files::real_file_env();
  auto db = c.db;
  deps.load_capsule = [db](const std::string& id) {
    return core::visual_profile::load_confirmed_visual_profile_capsule(*db, id);
  };
  deps.dev_gate = [] { return lib::agent_ds_dev_gate(); };
  deps.now_text = [] { return timeutil::format_rfc3339_local(std::chrono::system_clock::now()); };
  deps.queue_name = [] { return vod::new_chat_queue_name(); };
  return deps;
}

// The message is queued before it is delivered, so a failure to queue ends the call before the
// agent session is contacted. Chat has no Codex branch: it goes to the local agent session
// whatever transport the cards use.
lib::Task<nlohmann::ordered_json> agent_ds_chat(AgentDsCommands c, CallContext ctx, ChatArgs a) {
  auto dir = QV_CO_TRY(app_data());
  auto deps = chat_deps(c, dir);
  // Filled by position, so the order must match the members of vod::ChatArgs: text, images, image
  // names, profile id.
  vod::ChatArgs args{a.text, a.images, a.image_names, a.visual_profile_id};
  auto queued = co_await ctx.blocking([&] { return vod::queue_chat_message(deps, args); });
  auto q = QV_CO_TRY(std::move(queued));
  auto settings =
      providers::agent_session::agent_session_settings_from_env(vod::agent_data_dir(dir));
  auto workspace = vod::agent_session_cwd_text(vod::agent_ds_workspace_dir(dir));
  // The final false sits where deliver_card passes p.attach_images, so this delivery is told not
  // to attach images.
  auto outcome = co_await providers::agent_session::deliver_to_agent_session(settings, workspace,
                                                                             q.record, false);
  // Reached whether or not the delivery worked; finish_chat_delivery receives the flag and the
  // notice and shapes the reply from them.
  auto reply = co_await ctx.blocking([&] {
    return vod::finish_chat_delivery(files::real_file_env(), q, outcome.delivered,
                                     outcome.session_id, outcome.session_title, outcome.notice);
  });
  co_return vod::agent_ds_delivery_result_json(reply);
}

struct FeedbackArgs {
  std::string request_id;
  std::uint32_t revision = 0;
  std::string text;
  std::optional<std::string> error;
  static constexpr auto json_record = json::record(
      {.name = "AgentDsFeedbackArgs"}, json::field("requestId", &FeedbackArgs::request_id),
      json::field("revision", &FeedbackArgs::revision), json::field("text", &FeedbackArgs::text),
      json::field("error", &FeedbackArgs::error));
};

// The development gate comes first, so a refused call returns its error before the app data folder
// is even looked up. The start and chat calls instead hand the same gate to their core code as a
// callback.
Result<std::string> agent_ds_workflow_feedback(AgentDsCommands, CallContext&, FeedbackArgs a) {
  QV_TRY(lib::agent_ds_dev_gate());
  auto dir = QV_TRY(app_data());
  return vod::give_planning_feedback(files::real_file_env(), dir, a.request_id, a.revision, a.text,
                                     a.error);
}

}  // namespace

// The strings are the names callers use, so renaming one breaks its callers even though the code
// still compiles. The first row that fails to register ends the function with its error, and the
// rows after it are not added.
Result<void> register_agent_ds_card_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<AgentDsCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("agent_ds_chat", agent_ds_chat));
  QV_TRY(rows.add("agent_ds_workflow_feedback", agent_ds_workflow_feedback));
  QV_TRY(rows.add("agent_ds_workflow_start", agent_ds_workflow_start));
  QV_TRY(rows.add("agent_ds_workflow_result", agent_ds_workflow_result));
  QV_TRY(rows.add("agent_ds_workflow_progress", agent_ds_workflow_progress));
  QV_TRY(rows.add("agent_ds_workflow_cancel", agent_ds_workflow_cancel));
  QV_TRY(rows.add("agent_ds_workflow_ingest_images", agent_ds_workflow_ingest_images));
  QV_TRY(rows.add("agent_ds_workflow_generation_request", agent_ds_workflow_generation_request));
  QV_TRY(rows.add("agent_ds_workflow_generation_response", agent_ds_workflow_generation_response));
  QV_TRY(rows.add("agent_ds_workflow_generation_job", agent_ds_workflow_generation_job));
  return {};
}

}  // namespace qv::commands
