// The per-job task that turns a job's progress events into "codex://chunk" events for the pages
// and records a provider's submit id on the job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/generation/generation_context.h"
#include "core/generation/progress_channel.h"

namespace qv::core::generation {

// Runs until every sender of the channel is gone; never fails. Events are handled one after
// another, so a job's "submit" chunk always follows the write of its submit id. A job an agent
// started gets no chunks, but its row and canvas card still follow a submit.
boost::asio::awaitable<void> forward_generation_event(GenerationContext ctx, std::string job_id,
                                                      ProgressReceiver events, bool internal_agent);

// The "codex://chunk" payload of the event for the job: `kind`, the variant's members and
// `job_id`, members in byte order of their keys. A "done" payload leaves out `session_id` when
// there is none and `images` when the list is empty.
nlohmann::json chunk_payload(std::string_view job_id, const GenerationEvent& event);

}  // namespace qv::core::generation
