#include "codex/jimeng/dreamina_provider.h"

#include "codex/mod/engines.h"

namespace qv::codex::jimeng {

Result<std::unique_ptr<mod::GenerationProvider>> make_dreamina_cli_provider(std::filesystem::path,
                                                                            std::string) {
  return fail(AppError::jimeng(mod::kDreaminaEngineUnavailable));
}

}  // namespace qv::codex::jimeng
