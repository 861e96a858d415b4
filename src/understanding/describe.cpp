/*
 * Chooses the engine that describes a picture and runs its caption request against a cancel
 * signal. The caller first gets a provider by name, then passes it by reference to the race, so it
 * must keep the provider alive until the race ends.
 */
#include "understanding/describe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::understanding {

namespace asio = boost::asio;

namespace {
constexpr char kCancelledText[] = "已取消";
}

Result<std::unique_ptr<UnderstandProvider>> describe_provider(
    const std::optional<std::string>& provider, std::shared_ptr<net::CloudAccess> cloud,
    const UnderstandSettings& settings) {
  if (!provider || *provider == "codex") return understand_image("codex", nullptr, settings);
  if (*provider == "quorvelle-cloud") {
    if (!cloud->current_session().logged_in) {
      return fail(AppError::cloud("反推需要先登录 Quorvelle Cloud"));
    }
    return understand_image("quorvelle-cloud", std::move(cloud), settings);
  }
  return fail(AppError::cloud("未知理解 provider: " + *provider));
}

asio::awaitable<Result<core::generation::UnderstandOutput>> describe_or_cancel(
    UnderstandProvider& provider, core::generation::UnderstandRequest request,
    std::shared_ptr<DescribeCancel> cancel) {
  using namespace asio::experimental::awaitable_operators;
  bool cancelled_early = false;
  // The handler runs inside this call if a signal is already buffered, and not at all otherwise.
  // An earlier cancel thus ends the describe before the provider is asked.
  cancel->try_receive([&](boost::system::error_code) { cancelled_early = true; });
  if (cancelled_early) co_return fail(AppError::codex(kCancelledText));
  auto cancelled = [](std::shared_ptr<DescribeCancel> s) -> asio::awaitable<void> {
    boost::system::error_code ec;
    // The error goes into `ec` because a throwing branch would not win the race below.
    co_await s->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Tasks made before the await: GCC 12 may destroy temporaries of a co_await expression twice.
  auto understanding = provider.understand(UnderstandOperation::kCaption, std::move(request));
  auto watch = cancelled(cancel);
  auto first = co_await (std::move(understanding) || std::move(watch));
  // Index 1 is the watch. A failed understanding that returns its error as a Result still wins as
  // index 0, and that error is passed on.
  if (first.index() == 1) co_return fail(AppError::codex(kCancelledText));
  co_return std::get<0>(std::move(first));
}

}  // namespace qv::understanding
