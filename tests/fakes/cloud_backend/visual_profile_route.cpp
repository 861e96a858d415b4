#include "fakes/cloud_backend/visual_profile_route.h"

#include <deque>
#include <map>
#include <mutex>

#include "fakes/cloud_backend/cloud_account.h"

namespace qv::test {

using nlohmann::json;

std::string visual_profile_path() { return CloudAccount::function_path("visual-profile"); }

struct VisualProfileRoute::State {
  struct Plan {
    json outcome;
    int running = 0;
    bool settle_at_create = false;
  };
  struct Job {
    std::string id;
    Plan plan;
    int polls = 0;
  };

  std::mutex mu;
  std::deque<Plan> plans;
  std::optional<int> input_schema_version = 2;
  std::map<std::string, Job> by_key;
  std::map<std::string, std::string> key_of_job;

  static ScriptedReply answer(int status, const json& body) {
    return ScriptedReply{.status = status, .body = body.dump()};
  }
  static ScriptedReply refuse(int status, const std::string& message) {
    return answer(status, {{"error", {{"message", message}}}});
  }
  static json with_id(json outcome, const std::string& id) {
    outcome["job_id"] = id;
    return outcome;
  }

  ScriptedReply respond(const RecordedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
      return refuse(400, "请求体无效");
    }
    const std::string action = body["action"];
    std::lock_guard lock(mu);
    if (action == "capabilities") {
      json reply = {{"status", "ok"}};
      if (input_schema_version) reply["input_schema_version"] = *input_schema_version;
      return answer(200, reply);
    }
    if (action == "create") {
      const auto key = body.find("idempotencyKey");
      const auto cards = body.find("cards");
      if (key == body.end() || !key->is_string() || cards == body.end() || !cards->is_array()) {
        return refuse(400, "缺少 idempotencyKey 或 cards");
      }
      if (body.contains("requirements") && body.value("inputSchemaVersion", 0) != 2) {
        return refuse(400, "requirements 需要 inputSchemaVersion 2");
      }
      auto [it, made] = by_key.try_emplace(key->get<std::string>());
      Job& job = it->second;
      if (made) {
        job.id = "vp-job-" + std::to_string(by_key.size());
        if (!plans.empty()) {
          job.plan = std::move(plans.front());
          plans.pop_front();
        } else {
          job.plan.outcome = {{"status", "succeeded"}, {"draft", default_draft()}};
        }
        key_of_job[job.id] = it->first;
      }
      if (job.plan.settle_at_create) return answer(200, with_id(job.plan.outcome, job.id));
      return answer(200, {{"status", "queued"}, {"job_id", job.id}});
    }
    if (action == "get") {
      const auto id = body.find("job_id");
      auto key = id != body.end() && id->is_string() ? key_of_job.find(id->get<std::string>())
                                                     : key_of_job.end();
      if (key == key_of_job.end()) return refuse(404, "任务不存在");
      Job& job = by_key[key->second];
      if (job.polls < job.plan.running) {
        ++job.polls;
        return answer(200, {{"status", "running"}, {"job_id", job.id}});
      }
      return answer(200, with_id(job.plan.outcome, job.id));
    }
    return refuse(400, "未知 action: " + action);
  }
};

VisualProfileRoute::VisualProfileRoute(FakeCloudBackend& backend)
    : backend_(backend), state_(std::make_shared<State>()) {
  backend_.respond(visual_profile_path(),
                   [state = state_](const RecordedRequest& r) { return state->respond(r); });
}

void VisualProfileRoute::next_job(json outcome, int running, bool settle_at_create) {
  std::lock_guard lock(state_->mu);
  state_->plans.push_back({std::move(outcome), running, settle_at_create});
}

void VisualProfileRoute::set_input_schema_version(std::optional<int> version) {
  std::lock_guard lock(state_->mu);
  state_->input_schema_version = version;
}

std::vector<json> VisualProfileRoute::bodies() const {
  std::vector<json> out;
  for (const auto& r : backend_.requests_to(visual_profile_path())) {
    out.push_back(json::parse(r.body, nullptr, false));
  }
  return out;
}

std::size_t VisualProfileRoute::jobs_created() const {
  std::lock_guard lock(state_->mu);
  return state_->by_key.size();
}

json VisualProfileRoute::default_draft() {
  return {{"schemaVersion", 1},
          {"summary", "云端总结：暖光海边"},
          {"visualRules", json::array({{{"category", "light"},
                                        {"value", "暖光"},
                                        {"polarity", "must"},
                                        {"confidence", 0.9}}})}};
}

}  // namespace qv::test
