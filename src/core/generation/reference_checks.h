// The checks a video request's references must pass before a provider sees them. They belong
// to the cloud and Dreamina clients; until those are wired, the unavailable form refuses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/generation/gen_job.h"
#include "core/generation/provider_request.h"
#include "support/app_error.h"

namespace qv::core::generation {

class ReferenceChecks {
 public:
  virtual ~ReferenceChecks() = default;

  // The inputs of a Seedance video request, checked through the cloud: nothing or the error to
  // show.
  virtual boost::asio::awaitable<Result<void>> validate_seedance_references(
      const generation::ProviderRequest& request,
      const core::generation::VideoOptions& options) = 0;

  // The reference videos of a Dreamina video request (existence, durations): nothing or the
  // error to show.
  virtual boost::asio::awaitable<Result<void>> check_reference_videos(
      const generation::ProviderRequest& request,
      const core::generation::VideoOptions& options) = 0;
};

// Refuses both checks with Other "视频参考校验暂不可用" (video generation cannot start without
// them).
std::shared_ptr<ReferenceChecks> unavailable_reference_checks();

}  // namespace qv::core::generation
