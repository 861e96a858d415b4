// The replication actions of the fake's "understand-proxy" function: "create" (one job per
// idempotency key, counted), "get" by job id, "get-by-key" and "replication-capabilities". Each
// job answers the statuses it was given, one per evaluated reply, staying on the last.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/cloud_backend/cloud_backend.h"

namespace qv::test {

class ReplicationRoute {
 public:
  // Installs itself as the answer of "understand-proxy" on `backend`.
  explicit ReplicationRoute(FakeCloudBackend& backend);

  // The replies of the next job created: each a JSON object ("status", "text", ...); the job id
  // and key are added. Jobs created without a script succeed at once with the text "ok".
  void script_next_job(std::vector<nlohmann::json> replies);
  // Leaves "job_id" out of the creation's reply.
  void omit_job_id_on_create(bool omit);
  // Creations that made a new job (a repeated key is not counted).
  std::size_t creations() const;

 private:
  struct Job {
    std::string id;
    std::vector<nlohmann::json> replies;
    std::size_t next = 0;
  };
  nlohmann::json reply_of(Job& job);
  ScriptedReply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::vector<nlohmann::json> next_script_;
  bool omit_job_id_ = false;
  std::size_t creations_ = 0;
  std::map<std::string, std::shared_ptr<Job>> by_key_;
  std::map<std::string, std::shared_ptr<Job>> by_id_;
};

}  // namespace qv::test
