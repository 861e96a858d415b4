#include "generation/local_engine.h"

#include "providers/codex/codex_generation_provider.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/unicode.h"

namespace qv::generation {

namespace {
constexpr std::string_view kCloudPrefix = "quorvelle-cloud";
}

std::string cloud_engine_model(std::string_view provider_id) {
  std::string_view rest = provider_id.substr(std::min(provider_id.size(), kCloudPrefix.size()));
  while (rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty()) return "image_hd";
  if (rest == "standard" || rest == "lite") return "image_lite";
  if (rest == "fast") return "image_fast";
  return std::string(rest);
}

Result<std::unique_ptr<core::generation::GenerationProvider>> resolve_agent_local_engine(
    std::optional<std::string_view> provider_id, std::shared_ptr<net::CloudAccess> cloud,
    std::optional<std::string_view> dreamina_model_version, const LocalEngineSources& sources) {
  const std::string_view id = provider_id.value_or("codex");
  if (id == "codex" || id == "default") {
    if (sources.codex) return sources.codex();
    return providers::codex::make_codex_generation_provider();
  }
  if (id == "jimeng") {
    std::string model(text::trim_white_space(dreamina_model_version.value_or("")));
    if (model.empty()) model = "5.0Pro";
    auto program = providers::dreamina::find_dreamina_binary().value_or("dreamina");
    return sources.engines->dreamina_engine(std::move(program), std::move(model));
  }
  if (id.starts_with(kCloudPrefix)) {
    if (!cloud) return fail(AppError::cloud("账号服务尚未初始化"));
    return sources.engines->cloud_engine(std::string(id), cloud_engine_model(id), std::move(cloud));
  }
  return fail(AppError::codex("未知 provider: " + std::string(id)));
}

}  // namespace qv::generation
