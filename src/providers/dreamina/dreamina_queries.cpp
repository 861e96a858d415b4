/*
 * Adapts the free query coroutines to the DreaminaQueries interface, so that callers hold one
 * shared pointer whether their queries reach the CLI or fail at once. The two factories at the end
 * choose the implementation. The CLI variant keeps nothing but its limits between calls and passes
 * a query's error on unchanged.
 */
#include "providers/dreamina/dreamina_queries.h"

#include "providers/dreamina/dreamina_images.h"
#include "providers/dreamina/dreamina_video.h"

namespace qv::providers::dreamina {

namespace {

class UnavailableQueries final : public DreaminaQueries {
 public:
  boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_result(std::filesystem::path,
                                                                         std::string,
                                                                         std::chrono::milliseconds,
                                                                         unsigned) override {
    co_return fail(AppError::jimeng(kDreaminaQueriesUnavailable));
  }
  boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_video(std::filesystem::path,
                                                                        std::string) override {
    co_return fail(AppError::jimeng(kDreaminaQueriesUnavailable));
  }
};

class CliQueries final : public DreaminaQueries {
 public:
  explicit CliQueries(DreaminaLimits limits) : limits_(limits) {}

  boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_result(
      std::filesystem::path program, std::string submit_id, std::chrono::milliseconds interval,
      unsigned attempts) override {
    // The qualified name selects the free function; unqualified, the lookup would stop at this
    // class's own member of the same name.
    auto files =
        co_await dreamina::query_dreamina_result(interval, program, submit_id, attempts, limits_);
    if (!files) co_return fail(files.error());
    // The folder is taken from the first file's parent, which relies on a successful query holding
    // at least one file. It has to be read before the next line moves the files away.
    auto dir = files->front().parent_path();
    co_return DreaminaDownload{std::move(*files), std::move(dir)};
  }
  boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_video(
      std::filesystem::path program, std::string submit_id) override {
    // Awaited here rather than handed back as an awaitable: the free function takes both arguments
    // by reference, and this frame keeps them alive until it ends.
    co_return co_await dreamina::query_dreamina_video(program, submit_id, limits_);
  }

 private:
  DreaminaLimits limits_;
};

}  // namespace

std::shared_ptr<DreaminaQueries> dreamina_cli_queries(DreaminaLimits limits) {
  return std::make_shared<CliQueries>(limits);
}

std::shared_ptr<DreaminaQueries> unavailable_dreamina_queries() {
  return std::make_shared<UnavailableQueries>();
}

}  // namespace qv::providers::dreamina
