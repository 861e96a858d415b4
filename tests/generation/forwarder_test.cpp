/*
 * Checks how generation events become page chunks and stored state: first the JSON of each kind,
 * then forward_generation_event reading from a progress channel. The fixture stores a job with its
 * prompt card, sends the events, closes the sending end and waits for the forwarder, so the
 * assertions read a settled database. The host records what is emitted and also reads the job's
 * row while the submit chunk is going out, which makes the order of storing and announcing
 * visible.
 */
#include "core/generation/forwarder.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/test_library.h"
#include "core/canvas/generation_projection.h"
#include "core/generation/task_store.h"

namespace qv::core::generation {
namespace {

namespace asio = boost::asio;
using core::generation::GenJob;
using nlohmann::json;
using E = core::generation::GenerationEvent;

TEST(ChunkPayload, EachKindWritesItsMembersInKeyOrder) {
  struct Case {
    E event;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{E::Delta{"画"}}, R"({"job_id":"J","kind":"delta","text":"画"})"},
      {{E::Submit{"S1"}}, R"({"job_id":"J","kind":"submit","submit_id":"S1"})"},
      {{E::Error{"坏了"}}, R"({"job_id":"J","kind":"error","message":"坏了"})"},
      {{E::Done{"ok", "codex-cli", 1234, "th", {"/a.png", "/b.png"}}},
       R"({"elapsed_ms":1234,"images":["/a.png","/b.png"],"job_id":"J","kind":"done",)"
       R"("provider":"codex-cli","session_id":"th","text":"ok"})"},
      // Nothing to add: the page reads a missing list as empty and a missing session as none.
      {{E::Done{"", "jimeng", 0, std::nullopt, {}}},
       R"({"elapsed_ms":0,"job_id":"J","kind":"done","provider":"jimeng","text":""})"},
  };
  // nlohmann::json sorts object keys by default, so dump() gives one fixed text to compare.
  for (const auto& c : cases) EXPECT_EQ(chunk_payload("J", c.event).dump(), c.expected);
}

// Reads the job's row at the moment its "submit" chunk goes out.
class RowAtChunkHost : public test::RecordingHost {
 public:
  explicit RowAtChunkHost(db::Database& db) : db_(db) {}
  void emit_event(std::string_view name, const json& payload) override {
    if (name == "codex://chunk" && payload["kind"] == "submit") {
      // Joining with NULL gives NULL in SQL, so 'none' covers both a missing row and a row that
      // has no submit_id yet.
      row_at_submit = test::text(
          db_,
          "SELECT COALESCE((SELECT status||'|'||json_extract(payload,'$.submit_id') FROM "
          "task_queue WHERE id='" +
              payload["job_id"].get<std::string>() + "'),'none')");
    }
    // Passed on after the read, so the chunk is still recorded and payloads() sees it.
    RecordingHost::emit_event(name, payload);
  }
  std::string row_at_submit;

 private:
  db::Database& db_;
};

class Forwarder : public ::testing::Test {
 protected:
  Forwarder() {
    lib.add_project("P");
    lib.add_thread("P", "T");
  }
  ~Forwarder() override { rt.shutdown(); }

  GenJob job(const std::string& id, const std::string& row_status = "running") {
    GenJob j = test::make_job(id, 100);
    j.provider = "jimeng";
    j.status = "running";
    j.finished_at = std::nullopt;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "K-" + id;
    EXPECT_TRUE(core::generation::upsert_generation_job(lib.db(), j));
    test::project_turn(lib.db(), j);
    // Settles the row alone: the job in the payload still says "running", which is why a settled
    // row reads "done|running" below.
    if (row_status == "done") EXPECT_TRUE(core::generation::mark_task_done(lib.db(), id));
    return j;
  }
  // Sends the events and waits for the forwarder to end.
  void forward(const std::string& job_id, std::vector<E> events, bool internal_agent = false) {
    auto [tx, rx] = core::generation::make_progress_channel();
    test::run_task(rt,
                   [&, tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                     // The events are sent before the forwarder starts to read, so a test's list
                     // has to fit in what the channel holds. Ending tx afterwards closes the
                     // channel, and without that the forwarder would go on waiting for events.
                     for (auto& e : events) co_await tx.send(std::move(e));
                     { auto drop = std::move(tx); }
                     co_await forward_generation_event(ctx, job_id, std::move(rx), internal_agent);
                   }());
  }
  // Gives the row's status, the status in its payload, the submit id and the error, in that order,
  // with "-" for a missing id or error.
  std::string row(const std::string& id) {
    return lib.text(
        "SELECT status||'|'||json_extract(payload,'$.status')||'|'||"
        "COALESCE(json_extract(payload,'$.submit_id'),'-')||'|'||COALESCE(error,'-') "
        "FROM task_queue WHERE id='" +
        id + "'");
  }
  std::string card(const std::string& id) {
    return lib.text(
        "SELECT json_extract(payload_json,'$.status')||'|'||COALESCE(json_extract(payload_json,"
        "'$.provider_session_id'),'-') FROM canvas_nodes WHERE kind='prompt' AND "
        "json_extract(payload_json,'$.job_id')='" +
        id + "'");
  }
  std::vector<std::string> chunk_kinds() {
    std::vector<std::string> out;
    for (const auto& c : host->payloads("codex://chunk")) out.push_back(c["kind"]);
    return out;
  }

