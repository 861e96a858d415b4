/*
 * Answers job creations, polls, cancels, table lookups and package downloads from one in-memory
 * state shared by four responders registered on the fake backend. A creation stores a job under
 * its idempotency key, each later poll by key moves it on, and once it has succeeded its answer
 * names a download that another responder serves. Text jobs don't move by polling: they stay as
 * created until the test settles them, and are read through the table responder. One mutex guards
 * the state between the fake's thread and the test's calls.
 */
#include "fakes/cloud_backend/layer_route.h"

#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "common/digest.h"
#include "fakes/cloud_backend/cloud_account.h"

namespace qv::test {

using nlohmann::json;

std::string layer_package_path() { return "/storage/v1/object/layer-packages"; }
std::string understand_jobs_path() { return "/rest/v1/understand_jobs"; }

namespace {

ScriptedReply answer(int status, const json& body) {
  return ScriptedReply{.status = status, .body = body.dump()};
}

ScriptedReply refuse(int status, const std::string& message) {
  return answer(status, {{"error", {{"message", message}}}});
}

// A value that is missing or not a string gives nullopt, so callers treat both alike and
// comparisons with a literal are simply false.
std::optional<std::string> string_at(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The responders share ownership of this state. `job_answer` and `advance` don't lock and expect
// the caller to hold `mu`.
struct LayerJobsRoute::State {
  struct LayerJob {
    std::string id;
    std::string status = "queued";
    // Copied from the route's setting at creation, so a later `set_layer_job` leaves existing jobs
    // as they are.
    int running = 0;
    int polls = 0;
    std::string package;
  };
  struct TextJob {
    std::string status = "queued";
    json result_text;
  };

  std::mutex mu;
  std::string base_url;
  int running = 1;
  json package = {
      {"document", {{"schemaVersion", 1}, {"width", 4}, {"height", 3}, {"layers", json::array()}}}};
  std::map<std::string, LayerJob> layers;  // by key
  std::size_t creations = 0;
  std::map<std::string, TextJob> texts;  // by key
  std::size_t text_creations = 0;
  std::vector<std::string> queries;

  json job_answer(const std::string& key, LayerJob& job) {
    json out = {{"status", job.status}, {"job_id", job.id}, {"idempotency_key", key}};
    if (job.status == "succeeded") {
      // Size and digest are taken from the same stored text that `package_file` sends, so a
      // client's check of the download matches.
      out["artifact"] = {{"url", base_url + layer_package_path() + "?job=" + job.id},
                         {"mime", "application/json"},
                         {"bytes", job.package.size()},
                         {"sha256", sha256_hex(job.package)}};
    }
    return out;
  }

  // One poll moves a job on: "queued" → "running" (as often as set) → "succeeded".
  void advance(LayerJob& job) {
    if (job.status == "queued" || job.status == "running") {
      // With `running` 1 the first poll answers "running" and the second "succeeded"; with 0 the
      // first poll already succeeds. A cancelled or succeeded job no longer changes.
      if (job.polls < job.running) {
        ++job.polls;
        job.status = "running";
      } else {
        job.status = "succeeded";
      }
    }
  }

  ScriptedReply generate(const RecordedRequest& r) {
    // Parsing without exceptions yields a discarded value for malformed text, which the object
    // test below turns into a 400.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return refuse(400, "请求体无效");
    std::lock_guard lock(mu);
    const auto action = string_at(body, "action");
    const auto key = string_at(body, "idempotency_key");
    if (action == "layer_quote") {
      return answer(200,
                    {{"services",
                      {{{"service", "image_layer_decompose"}, {"available", true}, {"credits", 4}},
                       {{"service", "image_layer_edit"}, {"available", true}, {"credits", 2}}}}});
    }
    if (action == "get_by_key" || action == "cancel") {
      auto it = key ? layers.find(*key) : layers.end();
      if (it == layers.end()) return refuse(404, "任务不存在");
      if (action == "cancel") {
        // A finished job keeps its result when cancelled late; cancelling doesn't count as a poll.
        if (it->second.status != "succeeded") it->second.status = "cancelled";
      } else {
        advance(it->second);
      }
      return answer(200, job_answer(it->first, it->second));
    }
    const auto service = string_at(body, "service");
    if (!action && (service == "image_layer_decompose" || service == "image_layer_edit")) {
      if (!key || key->empty()) return refuse(400, "缺少 idempotency_key");
      // Counted before the key lookup, so a resent creation raises this count but not the number
      // of jobs.
      ++creations;
      auto [it, made] = layers.try_emplace(*key);
      if (made) {
        // The size already includes the new job, so ids start at "layer-job-1"; they stay unique
        // because jobs are never erased.
        it->second.id = "layer-job-" + std::to_string(layers.size());
        it->second.running = running;
        it->second.package = package.dump();
      }
      return answer(200, job_answer(it->first, it->second));
    }
    return answer(200, {{"ok", true}});
  }

  ScriptedReply understand(const RecordedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || string_at(body, "action") != "create") {
      return refuse(400, "未知 action");
    }
    const auto key = string_at(body, "idempotency_key");
    if (!key) return refuse(400, "缺少 idempotency_key");
    std::lock_guard lock(mu);
    ++text_creations;
    // A known key keeps its row, so a resent creation answers the current status, even
    // "succeeded".
    auto [it, made] = texts.try_emplace(*key);
    return answer(200, {{"status", it->second.status}, {"idempotency_key", *key}});
  }

  ScriptedReply table(const RecordedRequest& r) {
    const auto at = r.target.find('?');
    const std::string query = at == std::string::npos ? "" : r.target.substr(at + 1);
    std::string key;
    if (auto url = boost::urls::parse_origin_form(r.target)) {
      if (auto p = url->params().find("idempotency_key"); p != url->params().end()) {
        key = std::string((*p).value);
      }
    }
    std::lock_guard lock(mu);
    // Recorded before the filter is checked, so refused queries are kept too.
    queries.push_back(query);
    if (!key.starts_with("eq.")) return refuse(400, "只支持 eq. 过滤");
    // Drops the three characters of the operator: "eq.abc" looks up "abc". An unknown key is an
    // empty result with status 200, not an error.
    auto it = texts.find(key.substr(3));
    if (it == texts.end()) return answer(200, json::array());
    return answer(200, json::array({{{"status", it->second.status},
                                     {"result_text", it->second.result_text},
                                     {"error_code", nullptr},
                                     {"safe_message", nullptr}}}));
  }

  ScriptedReply package_file(const RecordedRequest& r) {
    if (r.headers.contains("authorization") || r.headers.contains("apikey")) {
      return ScriptedReply{
          .status = 403, .body = "account header sent to storage", .content_type = "text/plain"};
    }
    const auto at = r.target.find("?job=");
    // Everything after "?job=" is taken as the id, so a further query parameter would make the
    // lookup fail.
    const std::string id = at == std::string::npos ? "" : r.target.substr(at + 5);
    std::lock_guard lock(mu);
    for (const auto& [key, job] : layers) {
      if (job.id == id && job.status == "succeeded") {
        return ScriptedReply{.body = job.package};
      }
    }
    return ScriptedReply{.status = 404, .body = "no package", .content_type = "text/plain"};
  }
};

LayerJobsRoute::LayerJobsRoute(FakeCloudBackend& backend) : state_(std::make_shared<State>()) {
  // Stored up front because responders run under the fake's lock and must not call back into it.
  state_->base_url = backend.base_url();
  // Each lambda holds its own reference, so the state outlives this object while the backend can
  // still call them.
  auto s = state_;
  backend.respond(CloudAccount::function_path("generate-proxy"),
                  [s](const RecordedRequest& r) { return s->generate(r); });
  backend.respond(CloudAccount::function_path("understand-proxy"),
                  [s](const RecordedRequest& r) { return s->understand(r); });
  backend.respond(understand_jobs_path(), [s](const RecordedRequest& r) { return s->table(r); });
  backend.respond(layer_package_path(),
                  [s](const RecordedRequest& r) { return s->package_file(r); });
}

void LayerJobsRoute::set_layer_job(int running, std::optional<json> package) {
  std::lock_guard lock(state_->mu);
  state_->running = running;
  // Without a package the one set before stays in use.
  if (package) state_->package = std::move(*package);
}

std::size_t LayerJobsRoute::layer_jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->layers.size();
}

std::size_t LayerJobsRoute::layer_creations() const {
  std::lock_guard lock(state_->mu);
  return state_->creations;
}

void LayerJobsRoute::finish_text_job(const std::string& key, const std::string& text) {
  std::lock_guard lock(state_->mu);
  // Creates the row if the key is new, so a text can be settled before its creation arrives.
  auto& job = state_->texts[key];
  job.status = "succeeded";
  job.result_text = text;
}

std::size_t LayerJobsRoute::text_creations() const {
  std::lock_guard lock(state_->mu);
  return state_->text_creations;
}

std::vector<std::string> LayerJobsRoute::table_queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

}  // namespace qv::test
