// The "visual-profile" function of the fake backend as the extraction client speaks to it:
// "capabilities" answers the service's input schema version, "create" makes a job (one per
// idempotency key: a resent creation answers the same job), "get" walks the job through its
// queued states to the outcome a test chose. Anything else is refused with
// "未知 action: <action>". Replies scripted with FakeCloudBackend::script on
// visual_profile_path() come first, call by call.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/cloud_backend/cloud_backend.h"

namespace qv::test {

std::string visual_profile_path();

class VisualProfileRoute {
 public:
  // Answers on `backend` from now on.
  explicit VisualProfileRoute(FakeCloudBackend& backend);

  // How the next created job goes: `running` polls answered "running" (after a first "queued"
  // when `queued`), then `outcome` (a job object; its "job_id" is added). With
  // `settle_at_create` the creation itself answers the outcome. Jobs with nothing queued
  // succeed at the first poll with default_draft().
  void next_job(nlohmann::json outcome, int running = 0, bool settle_at_create = false);
  // The version "capabilities" answers; none leaves the member out.
  void set_input_schema_version(std::optional<int> version);

  // The bodies posted to the function, in order.
  std::vector<nlohmann::json> bodies() const;
  // Jobs made so far (distinct idempotency keys).
  std::size_t jobs_created() const;

  static nlohmann::json default_draft();

  struct State;

 private:
  FakeCloudBackend& backend_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::test
