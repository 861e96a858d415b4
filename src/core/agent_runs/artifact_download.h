// A run's artifact fetched through a signed address, checked against what the snapshot
// promises (type, size, SHA-256, rendered pixel size) and kept in the cache
// `agent-runs/<conversation>/<artifact>.<ext>` under the library root (ids encoded as names). A
// cache file that still verifies is used without any request; nothing is written before every check
// has passed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::agent_runs {

inline constexpr std::uint64_t kMaxAgentArtifactBytes = 20ull << 20;

struct DownloadedAgentArtifact {
  std::string run_id;
  std::string artifact_id;
  std::string path;
  std::string mime;
  std::string sha256;  // as the snapshot lists it
  std::string role;    // the render output's role when there is one
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// A folder name for an outside id: each byte outside [A-Za-z0-9_-] becomes %XX (upper-case
// hex). Injective, never "." or ".." or a path, and plain ids stay as they are.
std::string cache_folder_name(std::string_view id);

// The cache file's path for this run and artifact id, both encoded by `cache_folder_name`.
std::filesystem::path agent_artifact_cache_path(const std::filesystem::path& library_root,
                                                std::string_view conversation_id,
                                                std::string_view artifact_id,
                                                std::string_view extension);

// The verified local copy. File work runs on the blocking pool of the calling task's runtime.
boost::asio::awaitable<Result<DownloadedAgentArtifact>> download_agent_artifact(
    std::filesystem::path library_root, AgentRunFunction& cloud, const CloudAgentRunRecord& run,
    std::string artifact_id, files::FileEnv& env = files::real_file_env());

// {"runId","artifactId","path","mime","sha256","role","index","width","height"}, in order.
nlohmann::ordered_json write_agent_preview(const DownloadedAgentArtifact& artifact);

}  // namespace qv::core::agent_runs
