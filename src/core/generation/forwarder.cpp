/*
 * Drains one job's progress channel, stores a submit id when one arrives and passes the events on
 * as JSON. The loop awaits an event, lets record_submit write a Submit through the blocking pool,
 * then emits what chunk_payload builds from it. Failed writes are logged and do not end the loop.
 */
#include "core/generation/forwarder.h"

#include "core/events.h"
#include "core/generation/generation_results.h"
#include "core/generation/submit_record.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::core::generation {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

auto gen_log() { return log::logger("codex::generation"); }

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The row and the card in one transaction, then the card's event; the card follows only a row
// that was still under way, so a late report never reopens a settled turn.
asio::awaitable<void> record_submit(const GenerationContext& ctx, const std::string& job_id,
                                    const std::string& submit_id) {
  if (!ctx.db) {
    gen_log()->warn("gen: Submit 收到但 Database state 不可用");
    co_return;
  }
  // Capturing by reference works because the coroutines that own these values stay suspended until
  // the blocking write has returned.
  auto recorded = co_await on_blocking_pool(
      ctx, [&] { return record_generation_submit(*ctx.db, job_id, submit_id); });
  // An error and an empty result share this branch: either way no card event goes out.
  if (!recorded || !*recorded) {
    gen_log()->warn("gen: Submit 收到但 job {} 不在 task_queue", job_id);
    co_return;
  }
  const auto& rec = **recorded;
  if (rec.moves_card()) emit_creative_changed(ctx, rec.job, rec.job.status);
  gen_log()->info("gen: submit_id 落库 job={} sid={}", job_id, submit_id);
}

}  // namespace

json chunk_payload(std::string_view job_id, const GenerationEvent& event) {
  // The lambdas must cover every alternative of the variant and all return json, or std::visit
  // does not compile.
  json payload =
      std::visit(Overloaded{[](const GenerationEvent::Delta& e) {
                              return json{{"kind", "delta"}, {"text", e.text}};
                            },
                            [](const GenerationEvent::Submit& e) {
                              return json{{"kind", "submit"}, {"submit_id", e.submit_id}};
                            },
                            [](const GenerationEvent::Done& e) {
                              json p{{"kind", "done"},
                                     {"text", e.text},
                                     {"provider", e.provider},
                                     {"elapsed_ms", e.elapsed_ms}};
                              if (e.session_id) p["session_id"] = *e.session_id;
                              if (!e.images.empty()) p["images"] = e.images;
                              return p;
                            },
                            [](const GenerationEvent::Error& e) {
                              return json{{"kind", "error"}, {"message", e.message}};
                            }},
                 event.value);
  // Common to all kinds: a Delta "ab" of job "j1" becomes
  // {"job_id":"j1","kind":"delta","text":"ab"}.
  payload["job_id"] = std::string(job_id);
  return payload;
}

// Context, id and receiver are taken by value so that they live in the coroutine's own frame
// across every suspension.
asio::awaitable<void> forward_generation_event(GenerationContext ctx, std::string job_id,
                                               ProgressReceiver events, bool internal_agent) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) break;
    if (const auto* submit = std::get_if<GenerationEvent::Submit>(&event->value)) {
      // Returns no outcome, so the chunk below is sent even when the submit id could not be
      // stored.
      co_await record_submit(ctx, job_id, submit->submit_id);
    }
    if (!internal_agent)
      ctx.host->emit_event(events::kGenerationChunk, chunk_payload(job_id, *event));
  }
}

}  // namespace qv::core::generation
