// A generation job re-attached to its remote work (a Dreamina task, a cloud job): its start
// announced, and its end (what the remote work left behind, or its failure) recorded the same
// way for every provider.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "support/app_error.h"

namespace qv::core::generation {

// Sends the "recover_started" chunk of a job shown to the user (an internal agent's job sends
// nothing), naming `submit_id`; the cloud's chunk also lists the reference card ids.
enum class ReferenceCardIds { kLeftOut, kListed };
void emit_recover_started(const GenerationContext& ctx, const GenJob& job,
                          const std::optional<std::string>& submit_id, ReferenceCardIds cards);

struct RecoveredFiles {
  std::vector<std::filesystem::path> files;
  // The download folder, removed once the files are in the library.
  std::optional<std::filesystem::path> temp_dir;
};

// Records the files as the job's assets (under `recorded_provider`, else the job's own provider;
// the session being the job's own or else `submit_id`), draws them on the job's canvas, marks
// the row done, and sends "creative://changed", the "done" chunk naming `chunk_provider` and
// "library://assets-changed". A recording failure is returned with nothing else done.
boost::asio::awaitable<Result<void>> finish_recovered_job(
    const GenerationContext& ctx, const GenJob& job, const std::string& submit_id,
    RecoveredFiles files, std::optional<std::string> recorded_provider, std::string chunk_provider);

// Marks the row failed with `error`, the canvas card "failed" (with `submit_id` as its session)
// and sends the error chunk.
boost::asio::awaitable<void> fail_recovered_job(const GenerationContext& ctx, const GenJob& job,
                                                const std::string& submit_id,
                                                const std::string& error);

}  // namespace qv::core::generation
