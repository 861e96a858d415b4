/*
 * Supplies checks that refuse every video request with one fixed error, so callers can hold a
 * ReferenceChecks object and handle refusal as an ordinary failed result.
 */
#include "core/generation/reference_checks.h"

namespace qv::core::generation {
namespace {

class UnavailableReferenceChecks final : public ReferenceChecks {
 public:
  boost::asio::awaitable<Result<void>> validate_seedance_references(
      const generation::ProviderRequest&, const core::generation::VideoOptions&) override {
    // The request and options are not looked at, so the answer is the same for every input.
    co_return fail(other_error(kText));
  }
  boost::asio::awaitable<Result<void>> check_reference_videos(
      const generation::ProviderRequest&, const core::generation::VideoOptions&) override {
    co_return fail(other_error(kText));
  }

 private:
  static constexpr std::string_view kText = "视频参考校验暂不可用";
};

}  // namespace

std::shared_ptr<ReferenceChecks> unavailable_reference_checks() {
  return std::make_shared<UnavailableReferenceChecks>();
}

}  // namespace qv::core::generation
