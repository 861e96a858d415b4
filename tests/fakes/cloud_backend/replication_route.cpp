#include "fakes/cloud_backend/replication_route.h"

namespace qv::test {

ReplicationRoute::ReplicationRoute(FakeCloudBackend& backend) {
  backend.respond("/functions/v1/understand-proxy",
                  [this](const RecordedRequest& request) { return answer(request); });
}

void ReplicationRoute::script_next_job(std::vector<nlohmann::json> replies) {
  std::lock_guard lock(mu_);
  next_script_ = std::move(replies);
}

void ReplicationRoute::omit_job_id_on_create(bool omit) {
  std::lock_guard lock(mu_);
  omit_job_id_ = omit;
}

std::size_t ReplicationRoute::creations() const {
  std::lock_guard lock(mu_);
  return creations_;
}

nlohmann::json ReplicationRoute::reply_of(Job& job) {
  nlohmann::json reply = job.replies.empty()
                             ? nlohmann::json{{"status", "succeeded"}, {"text", "ok"}}
                             : job.replies[std::min(job.next, job.replies.size() - 1)];
  ++job.next;
  reply["job_id"] = job.id;
  return reply;
}

ScriptedReply ReplicationRoute::answer(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  const std::string action = body.is_object() ? body.value("action", "") : "";
  auto error = [](int status, const char* message) {
    return ScriptedReply{.status = status,
                         .body = nlohmann::json{{"error", {{"message", message}}}}.dump()};
  };
  if (action == "replication-capabilities") {
    return ScriptedReply{
        .body =
            nlohmann::json{{"services",
                            {{{"operation", "video-analysis"}, {"available", true}, {"credits", 5}},
                             {{"operation", "text-rewrite"}, {"available", true}, {"credits", 1}}}}}
                .dump()};
  }
  const std::string key = body.is_object() ? body.value("idempotency_key", "") : "";
  if (action == "create") {
    if (key.empty()) return error(400, "缺少 idempotency_key");
    auto& job = by_key_[key];
    if (!job) {
      job = std::make_shared<Job>();
      job->id = "job-" + std::to_string(by_key_.size());
      job->replies = std::move(next_script_);
      next_script_.clear();
      by_id_[job->id] = job;
      ++creations_;
    }
    auto reply = reply_of(*job);
    if (omit_job_id_) reply.erase("job_id");
    return ScriptedReply{.body = reply.dump()};
  }
  if (action == "get-by-key") {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return ScriptedReply{.body = R"({"status":"not_found"})"};
    return ScriptedReply{.body = reply_of(*it->second).dump()};
  }
  if (action == "get") {
    const auto& id = body.is_object() ? body["job_id"] : nlohmann::json();
    auto it = id.is_string() ? by_id_.find(id.get<std::string>()) : by_id_.end();
    if (it == by_id_.end()) return error(404, "任务不存在");
    return ScriptedReply{.body = reply_of(*it->second).dump()};
  }
  return error(400, "未知操作");
}

}  // namespace qv::test
