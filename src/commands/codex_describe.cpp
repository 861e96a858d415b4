// Describing library pictures with image understanding: a caption stored as an analysis, a
// prompt stored in the prompt library, and the cancel of a running describe.
#include "commands/codex_describe.h"

#include <boost/asio/this_coro.hpp>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/asset.h"
#include "core/events.h"
#include "core/file_workspace/external_files.h"
#include "core/records/analyses.h"
#include "core/records/asset_lookups.h"
#include "core/records/caption.h"
#include "lib/autoname_hook.h"
#include "lib/command_rows.h"
#include "net/cloud_access.h"
#include "support/clock.h"
#include "support/ids.h"
#include "support/unicode.h"
#include "understanding/describe.h"
#include "understanding/understand.h"

namespace qv::commands {
namespace {

namespace asio = boost::asio;
namespace un = understanding;

// Stands in when the caller's instruction is absent or blank.
constexpr char kDefaultInstruction[] = "请描述这张图片";
// Fixed text for the prompt command, whose arguments have no instruction field.
constexpr char kPromptInstruction[] =
    "为这张图片生成一段适合 AI 绘画的提示词（描述主体、风格、构图、光影）";

using CancelSignal = un::DescribeCancel;

// Removes the job key when the describe ends, whatever the path.
struct JobKeyHold {
  // Shared ownership keeps the job registry alive until the destructor has run.
  std::shared_ptr<DescribeJobs> jobs;
  std::string key;
  ~JobKeyHold() { jobs->end(key); }
};

// Apart from the asset id, fields may be left out: no instruction means the default one, and no
// job id means the shared "legacy" key.
struct DescribeArgs {
  std::string asset_id;
  std::optional<std::string> instruction;
  std::optional<std::string> provider;
  std::optional<std::string> job_id;
  static constexpr auto json_record =
      json::record({.name = "DescribeArgs"}, json::field("assetId", &DescribeArgs::asset_id),
                   json::field("instruction", &DescribeArgs::instruction),
                   json::field("provider", &DescribeArgs::provider),
                   json::field("jobId", &DescribeArgs::job_id));
};

// The job id must be the one the describe was started with; leaving it out aims at the describe
// that was also started without one.
struct CancelDescribeArgs {
  std::optional<std::string> job_id;
  static constexpr auto json_record = json::record(
      {.name = "CancelDescribeArgs"}, json::field("jobId", &CancelDescribeArgs::job_id));
};

struct PromptArgs {
  std::string asset_id;
  std::string role;
  static constexpr auto json_record =
      json::record({.name = "PromptArgs"}, json::field("assetId", &PromptArgs::asset_id),
                   json::field("role", &PromptArgs::role));
};

// Calls without a job id share one key, so two of them cannot run side by side, while ids "a" and
// "b" can. Begin and cancel must both derive their key here, or a cancel would miss its describe.
std::string job_key(const std::optional<std::string>& job_id) {
  return job_id ? *job_id : std::string("legacy");
}

// The file to show the model: the asset's stored file, checked like any reference.
Result<std::string> asset_image_path(db::Database& db, const std::string& asset_id) {
  // An unknown asset and an asset without a stored file are reported as different errors, before
  // the path is resolved.
  auto asset = QV_TRY(core::assets::get_asset(db, asset_id));
  if (!asset) return fail(AppError::not_found(asset_id));
  if (!asset->store_path) return fail(AppError::media("asset " + asset_id + " has no store_path"));
  // One path goes in, so the front of a successful result is the answer.
  auto paths = QV_TRY(core::file_workspace::resolve_reference_paths(db, {*asset->store_path}));
  return std::move(paths.front());
}

// The caption analysis of an answer, split into sections, under the provider's label; its ids
// carry the time of `clock`, the clock of the library it is stored in.
core::records::AnalysisRecord caption_analysis(const Clock& clock, const std::string& asset_id,
                                               const core::generation::UnderstandOutput& out,
                                               const std::string& instruction,
                                               const std::string& label) {
  // Sections and analysis id are made with the same clock, so a library with its own clock stays
  // consistent.
  const auto sections = core::records::parse_caption_sections(out.text, clock);
  core::records::AnalysisRecord analysis;
  analysis.id = ids::new_ulid(clock);
  analysis.asset_id = asset_id;
  analysis.kind = "caption";
  // The payload keeps the whole answer beside its sections, together with the instruction and
  // session id that produced it.
  analysis.payload =
      core::records::build_caption_payload(out.text, instruction, out.session_id, label, sections);
  analysis.provider = label;
  return analysis;
}

// The asked instruction trimmed, else the default one.
std::string describe_instruction(const std::optional<std::string>& asked) {
  // Trimming comes before the empty test, so an instruction of "   " counts as absent and yields
  // the default, while " abc " becomes "abc".
  std::string instruction(text::trim_white_space(asked ? *asked : std::string()));
  if (instruction.empty()) instruction = kDefaultInstruction;
  return instruction;
}

// Stores the caption and tells the windows; a generated picture is named from its texts once a
// caption exists.
lib::Task<std::nullptr_t> keep_caption(const DescribeCommands& deps, const lib::CallContext& ctx,
                                       const core::records::AnalysisRecord& analysis) {
  // A local handle the blocking lambdas below can capture by reference; it lives in this frame
  // until both have finished.
  auto db = deps.db;
  auto done = co_await ctx.blocking([&] { return core::records::insert_analysis(*db, analysis); });
  // The event must follow a successful insert; sent earlier, it would make windows reload before
  // the caption is there, or announce one that failed to store.
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kAnalysesChanged,
                       {{"asset_id", analysis.asset_id}, {"kind", "caption"}});
  const auto generated = co_await ctx.blocking(
      [&] { return core::records::asset_has_analysis(*db, analysis.asset_id, "generation_meta"); });
  // A failed lookup counts as "not generated": the caption is already stored, so the describe
  // still succeeds and merely skips the naming.
  if (generated.value_or(false)) deps.naming->schedule_auto_name_from_text(analysis.asset_id);
  co_return nullptr;
}

// Claims the job key, resolves the picture, picks the provider, waits for the answer or a cancel,
// then stores the caption and returns the analysis id. The cancel signal is given to the model
// call alone, so a cancel that arrives once the answer is in does not stop the caption from being
// stored.
lib::Task<std::string> codex_describe_asset(DescribeCommands deps, lib::CallContext ctx,
                                            DescribeArgs a) {
  const std::string key = job_key(a.job_id);
  auto signal = std::make_shared<CancelSignal>(co_await asio::this_coro::executor, 1);
  // A key already in use is refused instead of queued.
  if (!deps.jobs->begin(key, signal)) co_return fail(AppError::codex("反推任务正在执行"));
  // Must come after the successful begin. Made earlier, its destructor would end the key of the
  // describe that is still running when this call is refused.
  JobKeyHold hold{deps.jobs, key};

  auto db = deps.db;
  auto image_result = co_await ctx.blocking([&] { return asset_image_path(*db, a.asset_id); });
  const std::string image = QV_CO_TRY(std::move(image_result));
  const std::string instruction = describe_instruction(a.instruction);
  auto provider = QV_CO_TRY(un::describe_provider(a.provider, deps.cloud, deps.understand));
  // Copied to a string because the label is needed both in the payload and as the analysis's
  // provider.
  const std::string label(provider->name());

  core::generation::UnderstandRequest request;
  request.instruction = instruction;
  request.images.emplace_back(image);
  auto task = un::describe_or_cancel(*provider, std::move(request), signal);
  auto answer = co_await std::move(task);
  auto out = QV_CO_TRY(std::move(answer));
  const auto analysis = caption_analysis(db->clock(), a.asset_id, out, instruction, label);
  auto kept = co_await keep_caption(deps, ctx, analysis);
  QV_CO_TRY(std::move(kept));
  co_return analysis.id;
}

// Returns without waiting for the describe to wind down, and does not report whether the key
// matched a running one.
lib::Task<std::nullptr_t> cancel_codex_describe(DescribeCommands deps, lib::CallContext,
                                                CancelDescribeArgs a) {
  deps.jobs->cancel(job_key(a.job_id));
  co_return nullptr;
}

// Differs from the describe command in three ways: it uses the Codex provider whatever the
// settings of a call, holds no job key and so cannot be reached by the describe cancel, and stores
// its answer as a prompt linked to the asset instead of an analysis.
lib::Task<std::string> codex_generate_prompt_for_asset(DescribeCommands deps, lib::CallContext ctx,
                                                       PromptArgs a) {
  auto db = deps.db;
  auto image_result = co_await ctx.blocking([&] { return asset_image_path(*db, a.asset_id); });
  const std::string image = QV_CO_TRY(std::move(image_result));
  auto provider = un::codex_understand_provider(deps.understand);
  const std::string label(provider->name());
  core::generation::UnderstandRequest request;
  request.instruction = kPromptInstruction;
  request.images.emplace_back(image);
  auto task = provider->understand(un::UnderstandOperation::kAutoname, std::move(request));
  auto answer = co_await std::move(task);
  auto out = QV_CO_TRY(std::move(answer));
  // Made before the blocking work because the prompt row, the link and the reply all need the same
  // id.
  const std::string prompt_id = ids::new_ulid(db->clock());
  // The prompt goes in first, since the link refers to it by id; if the insert fails, no link is
  // attempted.
  auto done = co_await ctx.blocking([&]() -> Result<void> {
    QV_TRY(
        core::records::insert_prompt(*db, prompt_id, std::nullopt, out.text, "generated", label));
    return core::records::link_asset_prompt(*db, a.asset_id, prompt_id, a.role);
  });
  QV_CO_TRY(std::move(done));
  co_return prompt_id;
}

}  // namespace

// The first name that cannot be added ends the registration with its error.
Result<void> register_codex_describe_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<DescribeCommands> d(dispatcher, deps);
  QV_TRY(d.add("codex_describe_asset", codex_describe_asset));
  QV_TRY(d.add("cancel_codex_describe", cancel_codex_describe));
  QV_TRY(d.add("codex_generate_prompt_for_asset", codex_generate_prompt_for_asset));
  return {};
}

}  // namespace qv::commands
