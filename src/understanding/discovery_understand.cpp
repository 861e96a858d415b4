#include "understanding/discovery_understand.h"

#include <utility>

namespace qv::understanding {

namespace {

class CloudDiscoveryUnderstander final : public core::labels::cloud::CloudUnderstandProvider {
 public:
  CloudDiscoveryUnderstander(std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings)
      : cloud_(std::move(cloud)), settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<std::string>> understand(std::string prompt,
                                                         std::filesystem::path image) override {
    core::generation::UnderstandRequest request;
    request.instruction = std::move(prompt);
    request.images.push_back(std::move(image));
    auto output = co_await cloud_understand(cloud_, UnderstandOperation::kClassify,
                                            std::move(request), settings_);
    if (!output) co_return fail(std::move(output.error()));
    co_return std::move(output->text);
  }

 private:
  std::shared_ptr<net::CloudAccess> cloud_;
  UnderstandSettings settings_;
};

}  // namespace

std::shared_ptr<core::labels::cloud::CloudUnderstandProvider> cloud_discovery_understander(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings) {
  return std::make_shared<CloudDiscoveryUnderstander>(std::move(cloud), std::move(settings));
}

}  // namespace qv::understanding