  // Declared first, so it is destroyed last: the host keeps a reference to its database, and the
  // context is built from the library, the runtime and the host.
  test::TestLibrary lib;
  Runtime rt{2, 2};
  std::shared_ptr<RowAtChunkHost> host = std::make_shared<RowAtChunkHost>(lib.db());
  core::generation::GenerationContext ctx = test::test_generation_context(lib, rt, host);
};

TEST_F(Forwarder, ASubmitIsStoredBeforeItsChunkAndMovesTheJobAndItsCardToQuerying) {
  job("J");
  forward("J", {E{E::Delta{"a"}}, E{E::Submit{"S9"}}, E{E::Delta{"b"}}});

  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"delta", "submit", "delta"}));
  // Read during the emit: the submit id was already stored when the page heard of it.
  EXPECT_EQ(host->row_at_submit, "running|S9");
  // The row's own status stays "running"; only the payload's status moves to "querying".
  EXPECT_EQ(row("J"), "running|querying|S9|-");
  EXPECT_EQ(card("J"), "querying|S9");
  const auto changed = host->payloads("creative://changed");
  // One change for the submit; the two deltas announce none.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].dump(),
            R"({"jobId":"J","projectId":"P","status":"querying","threadId":"T","turnKey":"K-J"})");
}

// A provider's late report must not reopen a job whose run already settled it: the next start
// would otherwise re-attach a job the user cancelled.
TEST_F(Forwarder, ALateSubmitKeepsASettledRowAndCardAsTheyAre) {
  job("J", "done");
  ASSERT_TRUE(core::canvas::set_generation_prompt_status(lib.db(), "P", "T", "J", "K-J", "done",
                                                         std::nullopt));
  forward("J", {E{E::Submit{"S9"}}});

  // The submit id is still kept on the row, but neither status moves and the card gets no session.
  EXPECT_EQ(row("J"), "done|running|S9|-");
  EXPECT_EQ(card("J"), "done|-");
  EXPECT_TRUE(host->payloads("creative://changed").empty());
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"submit"}));
}

TEST_F(Forwarder, AnAgentJobGetsNoChunksButItsRowAndCardFollowASubmit) {
  job("J");
  forward("J", {E{E::Delta{"a"}}, E{E::Submit{"S9"}}, E{E::Error{"x"}}}, /*internal_agent=*/true);

  EXPECT_TRUE(host->payloads("codex://chunk").empty());
  // The error event leaves the row as it is: no error text is stored and the status does not turn
  // to failed. In these tests the forwarder changes the row for a submit only.
  EXPECT_EQ(row("J"), "running|querying|S9|-");
  EXPECT_EQ(card("J"), "querying|S9");
  EXPECT_EQ(host->payloads("creative://changed").size(), 1u);
}

TEST_F(Forwarder, ASubmitForAJobWithoutARowOrTurnStillReachesThePage) {
  GenJob loose = test::make_job("L", 100);
  loose.status = "running";
  loose.finished_at = std::nullopt;
  ASSERT_TRUE(core::generation::upsert_generation_job(lib.db(), loose));  // no project, no turn
  forward("L", {E{E::Submit{"S1"}}});
  forward("missing", {E{E::Submit{"S2"}}});

  EXPECT_EQ(row("L"), "running|querying|S1|-");
  // The forwarder updates a row if there is one and does not create it for an unknown job.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM task_queue WHERE id='missing'"), 0);
  EXPECT_TRUE(host->payloads("creative://changed").empty());
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"submit", "submit"}));
}

}  // namespace
}  // namespace qv::core::generation
