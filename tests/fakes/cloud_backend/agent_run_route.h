// The "agent-run" function of the fake backend and the signed artifact host beside it. The
// function is scripted per call through FakeCloudBackend::script on agent_run_path(); the run
// object builder makes the replies of `get`. The artifact host serves exact and broken bodies
// and refuses (403) every request that carries an account header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"

namespace qv::test {

std::string agent_run_path();

// A run object as `get` returns it.
class AgentRunObject {
 public:
  explicit AgentRunObject(std::string status);

  AgentRunObject& run_field(const std::string& key, nlohmann::json value);
  AgentRunObject& feedback(const std::string& action);
  struct Artifact {
    std::string id;
    std::string role = "final_result";
    std::string sha256 = std::string(64, 'a');
    std::int64_t bytes = 1;
    std::string mime = "image/png";
    bool downloaded = false;
    std::optional<bool> user_visible;
  };
  AgentRunObject& artifact(const Artifact& a);
  // A `result.ready` event selecting `ids` (selectionVersion 1).
  AgentRunObject& selection(std::int64_t seq, const std::vector<std::string>& ids);
  AgentRunObject& approval(const std::string& id, const std::string& status);
  AgentRunObject& clarification(const std::string& id, const std::string& status,
                                const std::string& question, const std::string& context_hash);
  AgentRunObject& render_output(const std::string& artifact_id, const std::string& role,
                                std::uint32_t width, std::uint32_t height,
                                std::optional<std::uint32_t> index = std::nullopt);

  const nlohmann::json& json() const { return value_; }
  ScriptedReply reply(bool hold = false) const;

 private:
  nlohmann::json value_;
};

// A 2xx reply with any body, and refusals with and without /error/message.
ScriptedReply agent_reply(const nlohmann::json& body, int status = 200);
ScriptedReply agent_error(int status, const std::optional<std::string>& message);

// The answer to `create`: ids, the manifest's upload address and one slot per picture, in the
// order of `ordinals` (addresses on the backend's upload host).
ScriptedReply agent_create_reply(const FakeCloudBackend& backend, const std::string& run_id,
                                 const std::string& conversation_id,
                                 const std::vector<std::uint64_t>& ordinals);

// The bodies posted to "agent-run", in order.
std::vector<nlohmann::json> agent_run_actions(const FakeCloudBackend& backend);

class AgentArtifactHost {
 public:
  AgentArtifactHost(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

  enum class Body {
    kExact,
    kLonger,          // one byte more
    kShorter,         // one byte less
    kSlow,            // in pieces, a little apart
    kCut,             // broken off after half
    kEndless,         // chunked, far beyond the promise
    kRedirectToHttp,  // 302 to an http address
  };
  // Serves `bytes` at `path` as `body` says; returns the signed address.
  std::string serve(const std::string& path, const std::string& bytes, Body body = Body::kExact);
  std::vector<FakeRequest> requests() const { return server_.request_log(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  FakeHttpsServer server_;
};

}  // namespace qv::test
