/*
 * Builds the JSON run objects and scripted replies of the agent-run function and serves artifact
 * bytes, whole or broken, from an HTTPS host. The builder methods change one JSON value in place
 * and return the same object, so calls chain until reply() dumps the value as it stands. The reply
 * to a create call takes its upload addresses from the backend passed in. The artifact host
 * settles its response when serve() is called and gives that same response to later requests for
 * the path.
 */
#include "fakes/cloud_backend/agent_run_route.h"

#include "fakes/cloud_backend/cloud_account.h"

namespace qv::test {

std::string agent_run_path() { return CloudAccount::function_path("agent-run"); }

// The four lists exist from the start, so a run without entries dumps them as [] instead of
// leaving them out. renderManifest is missing until the first render_output().
AgentRunObject::AgentRunObject(std::string status)
    : value_({{"run", {{"status", std::move(status)}}},
              {"events", nlohmann::json::array()},
              {"approvals", nlohmann::json::array()},
              {"clarifications", nlohmann::json::array()},
              {"artifacts", nlohmann::json::array()}}) {}

AgentRunObject& AgentRunObject::run_field(const std::string& key, nlohmann::json value) {
  // Replaces an earlier value of the key, the constructor's status included.
  value_["run"][key] = std::move(value);
  return *this;
}

AgentRunObject& AgentRunObject::feedback(const std::string& action) {
  return run_field("result_feedback_action", action);
}

AgentRunObject& AgentRunObject::artifact(const Artifact& a) {
  // downloaded_at is always present: a fixed time once downloaded, JSON null before.
  nlohmann::json entry = {
      {"id", a.id},
      {"role", a.role},
      {"mime", a.mime},
      {"bytes", a.bytes},
      {"sha256", a.sha256},
      {"step_id", "s1"},
      {"downloaded_at", a.downloaded ? nlohmann::json("2026-01-01T00:00:00Z") : nlohmann::json()}};
  // Left out when unset, so a reader can tell "not stated" from false.
  if (a.user_visible) entry["user_visible"] = *a.user_visible;
  value_["artifacts"].push_back(std::move(entry));
  return *this;
}

AgentRunObject& AgentRunObject::selection(std::int64_t seq, const std::vector<std::string>& ids) {
  value_["events"].push_back(
      {{"type", "result.ready"},
       {"seq", seq},
       {"display_payload", {{"selectionVersion", 1}, {"visibleArtifactIds", ids}}}});
  return *this;
}

AgentRunObject& AgentRunObject::approval(const std::string& id, const std::string& status) {
  value_["approvals"].push_back({{"id", id}, {"status", status}, {"proposal", "plan"}});
  return *this;
}

AgentRunObject& AgentRunObject::clarification(const std::string& id, const std::string& status,
                                              const std::string& question,
                                              const std::string& context_hash) {
  value_["clarifications"].push_back(
      {{"id", id}, {"status", status}, {"question", question}, {"context_hash", context_hash}});
  return *this;
}

AgentRunObject& AgentRunObject::render_output(const std::string& artifact_id,
                                              const std::string& role, std::uint32_t width,
                                              std::uint32_t height,
                                              std::optional<std::uint32_t> index) {
  nlohmann::json out = {{"artifactId", artifact_id},
                        {"role", role},
                        {"clipDevicePx", {{"width", width}, {"height", height}}}};
  // Without an index the key is absent, not null.
  if (index) out["index"] = *index;
  // Indexing a missing key creates it as null and push_back turns null into an array, so the first
  // output needs no set-up.
  value_["renderManifest"]["outputs"].push_back(std::move(out));
  return *this;
}

ScriptedReply AgentRunObject::reply(bool hold) const {
  // Dumps a snapshot: builder calls made afterwards don't reach a reply already taken.
  return ScriptedReply{.status = 200, .body = value_.dump(), .hold = hold};
}

ScriptedReply agent_reply(const nlohmann::json& body, int status) {
  return ScriptedReply{.status = status, .body = body.dump()};
}

ScriptedReply agent_error(int status, const std::optional<std::string>& message) {
  // Still a valid error object, but with no message in it for the client to show.
  if (!message) return ScriptedReply{.status = status, .body = "{\"error\":{\"code\":1}}"};
  return ScriptedReply{.status = status,
                       .body = nlohmann::json{{"error", {{"message", *message}}}}.dump()};
}

ScriptedReply agent_create_reply(const FakeCloudBackend& backend, const std::string& run_id,
                                 const std::string& conversation_id,
                                 const std::vector<std::uint64_t>& ordinals) {
  nlohmann::json slots = nlohmann::json::array();
  for (auto n : ordinals) {
    // Each slot's upload name joins run id and ordinal: run "r1" with ordinal 2 gives "r1-in-2",
    // the name to pass to script_upload().
    slots.push_back(
        {{"ordinal", n}, {"uploadUrl", backend.upload_url(run_id + "-in-" + std::to_string(n))}});
  }
  return agent_reply({{"runId", run_id},
                      {"conversationId", conversation_id},
                      {"agentRuntime", "vantrel"},
                      {"uploadUrl", backend.upload_url(run_id + "-manifest")},
                      {"inputUploads", std::move(slots)}});
}

std::vector<nlohmann::json> agent_run_actions(const FakeCloudBackend& backend) {
  std::vector<nlohmann::json> out;
  for (const auto& r : backend.requests_to(agent_run_path())) {
    // A body that is not JSON becomes a discarded value instead of throwing, so the list keeps one
    // entry per request.
    out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  }
  return out;
}

AgentArtifactHost::AgentArtifactHost(const std::filesystem::path& cert_file,
                                     const std::filesystem::path& key_file)
    : server_(cert_file, key_file) {}

std::string AgentArtifactHost::serve(const std::string& path, const std::string& bytes, Body body) {
  FakeResponse response{.body = bytes};
  switch (body) {
    case Body::kExact:
      break;
    case Body::kLonger:
      response.body += 'x';
      break;
    case Body::kShorter:
      // Needs at least one byte in `bytes`.
      response.body.pop_back();
      break;
    case Body::kSlow:
      response.piece_bytes = 4096;
      response.piece_delay = std::chrono::milliseconds(2);
      break;
    case Body::kCut:
      // Rounds down: 5 bytes break off after 2.
      response.break_after = bytes.size() / 2;
      break;
    case Body::kEndless:
      response.chunked = true;
      // Finite after all: the promised length plus 8 MiB (8u << 20 = 8388608 bytes), filled with
      // 'z' and holding nothing of `bytes`.
      response.body = std::string(bytes.size() + (8u << 20), 'z');
      break;
    case Body::kRedirectToHttp: {
      std::string http = server_.base_url();
      // Swaps the 5 characters of "https" for "http"; host and port stay as they are.
      http.replace(0, 5, "http");
      response = FakeResponse{.status = 302, .headers = {{"Location", http + path + "-plain"}}};
      break;
    }
  }
  // The handler owns a copy of the response, as it runs long after this call has returned. The
  // header check comes first, so it holds for the broken bodies and the redirect too.
  server_.handle(path, [response](const FakeRequest& r) {
    if (r.authorization || r.apikey) {
      return FakeResponse{.status = 403, .body = "account header refused"};
    }
    return response;
  });
  return server_.base_url() + path;
}

}  // namespace qv::test
