#include "codex/quorvelle_cloud/cloud_video.h"

namespace qv::codex::quorvelle_cloud {

boost::asio::awaitable<Result<mod::GenerationOutput>> cloud_generate_video(
    const CloudVideoCall&, mod::ProviderRequest, core::generation::VideoOptions,
    mod::ProgressSender) {
  co_return fail(AppError::cloud("云端生成引擎尚未接入"));
}

}  // namespace qv::codex::quorvelle_cloud
