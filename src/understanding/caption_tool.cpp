/*
 * Wraps the cloud engine as a callable that answers an instruction and one picture with a caption,
 * building a new provider on each call.
 */
#include "understanding/caption_tool.h"

namespace qv::understanding {

core::local_agents::agent_z::CaptionUnderstanding cloud_caption_understanding(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings) {
  namespace az = core::local_agents::agent_z;
  // The captures live in the closure, not in the coroutine's frame, so the callable must outlive
  // the awaitable it returns.
  return [cloud = std::move(cloud), settings = std::move(settings)](
             std::string instruction,
             std::filesystem::path image) -> boost::asio::awaitable<Result<az::CaptionAnswer>> {
    auto provider = QV_CO_TRY(understand_image("quorvelle-cloud", cloud, settings));
    core::generation::UnderstandRequest request;
    request.instruction = std::move(instruction);
    request.images.emplace_back(std::move(image));
    auto task = provider->understand(UnderstandOperation::kCaption, std::move(request));
    auto answer = co_await std::move(task);
    auto out = QV_CO_TRY(std::move(answer));
    // The provider is a local of the coroutine, so its name can still be read after the await.
    co_return az::CaptionAnswer{std::move(out.text), std::move(out.session_id),
                                std::string(provider->name())};
  };
}

}  // namespace qv::understanding
