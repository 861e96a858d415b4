#include "codex/jimeng/dreamina_queries.h"

namespace qv::codex::jimeng {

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

}  // namespace

std::shared_ptr<DreaminaQueries> unavailable_dreamina_queries() {
  return std::make_shared<UnavailableQueries>();
}

}  // namespace qv::codex::jimeng
