/*
 * Turns a provider id into a generation engine and wraps that choice in a callable that runs one
 * generation. The resolver tests ids in order: Codex, then Dreamina, then the cloud prefix, and an
 * id matching none of them ends in an error. The callable reads the Dreamina version if needed,
 * resolves the engine, fills a request and awaits the run; an error from resolving or running goes
 * back to the caller unchanged.
 */
#include "generation/local_engine.h"

#include "core/generation/generation_job.h"
#include "providers/cloud/provider_id.h"
#include "providers/codex/codex_generation_provider.h"
#include "providers/codex/provider_id.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/provider_id.h"
#include "support/unicode.h"

namespace qv::generation {

namespace {
using providers::cloud::kCloudProviderPrefix;
using providers::dreamina::kDreaminaProviderId;
}  // namespace

std::string cloud_engine_model(std::string_view provider_id) {
  // substr throws when the start lies past the end, so the clamp makes an id shorter than the
  // prefix yield an empty rest, hence "image_hd". The prefix itself is not checked here; the
  // resolver does that first. The prefix followed by "--lite" loses both dashes and gives
  // "image_lite".
  std::string_view rest =
      provider_id.substr(std::min(provider_id.size(), kCloudProviderPrefix.size()));
  while (rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty()) return "image_hd";
  if (rest == "standard" || rest == "lite") return "image_lite";
  if (rest == "fast") return "image_fast";
  return std::string(rest);
}

Result<std::unique_ptr<core::generation::GenerationProvider>> resolve_agent_local_engine(
    std::optional<std::string_view> provider_id, std::shared_ptr<net::CloudAccess> cloud,
    std::optional<std::string_view> dreamina_model_version, const LocalEngineSources& sources) {
  const std::string_view id = provider_id.value_or(providers::codex::kCodexRequestId);
  if (id == providers::codex::kCodexRequestId || id == providers::codex::kDefaultEngineId) {
    if (sources.codex) return sources.codex();
    return providers::codex::make_codex_generation_provider();
  }
  if (id == kDreaminaProviderId) {
    std::string model(text::trim_white_space(dreamina_model_version.value_or("")));
    if (model.empty()) model = "5.0Pro";
    auto program =
        providers::dreamina::find_dreamina_binary().value_or(providers::dreamina::kDreaminaProgram);
    return sources.engines->dreamina_engine(std::move(program), std::move(model));
  }
  if (id.starts_with(kCloudProviderPrefix)) {
    if (!cloud) return fail(AppError::cloud("账号服务尚未初始化"));
    return sources.engines->cloud_engine(std::string(id), cloud_engine_model(id), std::move(cloud));
  }
  return fail(AppError::codex("未知 provider: " + std::string(id)));
}

core::agent_runs::LocalEngineRun local_engine_run(
    std::shared_ptr<GenerationEngines> engines,
    std::function<std::optional<std::string>()> dreamina_model_version) {
  // The arguments are taken by value and so live in the coroutine frame, but the captures stay in
  // the closure: the returned callable must still exist when the awaitable starts running.
  return [engines = std::move(engines), model_version = std::move(dreamina_model_version)](
             std::string provider, std::string prompt, std::vector<std::string> references,
             std::optional<std::string> ratio)
             -> boost::asio::awaitable<Result<core::agent_runs::LocalEngineOutput>> {
    // Only the Dreamina engine reads the version: the others need no settings read.
    const auto model =
        provider == kDreaminaProviderId && model_version ? model_version() : std::nullopt;
    // The view points into the local `model`, which outlives this call; the resolver copies the
    // text before handing it on. With a null cloud account, a cloud id ends in the resolver's
    // error.
    auto engine = resolve_agent_local_engine(
        provider, nullptr, model ? std::optional<std::string_view>(*model) : std::nullopt,
        LocalEngineSources{engines, {}});
    if (!engine) co_return std::unexpected(std::move(engine).error());
    core::generation::ProviderRequest request;
    request.prompt = std::move(prompt);
    request.references = std::move(references);
    request.ratio = std::move(ratio);
    auto run = core::generation::run_unrecorded_generation(std::move(*engine), std::move(request));
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return core::agent_runs::LocalEngineOutput{.files = std::move(out->files),
                                                  .temp_dir = out->temp_dir};
  };
}

}  // namespace qv::generation
